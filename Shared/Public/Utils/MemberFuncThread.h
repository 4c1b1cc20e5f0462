#pragma once

// A thread that runs one member function of its owner, started by the constructor and
// joined by WaitForThreadExit or the destructor. It has no stop signal of its own: the
// owner sets its own stop flag, wakes the thread (the event it waits on), then calls
// WaitForThreadExit or drops the last reference. The last reference must not be dropped
// on the thread itself.

#include <memory>
#include <utility>

#include "Public/Assert.h"
#include "Public/RefCounted.h"
#include "Public/Utils/XThread.h"

namespace Korvix
{

class MemberFuncThread : public RefCounted
{
public:
    template <typename T>
    MemberFuncThread(void (T::*function)(), T* object)
    {
        // The start record belongs to this constructor until the thread has started,
        // then to the thread, which deletes it when the member function returns.
        std::unique_ptr<StartRecord<T>> p(new StartRecord<T>(function, object));
        KVX_ASSERT(m_thread.Fork(MemberFuncThread::ThreadProc<T>, p.get()));
        p.release();
    }

    virtual ~MemberFuncThread() { WaitForThreadExit(); }

    // Joins the thread; a second call does nothing.
    void WaitForThreadExit() { m_thread.Join(); }

private:
    template <typename T>
    using StartRecord = std::pair<void (T::*)(), T*>;

    template <typename T>
    static void ThreadProc(void* startRecord)
    {
        std::unique_ptr<StartRecord<T>> p(static_cast<StartRecord<T>*>(startRecord));
        (p->second->*p->first)();
    }

    XThread m_thread;
};

} // namespace Korvix
