/*
 * Wraps the system's address and socket calls so that callers see plain integers and booleans.
 * Text goes through the numeric parser first and reaches the resolver only when that fails, so a
 * dotted address costs no lookup. The port test opens a socket of its own, while the datagram test
 * only queries a descriptor the caller keeps.
 */
#include "Private/Transport/Platform/Sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Korvix
{
namespace Platform
{

int IPv4AddressFamily()
{
    return AF_INET;
}

uint16_t HostToNetworkOrder16(uint16_t value)
{
    return htons(value);
}

uint32_t NetworkToHostOrder32(uint32_t value)
{
    return ntohl(value);
}

bool ParseIPv4(const char* text, uint32_t& hostNetworkOrder)
{
    in_addr parsed;
    // inet_pton returns 1 only for a complete address; on any other result the output stays
    // untouched.
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1)
    {
        return false;
    }
    hostNetworkOrder = parsed.s_addr;
    return true;
}

bool ParseOrResolveIPv4(const char* text, uint32_t& hostNetworkOrder)
{
    if (text == nullptr || text[0] == '\0')
    {
        return false;
    }
    if (ParseIPv4(text, hostNetworkOrder))
    {
        return true;
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &results) != 0 || results == nullptr)
    {
        return false;
    }
    bool found = false;
    for (addrinfo* result = results; result != nullptr; result = result->ai_next)
    {
        if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in))
        {
            hostNetworkOrder = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    // The list is freed on both outcomes, after the address was copied out.
    freeaddrinfo(results);
    return found;
}

bool CanBindUdpPort(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

bool DatagramWaiting(int descriptor)
{
    // For a datagram socket this is the length of the next datagram, 0 with none.
    int next = 0;
    // A failed query counts as waiting.
    return ioctl(descriptor, FIONREAD, &next) != 0 || next > 0;
}

} // namespace Platform
} // namespace Korvix
