// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Private/Transport/NetworkMessagePool.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

// Checks a message pool from the outside, through what it lends and what it logs. No size accessor
// is used: one log entry with the warning text stands for one message the pool had to add, so
// counting entries in a captured log shows growth or its absence. The tests acquire and return
// messages in a known order, then look at identity, emptiness and the warning count. The last test
// does the same from several threads at once.
const char kGrowWarning[] = "Increasing size of network message pool";
const int kWarning = static_cast<int>(LogSeverity::Warning);

TEST(NetworkMessagePoolTest, GrowsByOneMessagePerShortageAndKeepsIt)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(50));

    std::vector<ref_ptr<NetworkOutMessage>> lent;
    for (int i = 0; i < 50; ++i)
    {
        lent.push_back(pool->AcquireMessage());
        ASSERT_TRUE(lent.back());
    }
    EXPECT_EQ(log.Writer().Count(kGrowWarning), 0u);

    // The 51st acquire on a pool of 50 finds nothing idle, so the pool adds one message with one
    // warning and still returns a usable one.
    lent.push_back(pool->AcquireMessage());
    ASSERT_TRUE(lent.back());
    EXPECT_EQ(log.Writer().Count(kGrowWarning, kWarning), 1u);

    for (const ref_ptr<NetworkOutMessage>& msg : lent)
    {
        pool->ReturnMessage(msg);
    }
    lent.clear();
    // Cleared so that the counts below start from zero and the earlier warning cannot hide a new
    // one.
    log.Writer().Clear();

    // All 51 are idle now.
    for (int i = 0; i < 51; ++i)
    {
        lent.push_back(pool->AcquireMessage());
    }
    EXPECT_EQ(log.Writer().Count(kGrowWarning), 0u);
    // The 52nd acquire exceeds the 51 kept messages, which shows that the extra one was kept and
    // that growth was by exactly one.
    lent.push_back(pool->AcquireMessage());
    EXPECT_EQ(log.Writer().Count(kGrowWarning), 1u);
}

TEST(NetworkMessagePoolTest, EmptyPoolWarnsOnFirstAcquire)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(0));
    ref_ptr<NetworkOutMessage> msg = pool->AcquireMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->GetSize(), 0u);
    EXPECT_EQ(log.Writer().Count(kGrowWarning, kWarning), 1u);
}

// The pool starts at 0, so a, b and c are all it owns. After the returns the queue is a, b, c; two
// acquires take a and b, and returning a puts it behind c, so the next two give c and then a.
TEST(NetworkMessagePoolTest, ReturnedMessagesComeBackEmptyOldestFirst)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(0));
    ref_ptr<NetworkOutMessage> a = pool->AcquireMessage();
    ref_ptr<NetworkOutMessage> b = pool->AcquireMessage();
    ref_ptr<NetworkOutMessage> c = pool->AcquireMessage();
    a->Write(1);
    b->Write(std::string("payload"));

    pool->ReturnMessage(a);
    pool->ReturnMessage(b);
    pool->ReturnMessage(c);

    ref_ptr<NetworkOutMessage> first = pool->AcquireMessage();
    ref_ptr<NetworkOutMessage> second = pool->AcquireMessage();
    // A message returned while others are lent joins the back of the queue.
    pool->ReturnMessage(first);
    ref_ptr<NetworkOutMessage> third = pool->AcquireMessage();
    ref_ptr<NetworkOutMessage> fourth = pool->AcquireMessage();

    EXPECT_EQ(first, a);
    EXPECT_EQ(second, b);
    EXPECT_EQ(third, c);
    EXPECT_EQ(fourth, a);
    EXPECT_EQ(first->GetSize(), 0u);
    EXPECT_EQ(second->GetSize(), 0u);
}

TEST(NetworkMessagePoolTest, LentMessageOutlivesThePool)
{
    ref_ptr<NetworkOutMessage> msg;
    {
        ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(2));
        // The inner scope ends the pool's last reference in this test, while msg keeps its own.
        msg = pool->AcquireMessage();
    }
    msg->Write(0x01020304);
    ASSERT_EQ(msg->GetSize(), 4u);
    EXPECT_EQ(msg->GetData()[3], 0x04);
}

TEST(NetworkMessagePoolDeathTest, ReturningNullIsAProgrammingError)
{
    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(1));
    EXPECT_DEATH(pool->ReturnMessage(ref_ptr<NetworkOutMessage>()), "msg");
}

// Connections on the host thread and the tunnel on the network thread share one pool
// through ref_ptr_ts; every acquire and return must be atomic, and a message must never
// be lent to two holders at once.
TEST(NetworkMessagePoolTest, ConcurrentHoldersNeverShareAMessage)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr_ts<NetworkMessagePool> pool(new NetworkMessagePool(4));
    const int kThreads = 8;
    const int kRounds = 2000;
    std::atomic<int> faults(0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The pool is captured by value, so each thread holds its own counted reference. The fault
        // counter is captured by reference, which is valid because the threads are joined before
        // it goes out of scope.
        threads.emplace_back([pool, t, &faults]() {
            for (int round = 0; round < kRounds; ++round)
            {
                ref_ptr<NetworkOutMessage> msg = pool->AcquireMessage();
                // A non-zero size means that the message was not emptied on its way back or that
                // another holder is writing to it.
                if (msg->GetSize() != 0)
                {
                    ++faults;
                }
                msg->Write(t);
                msg->Write(round);
                const unsigned char* data = msg->GetData();
                const int readT = (data[0] << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
                if (msg->GetSize() != 8 || readT != t)
                {
                    ++faults;
                }
                pool->ReturnMessage(msg);
            }
        });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(faults.load(), 0);

    // The pool grew only by what was lent at once: never more than one per thread.
    const size_t grown = log.Writer().Count(kGrowWarning);
    // At most 8 messages are lent at once and 4 existed, so at most 4 can be added.
    EXPECT_LE(grown, static_cast<size_t>(kThreads - 4));
    std::vector<ref_ptr<NetworkOutMessage>> lent;
    // Taking 4 + grown messages without a new warning shows that none was lost in the concurrent
    // returns.
    for (size_t i = 0; i < 4 + grown; ++i)
    {
        lent.push_back(pool->AcquireMessage());
    }
    EXPECT_EQ(log.Writer().Count(kGrowWarning), grown);
}

} // namespace
