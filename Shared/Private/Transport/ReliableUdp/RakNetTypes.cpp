#include "Private/Transport/ReliableUdp/RakNetTypes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace RakNet
{

const SystemAddress UNASSIGNED_SYSTEM_ADDRESS;
const RakNetGUID UNASSIGNED_RAKNET_GUID(UINT64_MAX);

namespace
{

// Dotted IPv4 text, or a host name resolved to its first IPv4 address.
bool ParseOrResolveIPv4(const char* text, uint32_t& hostNetworkOrder)
{
    if (text == nullptr || text[0] == '\0')
    {
        return false;
    }
    in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) == 1)
    {
        hostNetworkOrder = parsed.s_addr;
        return true;
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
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
    freeaddrinfo(results);
    return found;
}

} // namespace

SystemAddress::SystemAddress(const char* str) : m_host(0), m_port(0)
{
    FromString(str);
}

SystemAddress::SystemAddress(const char* str, unsigned short port) : m_host(0), m_port(0)
{
    FromStringExplicitPort(str, port);
}

SystemAddress SystemAddress::FromBinary(uint32_t hostNetworkOrder, unsigned short portHostOrder)
{
    SystemAddress address;
    address.m_host = hostNetworkOrder;
    address.m_port = portHostOrder;
    return address;
}

unsigned short SystemAddress::GetPortNetworkOrder() const
{
    return htons(m_port);
}

void SystemAddress::ToString(bool writePort, char* dest, char portDelineator) const
{
    const uint32_t host = ntohl(m_host);
    if (writePort)
    {
        std::snprintf(dest, 22, "%u.%u.%u.%u%c%u", (host >> 24) & 0xFFu, (host >> 16) & 0xFFu,
                      (host >> 8) & 0xFFu, host & 0xFFu, portDelineator, static_cast<unsigned>(m_port));
    }
    else
    {
        std::snprintf(dest, 22, "%u.%u.%u.%u", (host >> 24) & 0xFFu, (host >> 16) & 0xFFu,
                      (host >> 8) & 0xFFu, host & 0xFFu);
    }
}

const char* SystemAddress::ToString(bool writePort, char portDelineator) const
{
    static thread_local char buffer[22];
    ToString(writePort, buffer, portDelineator);
    return buffer;
}

bool SystemAddress::FromString(const char* str, char portDelineator)
{
    m_host = 0;
    m_port = 0;
    if (str == nullptr)
    {
        return false;
    }
    const char* delimiter = std::strchr(str, portDelineator);
    if (delimiter == nullptr)
    {
        return FromStringExplicitPort(str, 0);
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(delimiter + 1, &end, 10);
    if (end == delimiter + 1 || *end != '\0' || port > 0xFFFFu)
    {
        return false;
    }
    const std::string hostText(str, static_cast<size_t>(delimiter - str));
    return FromStringExplicitPort(hostText.c_str(), static_cast<unsigned short>(port));
}

bool SystemAddress::FromStringExplicitPort(const char* str, unsigned short port)
{
    uint32_t host = 0;
    if (!ParseOrResolveIPv4(str, host))
    {
        m_host = 0;
        m_port = 0;
        return false;
    }
    m_host = host;
    m_port = port;
    return true;
}

unsigned long SystemAddress::ToInteger(const SystemAddress& address)
{
    // Mixes the address and the port so that peers on one machine spread over buckets.
    uint64_t value = (static_cast<uint64_t>(address.m_host) << 16) ^ address.m_port;
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    return static_cast<unsigned long>(value);
}

void RakNetGUID::ToString(char* dest) const
{
    std::snprintf(dest, 21, "%" PRIu64, g);
}

const char* RakNetGUID::ToString() const
{
    static thread_local char buffer[21];
    ToString(buffer);
    return buffer;
}

unsigned long RakNetGUID::ToUint32(const RakNetGUID& guid)
{
    return static_cast<unsigned long>((guid.g >> 32) ^ (guid.g & 0xFFFFFFFFu));
}

SocketDescriptor::SocketDescriptor() : port(0), socketFamily(AF_INET)
{
    hostAddress[0] = '\0';
}

SocketDescriptor::SocketDescriptor(unsigned short portIn, const char* hostAddressIn)
    : port(portIn), socketFamily(AF_INET)
{
    hostAddress[0] = '\0';
    if (hostAddressIn != nullptr)
    {
        std::snprintf(hostAddress, sizeof(hostAddress), "%s", hostAddressIn);
    }
}

} // namespace RakNet
