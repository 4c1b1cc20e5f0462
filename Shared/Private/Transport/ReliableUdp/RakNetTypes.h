#pragma once

// Addresses, GUIDs, packets and start-up results of our reliable-UDP layer.
//
// The layer is a compatible subset of the RakNet interface implemented over ENet: it
// offers, under RakNet's names, exactly what this system uses of that library, so the
// transport code reads as if written against it. IPv4 only. Wire compatibility with
// programs built on the original library is not a goal.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace RakNet
{

typedef unsigned char MessageID;
typedef uint64_t Time;   // the width of the time stamp behind ID_TIMESTAMP
typedef uint32_t TimeMS; // time-outs and intervals, in milliseconds
typedef uint32_t BitSize_t;

// The largest message the layer carries. A larger send is refused with an error line.
const unsigned int kMaximumMessageSize = 32u * 1024u * 1024u;

// Ordering channels available on every connection (0..31).
const unsigned int kNumberOfOrderingChannels = 32;

// An IPv4 address and UDP port. The default value is the unassigned address (0.0.0.0
// port 0), which no remote system can have.
struct SystemAddress
{
    constexpr SystemAddress() : m_host(0), m_port(0) {}
    // Parses "a.b.c.d" or "a.b.c.d|port" (see FromString); unassigned when it cannot.
    explicit SystemAddress(const char* str);
    // Parses or resolves `str` (see FromStringExplicitPort); unassigned when it cannot.
    SystemAddress(const char* str, unsigned short port);

    // "a.b.c.d" or, with the port, "a.b.c.d|port" (the delimiter as given). The result
    // lives in a per-thread buffer that the next call on the same thread overwrites.
    const char* ToString(bool writePort = true, char portDelineator = '|') const;
    // The same into `dest`, which must hold at least 22 bytes.
    void ToString(bool writePort, char* dest, char portDelineator = '|') const;

    // Dotted IPv4 text, optionally followed by the delimiter and a port. A text that is
    // not an IPv4 address is resolved as a host name (IPv4 only). False, with the
    // address left unassigned, when neither works.
    bool FromString(const char* str, char portDelineator = '|');
    // As FromString, but the port is the one given.
    bool FromStringExplicitPort(const char* str, unsigned short port);

    unsigned short GetPort() const { return m_port; } // host byte order
    unsigned short GetPortNetworkOrder() const;
    void SetPortHostOrder(unsigned short port) { m_port = port; }

    // The IPv4 address in network byte order, the form ENet's address holds.
    uint32_t GetBinaryAddress() const { return m_host; }
    static SystemAddress FromBinary(uint32_t hostNetworkOrder, unsigned short portHostOrder);

    bool operator==(const SystemAddress& right) const { return m_host == right.m_host && m_port == right.m_port; }
    bool operator!=(const SystemAddress& right) const { return !(*this == right); }
    bool operator<(const SystemAddress& right) const
    {
        return m_host != right.m_host ? m_host < right.m_host : m_port < right.m_port;
    }
    bool operator>(const SystemAddress& right) const { return right < *this; }

    static unsigned long ToInteger(const SystemAddress& address);

private:
    uint32_t m_host;   // network byte order
    uint16_t m_port;   // host byte order
};

// A 64-bit identifier of one connection, random and unique within the process.
struct RakNetGUID
{
    constexpr RakNetGUID() : g(UINT64_MAX) {}
    explicit constexpr RakNetGUID(uint64_t value) : g(value) {}

    // Decimal text in a per-thread buffer, overwritten by the next call on this thread.
    const char* ToString() const;
    // The same into `dest`, which must hold at least 21 bytes.
    void ToString(char* dest) const;
    static unsigned long ToUint32(const RakNetGUID& guid);

    bool operator==(const RakNetGUID& right) const { return g == right.g; }
    bool operator!=(const RakNetGUID& right) const { return g != right.g; }
    bool operator<(const RakNetGUID& right) const { return g < right.g; }
    bool operator>(const RakNetGUID& right) const { return g > right.g; }

    uint64_t g;
};

extern const SystemAddress UNASSIGNED_SYSTEM_ADDRESS;
extern const RakNetGUID UNASSIGNED_RAKNET_GUID;

// A received packet (or a notice the layer made). Handed out by Receive and given
// back through DeallocatePacket to the peer that produced it.
struct Packet
{
    SystemAddress systemAddress; // the sender
    RakNetGUID guid;             // the connection it came on; unassigned for unconnected pongs
    unsigned int length;         // bytes in data
    BitSize_t bitSize;           // length * 8
    unsigned char* data;         // the message identifier first
    bool wasGeneratedLocally;    // a notice of the layer (16-22) rather than bytes from a peer
};

// Names the remote side of a connection, by GUID when one is given, else by address.
struct AddressOrGUID
{
    AddressOrGUID() {}
    AddressOrGUID(const SystemAddress& address) : systemAddress(address) {}
    AddressOrGUID(const RakNetGUID& guid) : rakNetGuid(guid) {}
    AddressOrGUID(const Packet* packet)
        : rakNetGuid(packet->guid), systemAddress(packet->systemAddress)
    {
    }

    bool IsUndefined() const
    {
        return rakNetGuid == UNASSIGNED_RAKNET_GUID && systemAddress == UNASSIGNED_SYSTEM_ADDRESS;
    }

    RakNetGUID rakNetGuid;
    SystemAddress systemAddress;
};

// The local socket of a peer: a port (0 picks a free one), an optional local address
// to bind to (empty binds to all) and the address family (IPv4 only).
struct SocketDescriptor
{
    SocketDescriptor();
    SocketDescriptor(unsigned short port, const char* hostAddress);

    unsigned short port;
    char hostAddress[32];
    short socketFamily;
};

// Forward declaration only: the layer has no encryption; pass null.
struct PublicKey;

enum StartupResult
{
    RAKNET_STARTED = 0,
    RAKNET_ALREADY_STARTED = 1,
    INVALID_SOCKET_DESCRIPTORS = 2,
    INVALID_MAX_CONNECTIONS = 3,
    SOCKET_FAMILY_NOT_SUPPORTED = 4,
    SOCKET_PORT_ALREADY_IN_USE = 5,
    SOCKET_FAILED_TO_BIND = 6,
    SOCKET_FAILED_TEST_SEND = 7,
    PORT_CANNOT_BE_ZERO = 8,
    FAILED_TO_CREATE_NETWORK_THREAD = 9,
    COULD_NOT_GENERATE_GUID = 10,
    STARTUP_OTHER_FAILURE = 11,
};

enum ConnectionAttemptResult
{
    CONNECTION_ATTEMPT_STARTED = 0,
    INVALID_PARAMETER = 1,
    CANNOT_RESOLVE_DOMAIN_NAME = 2,
    ALREADY_CONNECTED_TO_ENDPOINT = 3,
    CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS = 4,
    SECURITY_INITIALIZATION_FAILED = 5,
};

enum ConnectionState
{
    IS_PENDING = 0,
    IS_CONNECTING = 1,
    IS_CONNECTED = 2,
    IS_DISCONNECTING = 3,
    IS_SILENTLY_DISCONNECTING = 4,
    IS_DISCONNECTED = 5,
    IS_NOT_CONNECTED = 6,
};

} // namespace RakNet

namespace std
{
template <>
struct hash<RakNet::SystemAddress>
{
    size_t operator()(const RakNet::SystemAddress& address) const
    {
        return static_cast<size_t>(RakNet::SystemAddress::ToInteger(address));
    }
};

template <>
struct hash<RakNet::RakNetGUID>
{
    size_t operator()(const RakNet::RakNetGUID& guid) const { return std::hash<uint64_t>()(guid.g); }
};
} // namespace std
