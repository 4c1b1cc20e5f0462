#pragma once

#include <pthread.h>

namespace Korvix
{

// Operating-system mutex. Not re-entrant: no code path locks a mutex its thread
// already holds. Debug builds use an error-checking mutex, so such a mistake (or
// unlocking a mutex another thread holds) fails an assertion instead of deadlocking.
// Part of the platform unit for threads (see Event.h).
class Mutex
{
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();

    // For code that must wait on a condition variable under this mutex.
    pthread_mutex_t* GetNativeHandle() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

class ScopedLock
{
public:
    explicit ScopedLock(Mutex& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    ~ScopedLock() { m_mutex->Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex* m_mutex;
};

} // namespace Korvix
