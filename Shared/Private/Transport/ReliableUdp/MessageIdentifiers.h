#pragma once

// Message identifiers of our reliable-UDP layer (a compatible subset of RakNet's,
// implemented over ENet). Identifiers below ID_USER_PACKET_ENUM are the layer's own:
// only the layer produces the notices below, and it drops any packet from a peer whose
// first byte is below ID_USER_PACKET_ENUM.

namespace RakNet
{

enum DefaultMessageIDTypes
{
    // Our outgoing connection was accepted.
    ID_CONNECTION_REQUEST_ACCEPTED = 16,
    // Our outgoing connection attempt failed: no answer in time, or closed before acceptance.
    ID_CONNECTION_ATTEMPT_FAILED = 17,
    // Defined for compatibility; the layer never produces it.
    ID_ALREADY_CONNECTED = 18,
    // A remote system connected to us.
    ID_NEW_INCOMING_CONNECTION = 19,
    // Our outgoing connection was refused: the remote has no free incoming slot.
    ID_NO_FREE_INCOMING_CONNECTIONS = 20,
    // The remote system closed the connection.
    ID_DISCONNECTION_NOTIFICATION = 21,
    // The remote system stopped answering; the connection timed out.
    ID_CONNECTION_LOST = 22,
    // Defined for compatibility; the layer never produces it.
    ID_CONNECTION_BANNED = 23,
    // Our outgoing connection failed for the access key; a second byte says why
    // (RakNet::KeyNotice in RakPeerInterface.h).
    ID_INVALID_PASSWORD = 24,
    // Defined for compatibility; the layer never produces these.
    ID_INCOMPATIBLE_PROTOCOL_VERSION = 25,
    ID_IP_RECENTLY_CONNECTED = 26,
    // Marker of a time-stamped message: one identifier byte and an 8-byte time.
    ID_TIMESTAMP = 27,
    // The answer to an unconnected ping: [28][4-byte echoed time][response bytes].
    ID_UNCONNECTED_PONG = 28,
    // The first identifier that applications use.
    ID_USER_PACKET_ENUM = 134,
};

} // namespace RakNet
