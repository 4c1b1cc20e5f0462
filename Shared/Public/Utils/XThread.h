#pragma once

// One operating-system thread, started by Fork with a plain function and one parameter,
// joined by Join or by the destructor, and startable again after a join. Part of the
// platform unit for threads (see Event.h).

#include <atomic>

#include <pthread.h>

#include "Public/Utils/Mutex.h"

namespace Korvix
{

class XThread
{
public:
    typedef void (*ThreadFunction)(void*);

    XThread();
    // Joins a forked thread: waits for its function to return.
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Starts function(parameter) on a new thread. False, with nothing changed, while a
    // thread is forked and not yet joined.
    bool Fork(ThreadFunction function, void* parameter);

    // Waits until the forked thread has ended and releases it; nothing when none is
    // forked. Must not be called from the forked thread itself.
    void Join();

    bool IsForked() const { return m_forked.load() != 0; }

private:
    struct StartRecord
    {
        ThreadFunction function;
        void* parameter;
    };

    static void* ThreadProc(void* startRecord);

    StartRecord m_param;
    // Read without the guard by IsForked.
    std::atomic<int> m_forked;
    // Held by Fork and Join for their whole duration.
    Mutex m_guard;
    pthread_t m_thread;
};

} // namespace Korvix
