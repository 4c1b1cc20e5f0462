// The reliable-UDP peer's list of the machine's own addresses, read once and kept: the
// text GetLocalIP hands out must stay where it is. Any thread.

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <string>
#include <vector>

#include "Private/Utils/Platform.h"

namespace RakNet
{
namespace detail
{

unsigned int RakPeer::GetNumberOfAddresses()
{
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_localIPsRead)
        {
            return static_cast<unsigned int>(m_localIPs.size());
        }
    }
    std::vector<std::string> addresses;
    for (const uint32_t address : Korvix::Platform::GetLocalIPv4Addresses())
    {
        addresses.push_back(SystemAddress::FromBinary(address, 0).ToString(false));
    }
    Korvix::ScopedLock lock(m_mutex);
    if (!m_localIPsRead)
    {
        // Read once: the text handed out by GetLocalIP must stay where it is.
        m_localIPs.swap(addresses);
        m_localIPsRead = true;
    }
    return static_cast<unsigned int>(m_localIPs.size());
}

const char* RakPeer::GetLocalIP(unsigned int index)
{
    const unsigned int count = GetNumberOfAddresses();
    Korvix::ScopedLock lock(m_mutex);
    return index < count ? m_localIPs[index].c_str() : "";
}

} // namespace detail
} // namespace RakNet
