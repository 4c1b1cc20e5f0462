#pragma once

// A wait event, manual-reset or auto-reset as constructed. A manual-reset event stays
// set until Reset and releases every wait meanwhile; an auto-reset event releases one
// wait per Set and is clear again afterwards. Any thread may set, reset and wait.
// Timed waits run on the monotonic clock, so changing the wall clock does not stretch
// or cut them.
//
// With Mutex and XThread this is the platform unit for threads: their implementations
// are the only code that calls pthread and the clock's system calls.

#include <pthread.h>

namespace Korvix
{

class Event
{
public:
    Event(bool manualReset, bool initialState);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();

    // Blocks until the event is set; always true.
    bool Wait();

    // As Wait, for at most `milliseconds`: true when released by the set event, false
    // when the time ran out. WaitTimeout(0) only tests (and, auto-reset, consumes).
    bool WaitTimeout(unsigned int milliseconds);

private:
    // Called with m_mutex held, once the state was found set.
    void Consume()
    {
        if (!m_manualReset)
        {
            m_state = false;
        }
    }

    pthread_mutex_t m_mutex;
    pthread_cond_t m_condition;
    bool m_state;
    bool m_manualReset;
};

} // namespace Korvix
