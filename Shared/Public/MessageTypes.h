#pragma once

// Message identifiers and send parameters.
//
// Each enumeration sits in a scope struct of its own, so that its enumerators are
// written through the type name (MessageID::SyncData, MessageChannel::Default) and short
// names such as Default or Low do not leak into Korvix, while a value still converts
// implicitly to the byte it is on the wire (CreateMessage(MessageID::SyncData)).

namespace Korvix
{

struct MessageIDScope
{
    // Byte 0 of every message. Values below ConnectionEvents belong to the reliable-UDP
    // layer's own notices and never reach a message listener.
    enum MessageID : unsigned char
    {
        // Never sent: listeners registered under any identifier below this one are filed
        // here and hear only connection events.
        ConnectionEvents = 134,
        Broadcast = 135,         // broadcast envelope: forward the inner message to the session
        SendTo = 136,            // send-to envelope: forward the inner message to one user
        SessionControl = 137,    // one string field holding a JSON session-control message
        SyncData = 140,          // synchronisation of the application's tree
        TunnelData = 141,        // tunnel header and one inner message
        TunnelControl = 142,     // remote side of a tunnel connected or disconnected
        AudioSamples = 143,      // one voice packet
        HandshakePreamble = 144, // first message on every new socket
        UserPresence = 145,      // name and mute state between paired devices
        ProfilerStream = 148,    // profiler frames and log entries
        InternalSyncData = 149,  // synchronisation of the system's own tree (rooms, anchors)
        RoomAnchors = 150,       // anchor uploads, downloads and change notices
    };
};
typedef MessageIDScope::MessageID MessageID;

// The reliable-UDP layer's packet priority.
struct MessagePriorityScope
{
    enum MessagePriority : unsigned char
    {
        Immediate = 0,
        Medium = 2,
        Low = 3,
    };
};
typedef MessagePriorityScope::MessagePriority MessagePriority;

// The reliable-UDP layer's packet reliability.
struct MessageReliabilityScope
{
    enum MessageReliability : unsigned char
    {
        ReliableOrdered = 3, // reliable, in order within its channel
    };
};
typedef MessageReliabilityScope::MessageReliability MessageReliability;

// The reliable-UDP layer's ordering channel; channels are ordered independently.
struct MessageChannelScope
{
    enum MessageChannel : unsigned char
    {
        Default = 0,
        Audio = 3,
        Profiler = 4,
        Rooms = 5,
    };
};
typedef MessageChannelScope::MessageChannel MessageChannel;

} // namespace Korvix
