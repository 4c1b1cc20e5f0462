/*
 * Runs one joinable pthread at a time: Fork starts it, Join waits for it, and the object can then
 * be forked again. m_guard serialises the two, and m_forked tells whether a thread is still to be
 * joined.
 */
#include "Public/Utils/XThread.h"

#include "Public/Assert.h"

namespace Korvix
{

XThread::XThread() : m_param{nullptr, nullptr}, m_forked(0), m_thread()
{
}

XThread::~XThread()
{
    Join();
}

bool XThread::Fork(ThreadFunction function, void* parameter)
{
    ScopedLock lock(m_guard);
    if (m_forked.load() != 0)
    {
        return false;
    }

    m_param.function = function;
    m_param.parameter = parameter;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // The new thread gets a pointer to m_param, so this object must outlive it; the destructor's
    // Join sees to that.
    const bool started = KVX_VERIFY(pthread_create(&m_thread, &attr, XThread::ThreadProc, &m_param) == 0);
    pthread_attr_destroy(&attr);
    if (!started)
    {
        return false;
    }

    m_forked.store(1);
    return true;
}

void XThread::Join()
{
    ScopedLock lock(m_guard);
    if (m_forked.load() == 0)
    {
        return;
    }

    KVX_VERIFY(pthread_join(m_thread, nullptr) == 0);
    m_thread = pthread_t();
    // Cleared only after the join, so a waiting Fork cannot overwrite the record early.
    m_forked.store(0);
}

void* XThread::ThreadProc(void* startRecord)
{
    // Fork does not touch the record again until this thread has been joined.
    const StartRecord* record = static_cast<const StartRecord*>(startRecord);
    record->function(record->parameter);
    return nullptr;
}

} // namespace Korvix
