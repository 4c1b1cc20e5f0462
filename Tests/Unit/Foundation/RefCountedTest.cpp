// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Public/RefCounted.h"

using namespace Korvix;

namespace
{

// Counts destructions so a test can see exactly when (and how often) deletion happens.
struct Tracked : AtomicRefCounted
{
    explicit Tracked(std::atomic<int>* deaths, int value = 0) : m_deaths(deaths), m_value(value) {}
    ~Tracked() override { ++*m_deaths; }
    // Belongs to the test and must outlive the object, since the destructor writes through it. It
    // is atomic because the last release may happen on another thread.
    std::atomic<int>* m_deaths;
    int m_value;
};

// Adds nothing to its base; it exists to give the pointer conversions a second type.
struct Derived : Tracked
{
    using Tracked::Tracked;
};

struct PlainTracked : RefCounted
{
    explicit PlainTracked(int* deaths) : m_deaths(deaths) {}
    ~PlainTracked() override { ++*m_deaths; }
    // A plain int is enough here because this object is used by one thread only.
    int* m_deaths;
};

TEST(RefPtrTest, LastReferenceDeletesExactlyOnce)
{
    std::atomic<int> deaths(0);
    Tracked* raw = new Tracked(&deaths);
    // A new object starts at zero and has no owner; the first ref_ptr brings it to 1.
    EXPECT_EQ(0, raw->GetRefCount());
    {
        ref_ptr<Tracked> a(raw);
        EXPECT_EQ(1, raw->GetRefCount());
        {
            ref_ptr<Tracked> b = a;
            EXPECT_EQ(2, raw->GetRefCount());
        }
        // The inner pointer's end took the count from 2 back to 1, which must not delete.
        EXPECT_EQ(0, deaths.load());
    }
    EXPECT_EQ(1, deaths.load());
}

TEST(RefPtrTest, AssigningTheHeldObjectKeepsItAlive)
{
    std::atomic<int> deaths(0);
    ref_ptr<Tracked> a(new Tracked(&deaths));
    Tracked* raw = a.get();
    // The count is 1 here, so an assignment that released the old pointer before adding the new
    // one would reach zero and delete the object it is about to hold.
    a = raw;
    a = a;
    EXPECT_EQ(0, deaths.load());
    EXPECT_EQ(1, raw->GetRefCount());
    a = nullptr;
    EXPECT_EQ(1, deaths.load());
    EXPECT_FALSE(a);
}

TEST(RefPtrTest, EmptyPointersCompareAndTestFalse)
{
    ref_ptr<Tracked> a;
    ref_ptr<Tracked> b;
    EXPECT_FALSE(a);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == static_cast<const Tracked*>(nullptr));
    EXPECT_TRUE(a == nullptr);
}

TEST(RefPtrTest, ComparisonIsIdentityNotValue)
{
    std::atomic<int> deaths(0);
    // Equal values in two objects, so a comparison that looked at the contents would call them
    // equal.
    ref_ptr<Tracked> a(new Tracked(&deaths, 7));
    ref_ptr<Tracked> b(new Tracked(&deaths, 7));
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a == a.get());
    EXPECT_TRUE(a != b.get());
}

TEST(RefPtrTest, BasePointerSharesTheOneCount)
{
    std::atomic<int> deaths(0);
    ref_ptr<Derived> derived(new Derived(&deaths));
    ref_ptr<Tracked> base(derived);
    EXPECT_EQ(derived.get(), base.get());
    EXPECT_EQ(2, base->GetRefCount());
    ref_ptr<const Tracked> constBase = base;
    EXPECT_EQ(3, base->GetRefCount());
    // The pointer of the most derived type goes first and the const base pointer last, so the
    // final release deletes a Derived through its base and must still run the destructor once.
    derived = nullptr;
    base = nullptr;
    EXPECT_EQ(0, deaths.load());
    constBase = nullptr;
    EXPECT_EQ(1, deaths.load());
}

TEST(RefPtrTest, PlainCountDeletesOnLastRelease)
{
    int deaths = 0;
    {
        ref_ptr<PlainTracked> a(new PlainTracked(&deaths));
        ref_ptr<PlainTracked> b(a);
        a = nullptr;
        EXPECT_EQ(0, deaths);
    }
    EXPECT_EQ(1, deaths);
}

TEST(RefPtrTest, ConcurrentAddAndReleaseDeletesOnceAfterLastDrop)
{
    std::atomic<int> deaths(0);
    for (int round = 0; round < 20; ++round)
    {
        ref_ptr<Tracked> shared(new Tracked(&deaths));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
        {
            // The capture copies the pointer on this thread, so each worker's reference is counted
            // before the worker starts.
            threads.emplace_back([copy = shared]() {
                for (int i = 0; i < 2000; ++i)
                {
                    ref_ptr<Tracked> local(copy);
                    ref_ptr<Tracked> other = local;
                }
            });
        }
        // Given up while workers may still be running: from here only their copies keep the object
        // alive, so the last release falls to a worker.
        shared = nullptr;
        for (std::thread& t : threads)
        {
            t.join();
        }
        // One more death per round; a lower number would mean a leak, a higher one a double
        // deletion.
        EXPECT_EQ(round + 1, deaths.load());
    }
}

TEST(RefPtrTest, TryAddRefRefusesAnObjectOnItsWayOut)
{
    std::atomic<int> deaths(0);
    Tracked* raw = new Tracked(&deaths);
    // With a count of zero there is no owner to share with, so the call must refuse and leave the
    // count alone.
    EXPECT_FALSE(raw->TryAddRef());
    ref_ptr<Tracked> held(raw);
    EXPECT_TRUE(raw->TryAddRef());
    EXPECT_EQ(2, raw->GetRefCount());
    // Balances the successful TryAddRef, which no ref_ptr owns; held then makes the last release.
    raw->RemoveRef();
}

// Records the order of Lock, call and Unlock through a ref_ptr_ts.
struct Lockable : AtomicRefCounted
{
    void Lock() { m_trace.push_back('L'); }
    void Unlock() { m_trace.push_back('U'); }
    int Call()
    {
        m_trace.push_back('C');
        return 42;
    }
    std::string m_trace;
};

TEST(RefPtrTsTest, EachMemberCallIsBracketedByOneLockAndUnlock)
{
    ref_ptr_ts<Lockable> p(new Lockable());
    EXPECT_EQ(42, p->Call());
    EXPECT_EQ(42, p->Call());
    // Reading through get() takes no lock, so the trace holds just the two calls, L, C, U each.
    EXPECT_EQ("LCULCU", p.get()->m_trace);
}

TEST(ScopedArrayTest, AssignmentFreesThePreviousArray)
{
    scoped_array<unsigned char> empty;
    EXPECT_FALSE(empty);
    scoped_array<unsigned char> a(new unsigned char[4]);
    a[0] = 9;
    EXPECT_EQ(9, a[0]);
    a = new unsigned char[8]; // the first array is freed here (AddressSanitizer would report a leak otherwise)
    EXPECT_TRUE(a);
}

} // namespace
