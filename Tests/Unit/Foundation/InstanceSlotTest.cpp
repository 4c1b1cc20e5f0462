// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Private/Foundation/InstanceSlot.h"
#include "Private/Foundation/TraceSink.h"
#include "Public/Log.h"
#include "Public/Profile.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ScopedTestLogger;

namespace
{

class Thing : public AtomicRefCounted
{
public:
    explicit Thing(InstanceSlot<Thing>* slot = nullptr) : m_slot(slot) {}
    ~Thing() override
    {
        // What a registered object sees of itself between its last release and leaving
        // the slot: the lookup must not hand it out again.
        if (m_slot != nullptr)
        {
            s_seenWhileDying = m_slot->Get().get();
            m_slot->Release(this);
        }
    }

    InstanceSlot<Thing>* m_slot;
    // Written by whichever thread destroys the object.
    static std::atomic<Thing*> s_seenWhileDying;
};
std::atomic<Thing*> Thing::s_seenWhileDying(nullptr);

TEST(InstanceSlotTest, FirstClaimHoldsUntilItsHolderLetsGo)
{
    InstanceSlot<Thing> slot;
    ref_ptr<Thing> first(new Thing());
    ref_ptr<Thing> second(new Thing());
    EXPECT_FALSE(slot.Get());

    EXPECT_TRUE(slot.Claim(first.get()));
    EXPECT_FALSE(slot.Claim(second.get()));
    EXPECT_EQ(first.get(), slot.Get().get());

    EXPECT_FALSE(slot.Release(second.get()));
    EXPECT_EQ(first.get(), slot.Get().get());

    EXPECT_TRUE(slot.Release(first.get()));
    EXPECT_FALSE(slot.Get());
    EXPECT_TRUE(slot.Claim(second.get()));
    EXPECT_EQ(second.get(), slot.Get().get());
    EXPECT_TRUE(slot.Release(second.get()));
}

TEST(InstanceSlotTest, LookupHoldsNoReferenceAndNeverRevivesADyingObject)
{
    InstanceSlot<Thing> slot;
    Thing::s_seenWhileDying = reinterpret_cast<Thing*>(1);
    ref_ptr<Thing> thing(new Thing(&slot));
    ASSERT_TRUE(slot.Claim(thing.get()));
    {
        ref_ptr<Thing> looked = slot.Get();
        EXPECT_EQ(2, thing->GetRefCount());
    }
    EXPECT_EQ(1, thing->GetRefCount());

    thing = nullptr; // the slot's object is destroyed with its owner's last reference
    EXPECT_EQ(nullptr, Thing::s_seenWhileDying.load());
    EXPECT_FALSE(slot.Get());
}

TEST(InstanceSlotTest, LookupsRaceWithClaimsAndReleases)
{
    InstanceSlot<Thing> slot;
    std::atomic<bool> stop(false);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
    {
        readers.emplace_back([&] {
            while (!stop.load())
            {
                ref_ptr<Thing> seen = slot.Get();
                if (seen)
                {
                    EXPECT_GT(seen->GetRefCount(), 0);
                }
            }
        });
    }
    // A reader may hold the last reference to one round's object, which then leaves the
    // slot on the reader's thread, so a later claim may find the slot still taken.
    int claimed = 0;
    for (int round = 0; round < 2000; ++round)
    {
        ref_ptr<Thing> thing(new Thing(&slot));
        if (slot.Claim(thing.get()))
        {
            ++claimed;
        }
    }
    stop = true;
    for (std::thread& reader : readers)
    {
        reader.join();
    }
    EXPECT_GT(claimed, 0);
    EXPECT_FALSE(slot.Get());
}

// Records what reaches the process's trace sink.
class RecordingSink : public TraceSink
{
public:
    void OnLogLine(LogSeverity severity, const std::string& line) override { m_events.push_back("log " + line); }
    void OnBeginRange(const std::string& name) override { m_events.push_back("begin " + name); }
    void OnEndRange() override { m_events.push_back("end"); }
    std::vector<std::string> m_events;
};

TEST(TraceSinkTest, LinesAndRangesReachTheInstalledSinkBeforeTheWriter)
{
    ScopedTestLogger log;
    TraceSink* const before = TraceSink::Installed();
    RecordingSink sink;
    TraceSink::Install(&sink);
    {
        ScopedProfile range("outer");
        KVX_LOG_WARNING("inside");
    }
    TraceSink::Install(nullptr);
    {
        ScopedProfile unseen("after");
        KVX_LOG_INFO("after");
    }
    TraceSink::Install(before);

    ASSERT_EQ(3u, sink.m_events.size());
    EXPECT_EQ("begin outer", sink.m_events[0]);
    EXPECT_NE(std::string::npos, sink.m_events[1].find("inside"));
    EXPECT_EQ("end", sink.m_events[2]);
    // The writer gets the same line, and lines go on without a sink.
    EXPECT_TRUE(log.Writer().Contains("inside"));
    EXPECT_TRUE(log.Writer().Contains("after"));
}

} // namespace
