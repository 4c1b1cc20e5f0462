/*
 * Keeps the free ports as a queue: the constructor fills it in descending order, GetPort takes
 * from the front and ReleasePort appends at the back.
 */
#include "Server/Core/PortPool.h"

namespace Korvix
{

PortPool::PortPool()
{
    for (unsigned short i = 0; i < kPortCount; ++i)
    {
        m_ports.push_back(static_cast<unsigned short>(kFirstPort - i));
    }
}

bool PortPool::GetPort(unsigned short& port)
{
    if (m_ports.empty())
    {
        return false;
    }
    port = m_ports.front();
    m_ports.pop_front();
    return true;
}

void PortPool::ReleasePort(unsigned short port)
{
    m_ports.push_back(port);
}

} // namespace Korvix
