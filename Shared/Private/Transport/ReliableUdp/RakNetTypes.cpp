/*
 * Converts addresses and connection identifiers between binary values, text and hash values, and
 * fills in socket descriptors. Text passes through FromString, which splits off a port, then
 * FromStringExplicitPort, which gets the host from the platform parser and stores both parts
 * together. The host stays in network byte order and the port in host byte order, so each
 * conversion swaps only the part that needs it. The text forms without a destination write to
 * per-thread buffers through the overloads that take one.
 */
#include "Private/Transport/ReliableUdp/RakNetTypes.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Private/Transport/Platform/Sockets.h"

namespace RakNet
{

// Both constructors are constexpr, so these constants are set before any dynamic initialisation
// and other static objects can rely on them.
const SystemAddress UNASSIGNED_SYSTEM_ADDRESS;
const RakNetGUID UNASSIGNED_RAKNET_GUID(UINT64_MAX);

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
    return Korvix::Platform::HostToNetworkOrder16(m_port);
}

void SystemAddress::ToString(bool writePort, char* dest, char portDelineator) const
{
    const uint32_t host = Korvix::Platform::NetworkToHostOrder32(m_host);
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
    if (!Korvix::Platform::ParseOrResolveIPv4(str, host))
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
    // Host and port fill separate bits (16 to 47 and 0 to 15), so distinct pairs enter the mix
    // distinct. The last shift brings high bits down, which matters where unsigned long has 32
    // bits.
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
    // Folds the upper half onto the lower, so the result fits 32 bits; the unassigned GUID gives
    // 0.
    return static_cast<unsigned long>((guid.g >> 32) ^ (guid.g & 0xFFFFFFFFu));
}

SocketDescriptor::SocketDescriptor() : port(0), socketFamily(Korvix::Platform::IPv4AddressFamily())
{
    hostAddress[0] = '\0';
}

SocketDescriptor::SocketDescriptor(unsigned short portIn, const char* hostAddressIn)
    : port(portIn), socketFamily(Korvix::Platform::IPv4AddressFamily())
{
    hostAddress[0] = '\0';
    if (hostAddressIn != nullptr)
    {
        // Keeps at most 31 characters; longer text is cut and still terminated.
        std::snprintf(hostAddress, sizeof(hostAddress), "%s", hostAddressIn);
    }
}

} // namespace RakNet
