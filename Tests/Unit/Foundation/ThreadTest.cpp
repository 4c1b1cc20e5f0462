// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Public/Utils/Event.h"
#include "Private/Utils/Platform.h"
#include "Public/RefCounted.h"
#include "Public/Utils/MemberFuncThread.h"
#include "Public/Utils/XThread.h"

namespace Korvix
{
namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: the sanitizer builds run slowly on a shared machine.
const unsigned int kLongWaitMs = 10000;

// Waits until `condition` holds or the deadline passes; true when it held.
template <typename Condition>
bool WaitFor(Condition condition, milliseconds timeout = milliseconds(kLongWaitMs))
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition())
    {
        if (Clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A thread body that reports it started, then runs until released.
struct GatedWork
{
    Event release{true, false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};

    static void Run(void* self)
    {
        GatedWork* work = static_cast<GatedWork*>(self);
        work->started.fetch_add(1);
        // Bounded, so that a failing test ends instead of hanging in the join.
        if (work->release.WaitTimeout(kLongWaitMs))
        {
            work->finished.fetch_add(1);
        }
    }
};

TEST(XThreadTest, ForkIsRefusedWhileForkedAndAllowedAgainAfterJoin)
{
    GatedWork work;
    XThread thread;
    EXPECT_FALSE(thread.IsForked());

    ASSERT_TRUE(thread.Fork(&GatedWork::Run, &work));
    EXPECT_TRUE(thread.IsForked());
    ASSERT_TRUE(WaitFor([&] { return work.started.load() == 1; }));

    // The first thread runs on; nothing new starts.
    EXPECT_FALSE(thread.Fork(&GatedWork::Run, &work));
    work.release.Set();
    thread.Join();
    EXPECT_FALSE(thread.IsForked());
    EXPECT_EQ(work.started.load(), 1);
    EXPECT_EQ(work.finished.load(), 1);

    // A joined thread object can start again; a second Join does nothing.
    ASSERT_TRUE(thread.Fork(&GatedWork::Run, &work));
    thread.Join();
    thread.Join();
    EXPECT_EQ(work.finished.load(), 2);
}

TEST(XThreadTest, DestructorWaitsForTheFunctionToReturn)
{
    GatedWork work;
    {
        XThread never; // never forked: its destruction does not wait
    }
    std::thread releaser;
    {
        XThread thread;
        ASSERT_TRUE(thread.Fork(&GatedWork::Run, &work));
        ASSERT_TRUE(WaitFor([&] { return work.started.load() == 1; }));
        releaser = std::thread([&] {
            Platform::SleepMS(20);
            work.release.Set();
        });
    }
    EXPECT_EQ(work.finished.load(), 1);
    releaser.join();
}

// An owner that drives a worker the way the socket manager drives its network thread:
// a stop flag, an auto-reset wake-up event, and a member-function thread.
class Worker
{
public:
    Worker() : m_wake(false, false), m_thread(new MemberFuncThread(&Worker::Loop, this)) {}
    ~Worker() { Stop(); }

    void Poke() { m_wake.Set(); }
    void Stop()
    {
        m_stop.store(true);
        m_wake.Set();
        m_thread->WaitForThreadExit();
    }

    std::atomic<int> m_rounds{0};
    std::atomic<uint64_t> m_threadId{0};

private:
    void Loop()
    {
        m_threadId.store(Platform::GetThreadID());
        while (!m_stop.load())
        {
            m_wake.WaitTimeout(kLongWaitMs);
            m_rounds.fetch_add(1);
        }
    }

    std::atomic<bool> m_stop{false};
    Event m_wake;
    ref_ptr<MemberFuncThread> m_thread;
};

TEST(MemberFuncThreadTest, RunsTheOwnersMemberFunctionUntilStopped)
{
    Worker worker;
    worker.Poke();
    ASSERT_TRUE(WaitFor([&] { return worker.m_rounds.load() >= 1; }));
    EXPECT_NE(worker.m_threadId.load(), Platform::GetThreadID());

    worker.Stop();
    const int rounds = worker.m_rounds.load();
    worker.Stop(); // a second wait does nothing
    EXPECT_EQ(worker.m_rounds.load(), rounds);
}

TEST(MemberFuncThreadTest, ReleasingTheLastReferenceJoins)
{
    struct Owner
    {
        void Run()
        {
            Platform::SleepMS(20);
            done.store(true);
        }
        std::atomic<bool> done{false};
    } owner;

    ref_ptr<MemberFuncThread> thread(new MemberFuncThread(&Owner::Run, &owner));
    thread = nullptr;
    EXPECT_TRUE(owner.done.load());
}

struct InitialStateCase
{
    const char* name;
    bool manualReset;
    bool initialState;
    bool firstWait;  // WaitTimeout(0) right after construction
    bool secondWait; // and once more
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InitialStateCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventInitialStateTest : public ::testing::TestWithParam<InitialStateCase>
{
};

TEST_P(EventInitialStateTest, WaitTimeoutZeroTestsAndConsumes)
{
    const InitialStateCase& c = GetParam();
    Event event(c.manualReset, c.initialState);
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(event.WaitTimeout(0), c.firstWait);
    EXPECT_EQ(event.WaitTimeout(0), c.secondWait);
    EXPECT_LT(Clock::now() - before, milliseconds(kLongWaitMs));

    event.Reset();
    EXPECT_FALSE(event.WaitTimeout(0));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventInitialStateTest,
                         ::testing::Values(InitialStateCase{"ManualSet", true, true, true, true},
                                           InitialStateCase{"AutoSet", false, true, true, false},
                                           InitialStateCase{"ManualClear", true, false, false, false},
                                           InitialStateCase{"AutoClear", false, false, false, false}),
                         [](const ::testing::TestParamInfo<InitialStateCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EventTest, AutoResetKeepsOneSetForOneWait)
{
    Event event(false, false);
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait());
    EXPECT_FALSE(event.WaitTimeout(0));
}

TEST(EventTest, TimedWaitOnAClearEventRunsTheFullTime)
{
    Event event(false, false);
    const Clock::time_point before = Clock::now();
    EXPECT_FALSE(event.WaitTimeout(50));
    EXPECT_GE(Clock::now() - before, milliseconds(50));
}

// Starts `count` threads that each wait once on the event and count their release.
class Waiters
{
public:
    Waiters(Event& event, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            m_threads.emplace_back([this, &event] {
                m_waiting.fetch_add(1);
                if (event.WaitTimeout(kLongWaitMs))
                {
                    m_released.fetch_add(1);
                }
                m_done.fetch_add(1);
            });
        }
    }
    ~Waiters()
    {
        for (std::thread& thread : m_threads)
        {
            thread.join();
        }
    }

    std::atomic<int> m_waiting{0};
    std::atomic<int> m_released{0};
    std::atomic<int> m_done{0};

private:
    std::vector<std::thread> m_threads;
};

TEST(EventTest, ManualResetSetReleasesEveryWaiter)
{
    Event event(true, false);
    Waiters waiters(event, 3);
    ASSERT_TRUE(WaitFor([&] { return waiters.m_waiting.load() == 3; }));

    event.Set();
    ASSERT_TRUE(WaitFor([&] { return waiters.m_released.load() == 3; }));
    EXPECT_TRUE(event.WaitTimeout(0)); // still set
}

TEST(EventTest, AutoResetSetReleasesOneWaiterPerSet)
{
    Event event(false, false);
    Waiters waiters(event, 2);
    ASSERT_TRUE(WaitFor([&] { return waiters.m_waiting.load() == 2; }));

    event.Set();
    ASSERT_TRUE(WaitFor([&] { return waiters.m_released.load() == 1; }));
    // The other waiter stays blocked until the next Set; the event is clear again.
    EXPECT_FALSE(event.WaitTimeout(0));
    EXPECT_EQ(waiters.m_released.load(), 1);

    event.Set();
    ASSERT_TRUE(WaitFor([&] { return waiters.m_released.load() == 2; }));
}

TEST(PlatformTest, ThreadIdsAreStablePerThreadAndDistinctBetweenLiveThreads)
{
    const uint64_t mine = Platform::GetThreadID();
    EXPECT_EQ(Platform::GetThreadID(), mine);

    Event release(true, false);
    std::atomic<uint64_t> other{0};
    std::thread thread([&] {
        other.store(Platform::GetThreadID());
        release.Wait();
    });
    ASSERT_TRUE(WaitFor([&] { return other.load() != 0; }));
    EXPECT_NE(other.load(), mine);
    release.Set();
    thread.join();
}

TEST(PlatformTest, SleepZeroReturnsAtOnceAndTheHostHasAName)
{
    const Clock::time_point before = Clock::now();
    Platform::SleepMS(0);
    EXPECT_LT(Clock::now() - before, milliseconds(1000));

    EXPECT_FALSE(Platform::GetLocalMachineNetworkName().empty());
}

} // namespace
} // namespace Korvix
