// ctest: labels=unit
//
// The simulated lossy link on its own, on an injected clock: numbered datagrams go in at
// a fixed spacing and the test records which come out, when, and in what order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Private/Transport/ReliableUdp/LinkSimulator.h"

namespace
{

using RakNet::LinkConditions;
using RakNet::LinkSimulator;
using Clock = LinkSimulator::Clock;
using std::chrono::milliseconds;

// One copy as the test saw it. The sent time is the scheduled arrival at the link, and the
// delivered time is the clock value at which the test took the copy, which can be later than the
// moment it fell due.
struct Delivery
{
    uint32_t number;
    Clock::time_point sent;
    Clock::time_point delivered;
};

// Undoes the memcpy that packs the number into the payload, in host byte order on both sides. The
// vector must hold at least four bytes, because the size is not checked here.
uint32_t NumberOf(const std::vector<unsigned char>& bytes)
{
    uint32_t number = 0;
    std::memcpy(&number, bytes.data(), sizeof(number));
    return number;
}

// Sends `count` datagrams, one every `spacing`, numbered from 0, and takes every copy as
// soon as it is due; then runs the clock on until nothing waits.
std::vector<Delivery> Send(LinkSimulator& link, uint32_t count, milliseconds spacing = milliseconds(1))
{
    // The real clock is read once, as a base. Later times are computed from it, so nothing sleeps
    // and the machine's speed does not affect the waits.
    const Clock::time_point start = Clock::now();
    ENetAddress from;
    from.host = 0x0100007F;
    from.port = 4000;
    std::vector<Delivery> out;
    // Takes everything due at the given time. The payload carries only the number, so the sent
    // time is rebuilt from it: with 3 ms spacing, number 7 was sent at start + 21 ms.
    const auto drain = [&](Clock::time_point now) {
        LinkSimulator::Datagram datagram;
        while (link.TakeDue(now, datagram))
        {
            const uint32_t number = NumberOf(datagram.bytes);
            EXPECT_EQ(from.port, datagram.from.port);
            out.push_back({number, start + spacing * number, now});
        }
    };
    for (uint32_t number = 0; number < count; ++number)
    {
        const Clock::time_point now = start + spacing * number;
        // Copies due by now are taken before the new datagram arrives. In the other order a due
        // copy would still be waiting when Arrive decides whether to hand the new one over in
        // place.
        drain(now);
        unsigned char bytes[sizeof(number)];
        std::memcpy(bytes, &number, sizeof(number));
        // A datagram handed over in place never comes out of TakeDue, so it is recorded here. A
        // queued one is recorded by a later drain, and a dropped one leaves no record.
        if (link.Arrive(bytes, sizeof(bytes), from, now) == LinkSimulator::Arrival::Deliver)
        {
            out.push_back({number, now, now});
        }
    }
    Clock::time_point now = start + spacing * count;
    // A negative wait means nothing is held and ends the loop. The wait is rounded up to whole
    // milliseconds, so each jump reaches the next due time and the drain takes at least one copy.
    for (long long wait = link.MillisecondsUntilDue(now); wait >= 0; wait = link.MillisecondsUntilDue(now))
    {
        now += milliseconds(wait);
        drain(now);
    }
    return out;
}

// Loss, duplicate and reorder are fractions from 0 to 1. The fixed default seed gives a test the
// same draws on each run.
LinkConditions Conditions(double loss, uint32_t delayMs, uint32_t jitterMs, double duplicate, double reorder,
                          uint64_t seed = 7)
{
    LinkConditions conditions;
    conditions.seed = seed;
    conditions.loss = loss;
    conditions.delayMs = delayMs;
    conditions.jitterMs = jitterMs;
    conditions.duplicate = duplicate;
    conditions.reorder = reorder;
    return conditions;
}

// Deliveries that come after one of a higher number.
size_t Overtaken(const std::vector<Delivery>& deliveries)
{
    size_t overtaken = 0;
    uint32_t highest = 0;
    for (size_t i = 0; i < deliveries.size(); ++i)
    {
        // The comparison is strict, so a second copy right behind the first does not count. For 0,
        // 3, 1, 2, 4 the result is 2: both 1 and 2 come after 3.
        if (i > 0 && deliveries[i].number < highest)
        {
            ++overtaken;
        }
        highest = std::max(highest, deliveries[i].number);
    }
    return overtaken;
}

TEST(LinkSimulator, RatesMatchTheConditionsOverManyDatagrams)
{
    // With this many datagrams the sampling noise is far below the tolerances: for a loss of 0.05
    // the standard deviation of the measured rate is about 0.0005, against an allowed 0.004.
    const uint32_t kCount = 200000;
    LinkSimulator link(Conditions(0.05, 0, 0, 0.02, 0.05), 0);
    const std::vector<Delivery> deliveries = Send(link, kCount);

    std::map<uint32_t, int> copies;
    for (const Delivery& delivery : deliveries)
    {
        ++copies[delivery.number];
    }
    // A lost datagram has no entry in the map, so the missing keys are the losses. The duplicate
    // rate is then taken over the datagrams that got through, not over all that were sent.
    size_t lost = kCount - copies.size();
    size_t twice = 0;
    for (const auto& entry : copies)
    {
        ASSERT_LE(entry.second, 2) << "datagram " << entry.first;
        twice += entry.second == 2 ? 1 : 0;
    }
    EXPECT_NEAR(0.05, static_cast<double>(lost) / kCount, 0.004);
    EXPECT_NEAR(0.02, static_cast<double>(twice) / copies.size(), 0.002);
    // A datagram held back 1..10 ms is overtaken by the ones sent 1 ms apart after it.
    EXPECT_NEAR(0.05, static_cast<double>(Overtaken(deliveries)) / deliveries.size(), 0.03);
    // The tolerance above is wide because holding back and being overtaken are not the same: a
    // datagram held for exactly 1 ms is taken by the drain that runs just before its successor
    // arrives, and does not count.
    EXPECT_GT(Overtaken(deliveries), 0u);

    // The counters use two units: arrived, dropped and duplicated count datagrams, while delivered
    // counts copies, including those handed over in place. Hence delivered equals arrived minus
    // dropped plus duplicated.
    const RakNet::LinkStats& stats = link.Stats();
    EXPECT_EQ(kCount, stats.arrived);
    EXPECT_EQ(lost, stats.dropped);
    EXPECT_EQ(twice, stats.duplicated);
    EXPECT_EQ(deliveries.size(), stats.delivered);
    EXPECT_EQ(0u, stats.overflowed);
}

TEST(LinkSimulator, OnlyReorderingAndJitterChangeTheOrder)
{
    struct Case
    {
        const char* name;
        LinkConditions conditions;
        bool reordered;
    };
    // A constant delay shifts all datagrams alike, and loss only leaves gaps, so neither changes
    // the order. In the jitter case, datagram 0 can fall due at 5 ms while datagram 1, sent at 1
    // ms, can fall due at 2 ms.
    const Case cases[] = {
        {"plain delay", Conditions(0, 5, 0, 0, 0), false},
        {"loss", Conditions(0.2, 0, 0, 0, 0), false},
        {"reordering", Conditions(0, 0, 0, 0, 0.2), true},
        {"jitter wider than the spacing", Conditions(0, 1, 4, 0, 0), true},
    };
    for (const Case& c : cases)
    {
        LinkSimulator link(c.conditions, 0);
        const std::vector<Delivery> deliveries = Send(link, 2000);
        EXPECT_EQ(c.reordered, Overtaken(deliveries) > 0) << c.name;
        if (c.conditions.loss == 0)
        {
            // Nothing lost or repeated: every number once.
            std::vector<uint32_t> numbers;
            for (const Delivery& delivery : deliveries)
            {
                numbers.push_back(delivery.number);
            }
            // Sorting removes the effect of reordering. Exactly 2000 entries with entry i equal to
            // i then rules out both a missing and a repeated number.
            std::sort(numbers.begin(), numbers.end());
            ASSERT_EQ(2000u, numbers.size()) << c.name;
            for (uint32_t i = 0; i < numbers.size(); ++i)
            {
                ASSERT_EQ(i, numbers[i]) << c.name;
            }
        }
    }
}

TEST(LinkSimulator, EveryCopyWaitsItsDelayAndNoMoreThanDelayAndJitter)
{
    const uint32_t kDelayMs = 20;
    const uint32_t kJitterMs = 5;
    // Without loss at least 500 copies must come out, and the duplicate rate puts extra copies
    // under the same bounds as the originals.
    LinkSimulator link(Conditions(0, kDelayMs, kJitterMs, 0.3, 0), 0);
    // 3 ms apart: the clock advances in steps that do not line up with the due times.
    const std::vector<Delivery> deliveries = Send(link, 500, milliseconds(3));
    ASSERT_GE(deliveries.size(), 500u);
    std::map<long long, int> seen;
    for (const Delivery& delivery : deliveries)
    {
        // Sent and delivered times both lie a whole number of milliseconds after the same start,
        // so the cast cuts nothing off.
        const long long waited =
            std::chrono::duration_cast<milliseconds>(delivery.delivered - delivery.sent).count();
        EXPECT_GE(waited, kDelayMs) << "datagram " << delivery.number;
        // Taken at the latest at the next step of the clock after it fell due.
        EXPECT_LE(waited, kDelayMs + kJitterMs + 3) << "datagram " << delivery.number;
        ++seen[waited];
    }
    // While datagrams are still being sent, both times fall on multiples of 3 ms, so within the
    // bounds only waits of 21, 24 and 27 can occur. A fourth value must come from the end of Send,
    // where the clock jumps to the due times themselves.
    EXPECT_GT(seen.size(), 3u) << "the jitter spreads the delays";
}

TEST(LinkSimulator, ReportsWhenTheNextCopyFallsDue)
{
    LinkSimulator link(Conditions(0, 30, 0, 0, 0), 0);
    const Clock::time_point start = Clock::now();
    ENetAddress from = {};
    const unsigned char bytes[] = {1, 2, 3};
    // -1 stands for an empty queue and is distinct from 0, which means a copy can be taken now.
    EXPECT_EQ(-1, link.MillisecondsUntilDue(start)) << "nothing waits";
    ASSERT_EQ(LinkSimulator::Arrival::Queued, link.Arrive(bytes, sizeof(bytes), from, start));
    EXPECT_EQ(30, link.MillisecondsUntilDue(start));
    // Rounded up: a wait of the reported time never wakes before the copy is due.
    EXPECT_EQ(1, link.MillisecondsUntilDue(start + milliseconds(29) + std::chrono::microseconds(1)));
    LinkSimulator::Datagram datagram;
    // One microsecond early is still too early, while the call at exactly 30 ms below succeeds:
    // the due time itself counts as due.
    EXPECT_FALSE(link.TakeDue(start + milliseconds(29) + std::chrono::microseconds(999), datagram));
    EXPECT_EQ(0, link.MillisecondsUntilDue(start + milliseconds(30)));
    ASSERT_TRUE(link.TakeDue(start + milliseconds(30), datagram));
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(bytes)), datagram.bytes);
    // Taking a copy removes it, so the link reports an empty queue again.
    EXPECT_EQ(-1, link.MillisecondsUntilDue(start + milliseconds(30)));
}

TEST(LinkSimulator, ADueCopyGoesBeforeADatagramThatArrivesAfterIt)
{
    // In a peer, a copy can fall due before a trigger hands it over, and a datagram can
    // arrive meanwhile: it must not be handed over in place ahead of the due copy.
    LinkSimulator link(Conditions(0, 0, 10, 0, 0), 0);
    ENetAddress from = {};
    const Clock::time_point start = Clock::now();
    std::vector<uint32_t> inPlace;
    const auto arrive = [&](uint32_t number, Clock::time_point now) {
        unsigned char bytes[sizeof(number)];
        std::memcpy(bytes, &number, sizeof(number));
        if (link.Arrive(bytes, sizeof(bytes), from, now) == LinkSimulator::Arrival::Deliver)
        {
            inPlace.push_back(number);
        }
    };
    // All twenty arrive at the same instant with a jitter of up to 10 ms. Some may draw no wait
    // and go in place, so their number is recorded below rather than assumed to be zero.
    for (uint32_t number = 0; number < 20; ++number)
    {
        arrive(number, start);
    }
    const Clock::time_point later = start + milliseconds(10);
    // By now the longest possible jitter has passed. If no copy were held and due here, the rest
    // of the test would prove nothing, so it stops.
    ASSERT_EQ(0, link.MillisecondsUntilDue(later));
    const size_t firstInPlace = inPlace.size();
    for (uint32_t number = 20; number < 60; ++number)
    {
        arrive(number, later);
    }
    EXPECT_EQ(firstInPlace, inPlace.size()) << "handed over in place while a copy was due";
    // Every held copy of the first twenty before any of the later ones.
    LinkSimulator::Datagram datagram;
    size_t taken = 0;
    bool laterSeen = false;
    // Another 10 ms covers the longest jitter of the later arrivals too, so one pass empties the
    // queue and shows its order.
    while (link.TakeDue(later + milliseconds(10), datagram))
    {
        const bool isLater = NumberOf(datagram.bytes) >= 20;
        // Once a number from 20 upward has been seen, a lower one is a failure. Order within each
        // group is not checked, since jitter may change it.
        EXPECT_FALSE(laterSeen && !isLater) << "datagram " << NumberOf(datagram.bytes) << " came late";
        laterSeen = laterSeen || isLater;
        ++taken;
    }
    // Neither loss nor duplication is set, so held and in-place datagrams together must account
    // for all 20 + 40 arrivals.
    EXPECT_EQ(60u, taken + inPlace.size());
}

TEST(LinkSimulator, APlainArrivalIsHandedOverInPlace)
{
    LinkSimulator link(Conditions(0.5, 0, 0, 0, 0), 0);
    ENetAddress from = {};
    const unsigned char bytes[] = {9};
    const Clock::time_point now = Clock::now();
    // At a loss of 0.5, a hundred tries are practically certain to meet both a drop and a
    // delivery, and neither may go through the queue.
    for (int i = 0; i < 100; ++i)
    {
        const LinkSimulator::Arrival arrival = link.Arrive(bytes, sizeof(bytes), from, now);
        EXPECT_NE(LinkSimulator::Arrival::Queued, arrival);
    }
    EXPECT_EQ(-1, link.MillisecondsUntilDue(now)) << "nothing was copied";
}

TEST(LinkSimulator, TheSeedAndStreamFixEveryFate)
{
    const LinkConditions conditions = Conditions(0.1, 2, 3, 0.05, 0.1, 42);
    // Each call builds a new simulator, so its draws start from the beginning. The result holds
    // waits rather than clock times, because each Send starts from its own reading of the clock
    // and absolute times would differ between equal runs.
    const auto fates = [](const LinkConditions& c, uint64_t stream) {
        LinkSimulator link(c, stream);
        std::vector<std::pair<uint32_t, long long>> result;
        for (const Delivery& delivery : Send(link, 3000))
        {
            result.emplace_back(delivery.number,
                                std::chrono::duration_cast<milliseconds>(delivery.delivered - delivery.sent).count());
        }
        return result;
    };
    const auto first = fates(conditions, 0);
    EXPECT_EQ(first, fates(conditions, 0));
    // Changing either the stream or the seed alone must change the result. Over 3000 datagrams two
    // different sequences of draws practically cannot agree by chance.
    EXPECT_NE(first, fates(conditions, 1));
    EXPECT_NE(first, fates(Conditions(0.1, 2, 3, 0.05, 0.1, 43), 0));
}

TEST(LinkSimulator, HoldsAtMostItsLimitAndDropsTheRest)
{
    LinkSimulator link(Conditions(0, 1000, 0, 0, 0), 0);
    ENetAddress from = {};
    const unsigned char bytes[] = {1};
    const Clock::time_point now = Clock::now();
    // Nothing is taken during the loop and each datagram has a full second to wait, so the queue
    // fills to its limit and the last ten arrivals find no room.
    for (size_t i = 0; i < LinkSimulator::kMaxHeld + 10; ++i)
    {
        link.Arrive(bytes, sizeof(bytes), from, now);
    }
    EXPECT_EQ(10u, link.Stats().overflowed);
    size_t taken = 0;
    LinkSimulator::Datagram datagram;
    while (link.TakeDue(now + milliseconds(1000), datagram))
    {
        ++taken;
    }
    EXPECT_EQ(LinkSimulator::kMaxHeld, taken);
}

TEST(LinkSimulator, ConditionsAreReadFromText)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* readBack; // ToString of what was read, or a fragment of the error
    };
    // Numbers are written with up to 17 significant digits, enough to restore a double exactly, so
    // 0.05 reads back with a trailing 3. The rows also fix the limits: the largest 64-bit seed and
    // a delay of 60000 are accepted, 60001 is not.
    const Case cases[] = {
        {"seed=7,loss=0.05,delay=2,jitter=2,duplicate=0.01,reorder=0.05", true,
         "seed=7,loss=0.050000000000000003,delay=2,jitter=2,duplicate=0.01,reorder=0.050000000000000003"},
        {" reorder = 0.5 , seed=18446744073709551615 ", true,
         "seed=18446744073709551615,loss=0,delay=0,jitter=0,duplicate=0,reorder=0.5"},
        {"", true, "seed=0,loss=0,delay=0,jitter=0,duplicate=0,reorder=0"},
        {"loss=1,,delay=60000", true, "seed=0,loss=1,delay=60000,jitter=0,duplicate=0,reorder=0"},
        {"loss=1.5", false, "bad value '1.5' for loss"},
        {"loss=-0.1", false, "for loss"},
        {"loss=5%", false, "for loss"},
        {"delay=60001", false, "for delay"},
        {"jitter=-1", false, "for jitter"},
        {"seed=x", false, "for seed"},
        {"seed", false, "for seed"},
        {"drop=0.1", false, "unknown setting 'drop'"},
    };
    for (const Case& c : cases)
    {
        // The target starts with values that differ from the defaults. On success, settings the
        // text does not name must read back as 0, not as these leftovers. On failure, a partly
        // applied text would show as a difference from the saved copy.
        LinkConditions read = Conditions(0.3, 9, 9, 0.3, 0.3, 99);
        const LinkConditions before = read;
        std::string error;
        ASSERT_EQ(c.ok, LinkConditions::Parse(c.text, read, error)) << c.text << ": " << error;
        if (c.ok)
        {
            EXPECT_EQ(c.readBack, read.ToString()) << c.text;
            LinkConditions again;
            ASSERT_TRUE(LinkConditions::Parse(read.ToString(), again, error));
            EXPECT_EQ(read.ToString(), again.ToString()) << "read back as written";
        }
        else
        {
            EXPECT_NE(std::string::npos, error.find(c.readBack)) << c.text << ": " << error;
            EXPECT_EQ(before.ToString(), read.ToString()) << "left as it was: " << c.text;
        }
    }
}

TEST(LinkSimulator, PeersStartedUnderTheProcessSettingDrawFromNumberedStreams)
{
    const LinkConditions conditions = Conditions(0.2, 1, 1, 0.1, 0.1, 5);
    // This setting is static and outlives the test, so the test has to replace it before it ends
    // or later peers in the same process would get a lossy link.
    LinkSimulator::SetProcessConditions(&conditions);
    LinkConditions current;
    ASSERT_TRUE(LinkSimulator::ProcessConditions(current));
    EXPECT_EQ(conditions.ToString(), current.ToString());
    // The order of these two calls matters: the first peer must get stream 0 and the second stream
    // 1, as the comparison with the explicitly built links shows.
    std::unique_ptr<LinkSimulator> first = LinkSimulator::ForNewPeer();
    std::unique_ptr<LinkSimulator> second = LinkSimulator::ForNewPeer();
    ASSERT_TRUE(first && second);
    LinkSimulator stream0(conditions, 0);
    LinkSimulator stream1(conditions, 1);
    const auto numbers = [](const std::vector<Delivery>& deliveries) {
        std::vector<uint32_t> result;
        for (const Delivery& delivery : deliveries)
        {
            result.push_back(delivery.number);
        }
        return result;
    };
    // The sequence of numbers reflects losses, repeats and order together, so equal sequences show
    // that the peer draws from the expected stream.
    EXPECT_EQ(numbers(Send(stream0, 500)), numbers(Send(*first, 500)));
    EXPECT_EQ(numbers(Send(stream1, 500)), numbers(Send(*second, 500)));

    // A plain link is no simulator at all.
    const LinkConditions plain;
    // Conditions left at their defaults switch the setting off: ForNewPeer then returns a null
    // pointer, which a caller has to check before use, and ProcessConditions returns false.
    LinkSimulator::SetProcessConditions(&plain);
    EXPECT_FALSE(LinkSimulator::ForNewPeer());
    EXPECT_FALSE(LinkSimulator::ProcessConditions(current));
    LinkSimulator::SetProcessConditions(nullptr);
}

} // namespace
