/*
 * Recycles outgoing messages through a ring: acquiring takes from the head, returning empties a
 * message and places it behind the last idle one. Slots outside the idle range hold null.
 */
#include "Private/Transport/NetworkMessagePool.h"

#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

NetworkMessagePool::NetworkMessagePool(unsigned int messageCount)
    : m_idleRing(messageCount), m_idleHead(0), m_idleCount(messageCount)
{
    for (unsigned int i = 0; i < messageCount; ++i)
    {
        m_idleRing[i] = new NetworkOutMessageImpl();
    }
}

NetworkMessagePool::~NetworkMessagePool() {}

ref_ptr<NetworkOutMessage> NetworkMessagePool::AcquireMessage()
{
    if (m_idleCount == 0)
    {
        KVX_LOG_WARNING("Increasing size of network message pool");
        return new NetworkOutMessageImpl();
    }
    // The early return above also covers a ring of size zero, so the modulo below never divides by
    // zero.
    ref_ptr<NetworkOutMessage> msg = m_idleRing[m_idleHead];
    m_idleRing[m_idleHead] = nullptr;
    m_idleHead = (m_idleHead + 1) % m_idleRing.size();
    --m_idleCount;
    return msg;
}

void NetworkMessagePool::ReturnMessage(const ref_ptr<NetworkOutMessage>& msg)
{
    KVX_ASSERT(msg);
    msg->Reset();

    if (m_idleCount == m_idleRing.size())
    {
        // Full: lay the idle messages out again, oldest first, in a larger ring.
        std::vector<ref_ptr<NetworkOutMessage>> grown(m_idleRing.empty() ? 8 : m_idleRing.size() * 2);
        for (size_t i = 0; i < m_idleCount; ++i)
        {
            grown[i] = m_idleRing[(m_idleHead + i) % m_idleRing.size()];
        }
        m_idleRing.swap(grown);
        m_idleHead = 0;
    }
    // Wraps past the end: with 4 slots, head 3 and 2 idle messages in slots 3 and 0, the new one
    // goes to (3 + 2) % 4 = 1.
    m_idleRing[(m_idleHead + m_idleCount) % m_idleRing.size()] = msg;
    ++m_idleCount;
}

} // namespace Korvix
