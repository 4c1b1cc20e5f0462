#pragma once

// Send priorities and delivery guarantees of our reliable-UDP layer (a compatible
// subset of RakNet's, implemented over ENet).

namespace RakNet
{

enum PacketPriority
{
    // Sent at once, on the calling thread, and the peer's wake-up event is set.
    IMMEDIATE_PRIORITY = 0,
    // The others are queued and go out on the peer's next update cycle.
    HIGH_PRIORITY = 1,
    MEDIUM_PRIORITY = 2,
    LOW_PRIORITY = 3,
    NUMBER_OF_PRIORITIES = 4,
};

enum PacketReliability
{
    UNRELIABLE = 0,
    UNRELIABLE_SEQUENCED = 1,
    RELIABLE = 2,         // carried reliable and ordered
    RELIABLE_ORDERED = 3,
    RELIABLE_SEQUENCED = 4, // carried reliable and ordered
    NUMBER_OF_RELIABILITIES = 5,
};

} // namespace RakNet
