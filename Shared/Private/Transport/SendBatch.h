#pragma once

#include <vector>

#include "Private/Transport/Peer.h"

namespace Korvix
{

// One owner pass's sends, sent together. While a SendBatch lives on a thread, what the
// sockets of any socket manager send on that thread is queued in the reliable-UDP layer
// and leaves when the batch ends: one flush per endpoint, which takes the endpoint's lock
// once instead of once per message (the network thread needs that lock to receive), puts
// the messages for one remote and the acknowledgements owed to it into one datagram, and
// still sends everything within the pass that queued it.
//
// Open one around a whole pass of an owner thread and nowhere else: a batch must not
// live across a wait for anything its own messages may bring. A batch opened while
// another lives on the thread joins it. Never open one on a network thread.
class SendBatch
{
public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

    // For a socket about to send: true when a batch lives on this thread, which then
    // keeps the endpoint alive and flushes it when it ends.
    static bool Add(const ref_ptr_proxy<Peer>& peer);

private:
    bool m_outermost;
    std::vector<ref_ptr_proxy<Peer>> m_peers;
};

} // namespace Korvix
