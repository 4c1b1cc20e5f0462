/*
 * A thread-local pointer names the outermost batch; Add collects each distinct endpoint in it, and
 * its destructor flushes them in first-added order.
 */
#include "Private/Transport/SendBatch.h"

namespace Korvix
{

namespace
{
thread_local SendBatch* t_batch = nullptr;
} // namespace

SendBatch::SendBatch() : m_outermost(t_batch == nullptr)
{
    if (m_outermost)
    {
        t_batch = this;
    }
}

SendBatch::~SendBatch()
{
    if (!m_outermost)
    {
        return;
    }
    // Cleared before the loop, so an Add during a flush returns false instead of growing the list
    // being iterated.
    t_batch = nullptr;
    for (ref_ptr_proxy<Peer>& peer : m_peers)
    {
        Peer& endpoint = *peer.get();
        endpoint->Flush();
    }
}

bool SendBatch::Add(const ref_ptr_proxy<Peer>& peer)
{
    SendBatch* batch = t_batch;
    if (batch == nullptr)
    {
        return false;
    }
    for (const ref_ptr_proxy<Peer>& known : batch->m_peers)
    {
        if (known.get() == peer.get())
        {
            return true;
        }
    }
    batch->m_peers.push_back(peer);
    return true;
}

} // namespace Korvix
