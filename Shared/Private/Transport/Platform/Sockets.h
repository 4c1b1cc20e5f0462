#pragma once

// The transport's platform unit for sockets and addresses: the system calls on network
// addresses and ports that the rest of the transport (and the server above it) need, as
// plain functions, so that no other unit includes a network header. SignaledEvent is the
// transport's other platform unit (the wait on an eventfd and the sockets).
//
// Addresses are IPv4 only, in network byte order where a function says so. Nothing here
// keeps state; every function may be called from any thread.

#include <cstdint>

namespace Korvix
{
namespace Platform
{

// The address family of IPv4 sockets, as the socket calls take it.
int IPv4AddressFamily();

// Byte order: network (big-endian) to and from this host's.
uint16_t HostToNetworkOrder16(uint16_t value);
uint32_t NetworkToHostOrder32(uint32_t value);

// Dotted IPv4 text only, never a name. False for null or empty text and anything else.
bool ParseIPv4(const char* text, uint32_t& hostNetworkOrder);

// Dotted IPv4 text, or a host name resolved to its first IPv4 address (which may ask
// the name service and wait on it). False for null or empty text and for a name with no
// IPv4 address.
bool ParseOrResolveIPv4(const char* text, uint32_t& hostNetworkOrder);

// True when a UDP socket could be bound to `port` on every local address just now; the
// socket is closed again before this returns.
bool CanBindUdpPort(unsigned short port);

// True when a datagram waits to be read on the socket `descriptor`, and when that cannot
// be told.
bool DatagramWaiting(int descriptor);

} // namespace Platform
} // namespace Korvix
