// ctest: labels=unit
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "Private/Foundation/MessageRingBuffer.h"

namespace Korvix
{
namespace
{

// Fills the text with consecutive characters, so Message(3, 'a') is "abc" and a lost, shifted or
// swapped byte changes the result.
std::string Message(size_t length, char first)
{
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i)
    {
        text[i] = static_cast<char>(first + i);
    }
    return text;
}

bool PushText(BufferQueue& queue, const std::string& text)
{
    return queue.Push(text.data(), static_cast<uint32_t>(text.size()));
}

// A failed pop is recorded as a test failure, but the function still returns whatever the buffer
// then holds.
std::string PopText(BufferQueue& queue)
{
    Buffer out;
    EXPECT_TRUE(queue.Pop(out));
    return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetSize());
}

TEST(BufferQueueTest, GrowsByDoublingUntilTheMessageFits)
{
    struct Case
    {
        uint32_t initialSize;
        uint32_t length;
        uint32_t expectedAlloc;
    };
    // Each message takes four bytes for its length, and the ring must stay larger than what it
    // holds. For the last case 104 bytes are needed: 3 doubles through 6, 12, 24, 48 and 96 to
    // 192.
    const Case cases[] = {
        {8, 10, 16},  // 8 <= 14, 16 > 14
        {16, 11, 16}, // used 15 = alloc - 1: no growth
        {16, 12, 32}, // one byte more doubles
        {1, 1, 8},    // 1, 2, 4 are all <= 5
        {3, 100, 192},
    };
    for (const Case& c : cases)
    {
        BufferQueue queue(c.initialSize);
        const std::string text = Message(c.length, 'a');
        ASSERT_TRUE(PushText(queue, text));
        EXPECT_EQ(c.expectedAlloc, queue.GetAllocSize()) << c.initialSize << "/" << c.length;
        EXPECT_EQ(c.length + 4, queue.GetUsedSize());
        EXPECT_EQ(text, PopText(queue));
        EXPECT_EQ(0u, queue.GetUsedSize());
    }
}

TEST(BufferQueueTest, LengthFieldWrappingAcrossTheEndPopsBack)
{
    BufferQueue queue(16);
    ASSERT_TRUE(PushText(queue, Message(10, 'a'))); // write position 14
    EXPECT_EQ(Message(10, 'a'), PopText(queue));    // read position 14
    ASSERT_TRUE(PushText(queue, "xyz"));            // length in 14, 15, 0, 1
    // The 3 + 4 = 7 bytes fit without growth, so the length really is split across the end, with
    // the text following in 2 to 4.
    EXPECT_EQ(16u, queue.GetAllocSize());
    EXPECT_EQ(7u, queue.GetUsedSize());
    EXPECT_EQ("xyz", PopText(queue));
    EXPECT_EQ(0u, queue.GetUsedSize());
}

TEST(BufferQueueTest, GrowingAWrappedRingKeepsArrivalOrder)
{
    BufferQueue queue(16);
    ASSERT_TRUE(PushText(queue, Message(10, 'a')));
    PopText(queue);
    ASSERT_TRUE(PushText(queue, "xyz")); // wraps: 14..15 and 0..4
    // Ten more bytes on top of 7 make 17, so the ring doubles while the first message is split
    // across its end. A straight copy of the old storage would put the two halves of its length in
    // the wrong places.
    ASSERT_TRUE(PushText(queue, "012345"));
    EXPECT_EQ(32u, queue.GetAllocSize());
    EXPECT_EQ(17u, queue.GetUsedSize());
    EXPECT_EQ("xyz", PopText(queue));
    EXPECT_EQ("012345", PopText(queue));
    EXPECT_EQ(0u, queue.GetUsedSize());
}

TEST(BufferQueueTest, RefusedPushesChangeNothing)
{
    BufferQueue queue(8);
    ASSERT_TRUE(PushText(queue, "ab"));
    // A message without bytes is refused by both overloads, so a popped message has at least one
    // byte.
    EXPECT_FALSE(queue.Push("x", 0));
    EXPECT_FALSE(queue.Push(Buffer()));
    EXPECT_EQ(6u, queue.GetUsedSize());
    EXPECT_EQ(8u, queue.GetAllocSize());
    EXPECT_EQ("ab", PopText(queue));

    // A pop from an empty queue reports it instead of reading a stale length.
    Buffer out(4);
    // Gives the buffer a size other than zero, to show that a failed pop resets it.
    out.SetUsedSize(3);
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_EQ(0u, out.GetSize());
}

TEST(BufferQueueTest, BufferPushAndPopReuseTheOutputBuffer)
{
    // The first message needs 5 + 4 = 9 bytes, so this ring grows from 4 through 8 to 16.
    BufferQueue queue(4);
    Buffer in(reinterpret_cast<const unsigned char*>("hello"), 5);
    ASSERT_TRUE(queue.Push(in));
    ASSERT_TRUE(PushText(queue, "a"));
    Buffer out(64);
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_TRUE(out.Equals(in));
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(1u, out.GetSize());
    // A short message lowers the used size only; the 64 bytes stay allocated for the next pop.
    EXPECT_EQ(64u, out.GetAllocSize());
    EXPECT_EQ('a', out.GetData()[0]);
}

// Interleaved pushes and pops of every size against a plain queue: positions wrap at
// every offset, lengths split at every point, and the ring grows from wrapped states.
TEST(BufferQueueTest, MatchesAPlainQueueUnderRandomTraffic)
{
    // The fixed seed repeats the same traffic on each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(1234);
    BufferQueue queue(1);
    std::deque<std::string> model;
    uint32_t modelUsed = 0;
    for (int step = 0; step < 20000; ++step)
    {
        // An empty model always pushes, so a pop never meets an empty queue. At 55 pushes in 100
        // the backlog tends to grow, which drives the ring through its sizes.
        if (model.empty() || random() % 100 < 55)
        {
            const std::string text = Message(1 + random() % 40, static_cast<char>('!' + step % 60));
            ASSERT_TRUE(PushText(queue, text));
            model.push_back(text);
            modelUsed += static_cast<uint32_t>(text.size()) + 4;
        }
        else
        {
            ASSERT_EQ(model.front(), PopText(queue)) << step;
            // Must come before pop_front, which destroys the string whose size is read here.
            modelUsed -= static_cast<uint32_t>(model.front().size()) + 4;
            model.pop_front();
        }
        ASSERT_EQ(modelUsed, queue.GetUsedSize()) << step;
        // The used size stays strictly below the allocation; 15 of 16 is the fullest a ring of 16
        // gets.
        ASSERT_LT(queue.GetUsedSize(), queue.GetAllocSize());
    }
    // Drains the backlog, so that messages still queued after the last step are compared as well.
    while (!model.empty())
    {
        ASSERT_EQ(model.front(), PopText(queue));
        model.pop_front();
    }
    EXPECT_EQ(0u, queue.GetUsedSize());
}

} // namespace
} // namespace Korvix
