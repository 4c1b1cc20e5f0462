#pragma once

#include <cstddef>
#include <vector>

#include "Public/Utils/Mutex.h"
#include "Public/NetworkOutMessage.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// Idle outgoing messages kept for reuse, shared by the connections of one owner so that
// building a message normally allocates nothing. The pool does not lock by itself:
// holders reach it through ref_ptr_ts<NetworkMessagePool>, whose `->` wraps each single
// call in Lock and Unlock.
class NetworkMessagePool : public AtomicRefCounted
{
public:
    // Starts with `messageCount` empty messages.
    explicit NetworkMessagePool(unsigned int messageCount);
    ~NetworkMessagePool() override;

    NetworkMessagePool(const NetworkMessagePool&) = delete;
    NetworkMessagePool& operator=(const NetworkMessagePool&) = delete;

    // The idle message that came back first, or a new one (with a warning) when none is
    // idle; the pool grows by that message when it is returned.
    ref_ptr<NetworkOutMessage> AcquireMessage();
    // Empties the message and queues it behind the other idle ones.
    void ReturnMessage(const ref_ptr<NetworkOutMessage>& msg);

    void Lock() { m_mutex.Lock(); }
    void Unlock() { m_mutex.Unlock(); }

private:
    // First-in first-out queue of idle messages, each one empty, kept as a ring so that
    // taking and returning messages never allocates; it grows only when full.
    std::vector<ref_ptr<NetworkOutMessage>> m_idleRing;
    size_t m_idleHead;  // index of the oldest idle message
    size_t m_idleCount; // number of idle messages
    Mutex m_mutex;
};

} // namespace Korvix
