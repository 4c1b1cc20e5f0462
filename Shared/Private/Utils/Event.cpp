/*
 * Lets threads block until another thread sets a flag, using a mutex and a condition variable. Set
 * stores the flag before it signals, so a Set that comes before the wait is still seen. Both waits
 * call Consume with the mutex still held.
 */
#include "Public/Utils/Event.h"

#include <time.h>

namespace Korvix
{

Event::Event(bool manualReset, bool initialState) : m_state(initialState), m_manualReset(manualReset)
{
    pthread_mutex_init(&m_mutex, nullptr);

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock WaitTimeout reads for its deadline; being monotonic, it keeps changes of
    // the system time from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event()
{
    pthread_cond_destroy(&m_condition);
    pthread_mutex_destroy(&m_mutex);
}

void Event::Set()
{
    pthread_mutex_lock(&m_mutex);
    m_state = true;
    if (m_manualReset)
    {
        pthread_cond_broadcast(&m_condition);
    }
    else
    {
        pthread_cond_signal(&m_condition);
    }
    pthread_mutex_unlock(&m_mutex);
}

void Event::Reset()
{
    pthread_mutex_lock(&m_mutex);
    m_state = false;
    pthread_mutex_unlock(&m_mutex);
}

bool Event::Wait()
{
    pthread_mutex_lock(&m_mutex);
    // A condition wait can return without a signal, so the flag is checked again each time.
    while (!m_state)
    {
        pthread_cond_wait(&m_condition, &m_mutex);
    }
    Consume();
    pthread_mutex_unlock(&m_mutex);
    return true;
}

bool Event::WaitTimeout(unsigned int milliseconds)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second. 1500 ms from 10.7 s gives 11 s and 1200000000 ns,
    // carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    pthread_mutex_lock(&m_mutex);
    while (!m_state)
    {
        // The deadline is absolute, so waking early and looping doesn't lengthen the total wait.
        if (pthread_cond_timedwait(&m_condition, &m_mutex, &deadline) != 0)
        {
            break;
        }
    }
    // A Set that raced with the time-out still counts: the flag is what decides.
    const bool released = m_state;
    if (released)
    {
        Consume();
    }
    pthread_mutex_unlock(&m_mutex);
    return released;
}

} // namespace Korvix
