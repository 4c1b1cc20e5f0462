/*
 * Keeps one pthread mutex from construction to destruction and asserts that each call on it
 * succeeds.
 */
#include "Public/Utils/Mutex.h"

#include "Public/Assert.h"

namespace Korvix
{

Mutex::Mutex()
{
#ifdef GW_DEBUG
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An owner that locks twice, or a thread unlocking what it does not hold, then gets an error
    // code instead of a hang or undefined behaviour.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    KVX_ASSERT(pthread_mutex_init(&m_mutex, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
#else
    KVX_ASSERT(pthread_mutex_init(&m_mutex, NULL) == 0);
#endif
}

Mutex::~Mutex()
{
    KVX_ASSERT(pthread_mutex_destroy(&m_mutex) == 0);
}

void Mutex::Lock()
{
    KVX_ASSERT(pthread_mutex_lock(&m_mutex) == 0);
}

void Mutex::Unlock()
{
    KVX_ASSERT(pthread_mutex_unlock(&m_mutex) == 0);
}

} // namespace Korvix
