// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Private/Foundation/DebugMemory.h"
#include "Private/Utils/ThreadRunner.h"

namespace Korvix
{

// Reaches the tracker's records, to damage and mend them.
class MemoryManagerTestAccess
{
public:
    // Hands out the live record, not a copy, so a write through it damages what the tracker itself
    // will read. No lock is taken here, so it suits tests in which just one thread uses the
    // tracker, after a block has been tracked.
    static MemoryManager::AllocationRecord* Newest() { return MemoryManager::Instance().m_head; }
};

namespace
{

using Clock = std::chrono::steady_clock;

// Polls on the calling thread, so the predicate must be cheap and must read its state in a way
// other threads may write, such as an atomic. It is tested before the clock, so a condition that
// already holds succeeds even with a timeout of zero.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout)
{
    // The steady clock cannot be set back or forward, so a change of the system time neither
    // shortens nor stretches the wait.
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!predicate())
    {
        if (Clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(MemoryManagerTest, EnableDebugHeapAddsItsFlagsToThoseSet)
{
    struct Case
    {
        int before;
        int after;
    };
    // The enabled bits are ORed in and none is cleared: 0x41 | 0x35 is 0x75, 0x400 | 0x35 is
    // 0x435, and 0x35 stays as it is because its bits are already set.
    const Case cases[] = {{0x00, 0x35}, {0x02, 0x37}, {0x35, 0x35}, {0x41, 0x75}, {0x400, 0x435}};
    for (const Case& c : cases)
    {
        MemoryManager::SetDebugHeapFlags(c.before);
        MemoryManager::EnableDebugHeap();
        EXPECT_EQ(c.after, MemoryManager::GetDebugHeapFlags()) << c.before;
    }
    // The flags are static state shared by the whole process, so they are put back to zero for the
    // tests that run later.
    MemoryManager::SetDebugHeapFlags(0);
    EXPECT_TRUE(MemoryManager::CheckHeap());
}

TEST(MemoryManagerTest, UntrackMatchesUpToSixteenBytesPastTheStart)
{
    // Both arrays are longer than 17 bytes, so the offsets tried below stay inside the block they
    // belong to.
    char first[100] = {};
    char second[50] = {};
    MemoryManager::TrackAllocation(first, 100);
    MemoryManager::TrackAllocation(second, 50);
    // A null block is not recorded: its 999 bytes are missing from the total, which is 100 + 50.
    MemoryManager::TrackAllocation(nullptr, 999);
    EXPECT_EQ(150u, MemoryManager::GetTotalTrackedBytes());

    // Sixteen bytes past the start is the last offset that still matches; the 50 bytes of this
    // block go and 100 remain.
    MemoryManager::UntrackAllocation(second + 16);
    EXPECT_EQ(100u, MemoryManager::GetTotalTrackedBytes());

    // Neither 17 bytes past nor one byte before the start matches; nor does null.
    MemoryManager::UntrackAllocation(first + 17);
    // The address is computed as an integer because forming a pointer before the start of an array
    // is undefined in C++.
    MemoryManager::UntrackAllocation(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(first) - 1));
    MemoryManager::UntrackAllocation(nullptr);
    EXPECT_EQ(100u, MemoryManager::GetTotalTrackedBytes());
    EXPECT_TRUE(MemoryManager::ValidateAllocations());

    MemoryManager::UntrackAllocation(first);
    EXPECT_EQ(0u, MemoryManager::GetTotalTrackedBytes());
    // A second untrack of the same block finds nothing.
    MemoryManager::UntrackAllocation(first);
    EXPECT_EQ(0u, MemoryManager::GetTotalTrackedBytes());
}

TEST(MemoryManagerTest, ValidationFindsADamagedGuard)
{
    char block[8] = {};
    MemoryManager::TrackAllocation(block, 8);
    MemoryManager::AllocationRecord* record = MemoryManagerTestAccess::Newest();
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(MemoryManager::ValidateAllocations());

    // Damages one guard at a time and mends it before the next, so a validation that looked at
    // just one of the two fields would fail one of the passes.
    for (uint32_t MemoryManager::AllocationRecord::*guard :
         {&MemoryManager::AllocationRecord::m_headCheck1, &MemoryManager::AllocationRecord::m_headCheck2})
    {
        const uint32_t kept = record->*guard;
        record->*guard = 0x12345678;
        EXPECT_FALSE(MemoryManager::ValidateAllocations());
        record->*guard = kept;
        EXPECT_TRUE(MemoryManager::ValidateAllocations());
    }
    // Both guards must be whole again by now, since untracking asserts on them, as the death test
    // below relies on.
    MemoryManager::UntrackAllocation(block);
    EXPECT_EQ(0u, MemoryManager::GetTotalTrackedBytes());
}

using MemoryManagerDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which keeps the child
// process from being started after other tests have created threads.
TEST(MemoryManagerDeathTest, UntrackingThroughADamagedRecordIsAnAssertion)
{
    // The statement runs in a child process, so its two records and the damage never reach this
    // process and need no clean-up. The damaged record is the newest, while the block untracked is
    // the older one: the assertion fires on a record the search merely passes, not just on the one
    // it removes.
    EXPECT_DEATH(
        {
            char older[4] = {};
            char newer[4] = {};
            MemoryManager::TrackAllocation(older, 4);
            MemoryManager::TrackAllocation(newer, 4);
            MemoryManagerTestAccess::Newest()->m_headCheck2 = 0;
            MemoryManager::UntrackAllocation(older);
        },
        "currentAlloc->m_headCheck1 == 0xDEADBEEF && currentAlloc->m_headCheck2 == 0xEFEFEFEF");
}

// Runs the test in a fresh directory, since the report goes to the working directory.
class MemoryReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
        m_oldDirectory = cwd;
        // The process ID keeps test processes that run at the same time out of each other's
        // directories.
        m_directory = ::testing::TempDir() + "memdump_" + std::to_string(getpid());
        std::system(("mkdir -p '" + m_directory + "'").c_str());
        // Also catches a failed mkdir, whose result is not looked at above.
        ASSERT_EQ(0, chdir(m_directory.c_str()));
    }
    void TearDown() override
    {
        // The process must leave the directory before it is deleted, or later tests would resolve
        // relative paths in a directory that is gone.
        ASSERT_EQ(0, chdir(m_oldDirectory.c_str()));
        std::system(("rm -rf '" + m_directory + "'").c_str());
    }

    std::string m_oldDirectory;
    std::string m_directory;
};

TEST_F(MemoryReportTest, ReportListsNewestFirstWithItsCallStack)
{
    char older[100] = {};
    char newer[50] = {};
    MemoryManager::TrackAllocation(older, 100);
    MemoryManager::TrackAllocation(newer, 50);
    MemoryManager::AllocationRecord* newest = MemoryManagerTestAccess::Newest();
    ASSERT_GE(newest->m_frameCount, 1u);
    ASSERT_LE(newest->m_frameCount, 30u);
    // The list runs from newest to oldest, so the next record is that of the older block. Its
    // count is read now, while the block is still tracked.
    const uint32_t olderFrames = newest->m_next->m_frameCount;
    // Fixes the newest section at two stack lines, so that the lines after it have known
    // positions.
    newest->m_frameCount = 2;

    MemoryManager::DumpAllocations();
    // Untracked before the first check on the report: a failing ASSERT returns from the test and
    // would otherwise leave records of dead stack arrays to later tests.
    MemoryManager::UntrackAllocation(older);
    MemoryManager::UntrackAllocation(newer);

    // Number 0 means that no earlier report may have been written by this process.
    std::ifstream in("MemDump0.txt");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(text, line))
    {
        lines.push_back(line);
    }

    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ("Total Memory Used:150", lines[0]);
    EXPECT_EQ("", lines[1]);
    EXPECT_EQ("Size: 50", lines[2]);
    EXPECT_EQ("Unknown File", lines[3]);
    EXPECT_EQ("Callstack:", lines[4]);
    // A find result of 0 means the line begins with the text; what follows the frame number
    // differs from build to build and is left unchecked.
    EXPECT_EQ(0u, lines[5].find("\t0: "));
    EXPECT_EQ(0u, lines[6].find("\t1: "));
    EXPECT_EQ("", lines[7]);
    EXPECT_EQ("Size: 100", lines[8]);
    EXPECT_EQ("Callstack:", lines[10]);
    // Eleven lines before the older block's frames, the frames themselves, and one line after
    // them.
    ASSERT_EQ(11u + olderFrames + 1, lines.size());
    for (uint32_t i = 0; i < olderFrames; ++i)
    {
        EXPECT_EQ(0u, lines[11 + i].find("\t" + std::to_string(i) + ": ")) << lines[11 + i];
    }

    // The next report of the process takes the next number.
    MemoryManager::DumpAllocations();
    std::ifstream second("MemDump1.txt");
    std::getline(second, line);
    // Both blocks were untracked after the first report, so the total has dropped from 150 to 0.
    EXPECT_EQ("Total Memory Used:0", line);
}

TEST(MemoryManagerTest, ThreadsTrackAndUntrackConcurrently)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([]() {
            // Each thread tracks blocks in its own storage. They lie 32 bytes apart, beyond the 16
            // bytes an untrack tolerates, so an address can match its own block but not the one
            // before it.
            std::vector<char> blocks(200 * 32);
            for (int i = 0; i < 200; ++i)
            {
                MemoryManager::TrackAllocation(&blocks[i * 32], 32);
            }
            for (int i = 0; i < 200; ++i)
            {
                MemoryManager::UntrackAllocation(&blocks[i * 32]);
            }
        });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    // Read after the joins, when each thread has removed what it added; a lost update of the list
    // or the total would show here.
    EXPECT_EQ(0u, MemoryManager::GetTotalTrackedBytes());
    EXPECT_TRUE(MemoryManager::ValidateAllocations());
}

// Handshake between a test and the thread it forks. It lives on the test's stack, so the thread
// must have finished with it before the test returns.
struct RunnerState
{
    std::atomic<bool> started{false};
    std::atomic<bool> permit{false};
    std::atomic<bool> returned{false};
};

void RunUntilPermitted(void* parameter)
{
    RunnerState* state = static_cast<RunnerState*>(parameter);
    state->started = true;
    while (!state->permit)
    {
        std::this_thread::yield();
    }
    // The last thing the thread does, so a true value tells the test that the function had run to
    // its end.
    state->returned = true;
}

TEST(ClassThreadRunnerTest, ReleaseWaitsForTheThreadToReturn)
{
    RunnerState state;
    // The only reference, so clearing it in the releaser is what destroys the runner.
    ref_ptr<ClassThreadRunner> runner(new ClassThreadRunner());
    ASSERT_TRUE(runner->GetThread().Fork(RunUntilPermitted, &state));
    ASSERT_TRUE(WaitFor([&]() { return state.started.load(); }, std::chrono::seconds(10)));

    std::atomic<bool> released{false};
    bool returnedWhenReleased = false;
    // The release needs a thread of its own: on the test's thread it would block before the permit
    // is given, and neither side could go on.
    std::thread releaser([&]() {
        runner = nullptr;
        // Sampled directly after the release and before released is set. The plain bool is enough
        // because the test reads it only after the join.
        returnedWhenReleased = state.returned;
        released = true;
    });
    // The release stays blocked while the thread runs.
    EXPECT_FALSE(WaitFor([&]() { return released.load(); }, std::chrono::milliseconds(100)));
    state.permit = true;
    releaser.join();
    EXPECT_TRUE(returnedWhenReleased);
}

// A runner whose thread never started has nothing to wait for: neither an explicit wait
// nor the release may block.
TEST(ClassThreadRunnerTest, UnstartedRunnerReleasesAtOnce)
{
    ref_ptr<ClassThreadRunner> runner(new ClassThreadRunner());
    EXPECT_FALSE(runner->GetThread().IsForked());
    std::atomic<bool> released{false};
    std::thread releaser([&]() {
        runner->WaitForThreadExit();
        runner = nullptr;
        released = true;
    });
    // One that waited for a thread that never ran would never return.
    EXPECT_TRUE(WaitFor([&]() { return released.load(); }, std::chrono::seconds(30)));
    releaser.join();
    EXPECT_FALSE(runner);
}

} // namespace
} // namespace Korvix
