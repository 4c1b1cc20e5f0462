// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "Private/Utils/LFQueue.h"
#include "Public/Buffer.h"
#include "Public/RefCounted.h"

namespace Korvix
{
namespace
{

// Steps by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, a value returns only
// after 256 bytes, which makes shifted or swapped bytes show up in a comparison.
std::vector<unsigned char> Pattern(unsigned int size, unsigned char seed)
{
    std::vector<unsigned char> bytes(size);
    for (unsigned int i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return bytes;
}

std::vector<unsigned char> Contents(const Buffer& buffer)
{
    return std::vector<unsigned char>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// Each entry costs a four-byte size field, and one ring byte has to stay free. With capacity 16, a
// payload of 12 needs all 16 bytes and is refused, while 11 needs 15 and fits. Capacity 6 is the
// smallest that holds a payload, of one byte.
TEST(LFQueueTest, LargestEntryIsCapacityMinusFive)
{
    for (unsigned int capacity : {6u, 16u, 1024u})
    {
        SCOPED_TRACE(capacity);
        LFQueue queue(capacity);
        const std::vector<unsigned char> tooBig = Pattern(capacity - 4, 1);
        EXPECT_FALSE(queue.TryPush(tooBig.data(), capacity - 4));
        EXPECT_EQ(queue.GetSize(), 0u);

        const std::vector<unsigned char> largest = Pattern(capacity - 5, 2);
        ASSERT_TRUE(queue.TryPush(largest.data(), capacity - 5));
        EXPECT_EQ(queue.GetSize(), capacity - 1);
        // Only the byte that must stay free is left, and even a one-byte payload needs five.
        EXPECT_FALSE(queue.TryPush(largest.data(), 1));

        Buffer out;
        ASSERT_TRUE(queue.TryPop(out));
        EXPECT_EQ(Contents(out), largest);
        EXPECT_FALSE(queue.TryPop(out));
        EXPECT_EQ(Contents(out), largest); // a failed pop leaves the buffer alone
    }
}

TEST(LFQueueTest, EntrySizesNearTheLimitOfThirtyTwoBitsAreRefused)
{
    // With 10 bytes queued, 32-bit arithmetic would turn these sizes plus the size
    // field into small numbers and overwrite the ring far past its end.
    LFQueue queue(64);
    const std::vector<unsigned char> queued = Pattern(6, 3);
    ASSERT_TRUE(queue.TryPush(queued.data(), 6));
    const unsigned char byte = 0;
    const unsigned int max = std::numeric_limits<unsigned int>::max();
    // Adding the size field's 4 turns max into 3 and max - 3 into 0. max - 4 and max - 13 survive
    // that step, but with the 10 queued bytes they wrap to 9 and 0. max - 64 does not wrap at all
    // and is simply too large.
    for (unsigned int size : {max, max - 3, max - 4, max - 13, max - 64})
    {
        SCOPED_TRACE(size);
        EXPECT_FALSE(queue.TryPush(&byte, size));
        // The count is still 6 + 4, so the refused push reserved nothing; the pop below shows that
        // the queued bytes are intact as well.
        EXPECT_EQ(queue.GetSize(), 10u);
    }
    Buffer out;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(Contents(out), queued);
}

// Where the entry under test begins relative to the end of a 32-byte ring.
struct WrapCase
{
    const char* name;
    // Must be at least 1, since the filler that sets it up can be no larger than capacity minus 5,
    // and small enough to leave the filler a payload.
    unsigned int bytesBeforeEnd; // ring bytes between the entry's start and the end
    unsigned int payloadSize;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WrapCase& c, std::ostream* os)
{
    *os << c.name;
}

class LFQueueWrapTest : public ::testing::TestWithParam<WrapCase>
{
};

TEST_P(LFQueueWrapTest, EntrySplitByTheEndOfTheRingPopsIntact)
{
    const WrapCase& c = GetParam();
    const unsigned int kCapacity = 32;
    LFQueue queue(kCapacity);
    Buffer out;

    // A filler entry moves both positions to the wanted distance from the end.
    const unsigned int fillerSize = kCapacity - c.bytesBeforeEnd - 4;
    const std::vector<unsigned char> filler = Pattern(fillerSize, 9);
    ASSERT_TRUE(queue.TryPush(filler.data(), fillerSize));
    // Popping the filler empties the ring, so the entry under test has the full capacity available
    // and differs between cases only in where it starts.
    ASSERT_TRUE(queue.TryPop(out));

    const std::vector<unsigned char> entry = Pattern(c.payloadSize, 40);
    ASSERT_TRUE(queue.TryPush(entry.data(), c.payloadSize));
    EXPECT_EQ(queue.GetSize(), c.payloadSize + 4);
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(Contents(out), entry);
    EXPECT_EQ(queue.GetSize(), 0u);
    EXPECT_FALSE(queue.TryPop(out));

    // The ring keeps working from wherever this left the positions.
    for (unsigned int round = 0; round < 5; ++round)
    {
        // Each round takes 17 bytes of the 32-byte ring, so five rounds cover 85 bytes, pass the
        // end more than twice and start at a different offset each time.
        const std::vector<unsigned char> next = Pattern(13, static_cast<unsigned char>(round));
        ASSERT_TRUE(queue.TryPush(next.data(), 13));
        ASSERT_TRUE(queue.TryPop(out));
        EXPECT_EQ(Contents(out), next);
    }
}

// The distance picks the split: 9 leaves room for the size field and five payload bytes, with the
// other five at the start of the ring, and 14 is exactly 4 + 10. The lambda's result becomes part
// of the test name, so the names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LFQueueWrapTest,
                         ::testing::Values(WrapCase{"SizeFieldSplitAfterOneByte", 1, 10},
                                           WrapCase{"SizeFieldSplitAfterTwoBytes", 2, 10},
                                           WrapCase{"SizeFieldSplitAfterThreeBytes", 3, 10},
                                           WrapCase{"PayloadSplit", 9, 10},
                                           WrapCase{"PayloadStartsAtRingByteZero", 4, 10},
                                           WrapCase{"EntryEndsExactlyAtTheEnd", 14, 10}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// Adds one to a counter owned by the test when destroyed. The counter is atomic because the last
// release can happen on either thread, and it must outlive the objects.
class Counted : public AtomicRefCounted
{
public:
    explicit Counted(int value, std::atomic<int>* destroyed = nullptr) : m_value(value), m_destroyed(destroyed) {}
    ~Counted() override
    {
        if (m_destroyed != nullptr)
        {
            m_destroyed->fetch_add(1);
        }
    }
    int m_value;

private:
    std::atomic<int>* m_destroyed;
};

// On a 64-bit build an item is an eight-byte pointer behind a four-byte size field. 85 × 12 = 1020
// bytes fit in 1024, and the 4 left cannot take another item. The count of 86 is one reference per
// queued item plus the local one.
TEST(TypedLFQueueTest, KiloByteRingHoldsEightyFiveItems)
{
    TypedLFQueue<ref_ptr<Counted>> queue(1024);
    ref_ptr<Counted> item(new Counted(1));
    for (int i = 0; i < 85; ++i)
    {
        ASSERT_TRUE(queue.TryPush(item)) << i;
    }
    EXPECT_EQ(queue.GetSize(), 1020u);
    EXPECT_FALSE(queue.TryPush(item));
    // The refused push took no reference with it.
    EXPECT_EQ(item->GetRefCount(), 86);

    ref_ptr<Counted> out;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, item);
    // The pop gave back 12 bytes, just enough for one more item.
    EXPECT_TRUE(queue.TryPush(item));
}

TEST(TypedLFQueueTest, ReferencesMoveWithTheItemsAndTheDestructorReleasesTheRest)
{
    std::atomic<int> destroyed(0);
    // Declared outside the block so that it outlives the queue and shows that a popped item no
    // longer depends on it.
    ref_ptr<Counted> popped;
    {
        TypedLFQueue<ref_ptr<Counted>> queue(256);
        for (int i = 0; i < 5; ++i)
        {
            ASSERT_TRUE(queue.TryPush(ref_ptr<Counted>(new Counted(i, &destroyed))));
        }
        EXPECT_EQ(destroyed.load(), 0); // the ring's bytes hold the only references

        ASSERT_TRUE(queue.TryPop(popped));
        EXPECT_EQ(popped->m_value, 0);
        // The ring's reference went over to popped; a copy left behind would make the count 2.
        EXPECT_EQ(popped->GetRefCount(), 1);

        ref_ptr<Counted> untouched(new Counted(99));
        TypedLFQueue<ref_ptr<Counted>> empty(64);
        EXPECT_FALSE(empty.TryPop(untouched));
        EXPECT_EQ(untouched->m_value, 99);
    }
    // Five objects were queued and one popped, so the queue's destructor has to release exactly
    // four.
    EXPECT_EQ(destroyed.load(), 4);
    EXPECT_EQ(popped->GetRefCount(), 1);
}

// Variable-length entries carrying a sequence number and a checksum, pushed and popped at
// full speed on two threads through a small ring, so that entries wrap again and again.
TEST(LFQueueStressTest, TwoThreadsDeliverEveryEntryOnceInOrderUnchanged)
{
    const uint32_t kEntries = 100000;
    // Used as a modulus, so payloads run from 0 to 250 bytes. The largest entry takes 8 + 250
    // bytes plus the size field, 262 in all, well below the ring's 1031.
    const unsigned int kMaxPayload = 251;
    LFQueue queue(1031); // a prime, so entries meet the ring's end at every offset
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);

    std::atomic<bool> timedOut(false);
    std::thread producer([&] {
        std::vector<unsigned char> entry;
        for (uint32_t sequence = 0; sequence < kEntries && !timedOut.load(); ++sequence)
        {
            // [sequence][checksum][payload]; the payload length varies with the sequence.
            const unsigned int payload = (sequence * 37u) % kMaxPayload;
            entry.resize(8 + payload);
            // Starting from the sequence number lets the checksum cover entries without payload
            // too, such as sequence 0.
            uint32_t checksum = sequence;
            for (unsigned int i = 0; i < payload; ++i)
            {
                entry[8 + i] = static_cast<unsigned char>(sequence * 13u + i);
                checksum = checksum * 31u + entry[8 + i];
            }
            std::memcpy(&entry[0], &sequence, 4);
            std::memcpy(&entry[4], &checksum, 4);
            // A full ring is normal here: the producer retries until the consumer makes room. Past
            // the deadline it sets the shared flag, which also ends the consumer's loop, so a
            // stuck queue fails the test instead of hanging it.
            while (!queue.TryPush(entry.data(), static_cast<unsigned int>(entry.size())))
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    timedOut.store(true);
                    return;
                }
                std::this_thread::yield();
            }
        }
    });

    uint32_t received = 0;
    uint32_t bad = 0;
    Buffer out;
    while (received < kEntries && !timedOut.load())
    {
        if (!queue.TryPop(out))
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                timedOut.store(true);
            }
            std::this_thread::yield();
            continue;
        }
        uint32_t sequence = 0;
        uint32_t checksum = 0;
        // The header must not be read from a shorter entry. It still counts as received, so that
        // the loop can reach its end.
        if (out.GetSize() < 8)
        {
            ++bad;
            ++received;
            continue;
        }
        std::memcpy(&sequence, out.GetData(), 4);
        std::memcpy(&checksum, out.GetData() + 4, 4);
        uint32_t expected = sequence;
        for (unsigned int i = 8; i < out.GetSize(); ++i)
        {
            expected = expected * 31u + out.GetData()[i];
        }
        // Comparing the sequence with the number received so far catches lost, repeated and
        // reordered entries at once. The length is worked out again from the sequence: 7 gives 259
        // % 251 = 8 payload bytes, so 16 in all.
        if (sequence != received || checksum != expected || out.GetSize() != 8 + (sequence * 37u) % kMaxPayload)
        {
            ++bad;
        }
        ++received;
    }
    producer.join();

    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(received, kEntries);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(queue.GetSize(), 0u);
}

// Counted objects handed across threads: every object arrives once, in order, and is
// destroyed exactly once by the consumer's release.
TEST(LFQueueStressTest, TypedItemsCrossThreadsWithTheirReferences)
{
    const int kItems = 50000;
    std::atomic<int> destroyed(0);
    TypedLFQueue<ref_ptr<Counted>> queue(1024);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::atomic<bool> timedOut(false);

    std::thread producer([&] {
        for (int i = 0; i < kItems && !timedOut.load(); ++i)
        {
            // This local reference lasts until the iteration ends, possibly after the consumer has
            // dropped its own, so either thread may destroy the object.
            ref_ptr<Counted> item(new Counted(i, &destroyed));
            while (!queue.TryPush(item))
            {
                if (std::chrono::steady_clock::now() > deadline)
                {
                    timedOut.store(true);
                    return;
                }
                std::this_thread::yield();
            }
        }
    });

    int received = 0;
    int outOfOrder = 0;
    ref_ptr<Counted> item;
    while (received < kItems && !timedOut.load())
    {
        if (!queue.TryPop(item))
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                timedOut.store(true);
            }
            std::this_thread::yield();
            continue;
        }
        if (item->m_value != received)
        {
            ++outOfOrder;
        }
        ++received;
        // Releases the object now instead of at the next pop; otherwise the last one would still
        // be held when the destroyed count is checked.
        item = nullptr;
    }
    // Joining comes before the checks because the producer may still hold the last reference to an
    // object, and because its lambda refers to locals of this test.
    producer.join();

    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(received, kItems);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(destroyed.load(), kItems);
}

} // namespace
} // namespace Korvix
