#pragma once

#include "Public/RefCounted.h"
#include "Public/Utils/XThread.h"

namespace Korvix
{

// A counted owner of one thread: whoever owns it starts the thread through GetThread(),
// and releasing the last reference waits for that thread to return. A thread that was
// never started is not waited for. The last reference must not be released on the owned
// thread itself.
class ClassThreadRunner : public RefCounted
{
public:
    ClassThreadRunner() {}
    ~ClassThreadRunner() override;
    ClassThreadRunner(const ClassThreadRunner&) = delete;
    ClassThreadRunner& operator=(const ClassThreadRunner&) = delete;

    // Joins the owned thread; nothing when it is not running.
    void WaitForThreadExit();

    XThread& GetThread() { return m_thread; }

private:
    XThread m_thread;
};

} // namespace Korvix
