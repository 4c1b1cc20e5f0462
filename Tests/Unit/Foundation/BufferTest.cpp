/*
 * Checks Buffer, a byte array whose capacity is kept apart from its count of used bytes, through
 * its public methods. The cases build a buffer with known text, run one operation, then compare
 * the used bytes, the capacity and, where reuse matters, the array's address. Misuse of Append is
 * expected to end the process, so those calls run as death tests. Content and MakeBuffer turn text
 * into buffers and back for most cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Public/Buffer.h"

namespace Korvix
{
namespace
{

const unsigned char* Bytes(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

std::string Content(const Buffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Goes through Append, so text must not be empty and must fit in capacity; otherwise the process
// dies instead of the test failing. The terminating zero is not stored.
Buffer MakeBuffer(const char* text, unsigned int capacity)
{
    Buffer buffer(capacity);
    buffer.Append(Bytes(text), static_cast<unsigned int>(std::strlen(text)));
    return buffer;
}

TEST(BufferTest, ConstructionSetsCapacityOnly)
{
    Buffer sixteen(16);
    EXPECT_EQ(0u, sixteen.GetSize());
    EXPECT_EQ(16u, sixteen.GetAllocSize());
    EXPECT_NE(nullptr, sixteen.GetData());

    Buffer none(0u);
    EXPECT_EQ(0u, none.GetAllocSize());
    EXPECT_EQ(nullptr, none.GetData());

    Buffer filled("abc", 3);
    EXPECT_EQ("abc", Content(filled));
    EXPECT_EQ(3u, filled.GetAllocSize());
}

TEST(BufferTest, AppendFillsUpToCapacity)
{
    Buffer buffer(16);
    buffer.Append(Bytes("0123456789"), 10);
    // 10 + 6 = 16 meets the capacity exactly, so the bound in Append has to be inclusive.
    buffer.Append(Bytes("abcdef"), 6);
    EXPECT_EQ("0123456789abcdef", Content(buffer));
    EXPECT_EQ(16u, buffer.GetAllocSize());
}

using BufferDeathTest = ::testing::Test;

// Each EXPECT_DEATH statement runs in a child process, so the buffers here are unchanged from one
// check to the next. The pattern is a regular expression matched against the child's error output,
// hence the escaped plus signs.
TEST(BufferDeathTest, AppendRefusesMisuse)
{
    const unsigned char byte = 'x';
    Buffer full = MakeBuffer("0123456789abcdef", 16);
    EXPECT_DEATH(full.Append(&byte, 1), "m_usedSize \\+ size <= m_allocSize");

    Buffer empty(0u);
    EXPECT_DEATH(empty.Append(&byte, 1), "m_usedSize \\+ size <= m_allocSize");

    Buffer roomy(16);
    EXPECT_DEATH(roomy.Append(nullptr, 1), "data != NULL");
    EXPECT_DEATH(roomy.Append(&byte, 0), "size > 0");

    // A size near 2^32 would wrap used + size past the check and write far beyond the
    // array; it must fail the check instead.
    Buffer partly = MakeBuffer("ab", 16);
    // In 32 bits 2 + 0xFFFFFFFF wraps to 1, which would pass a plain comparison with 16.
    EXPECT_DEATH(partly.Append(&byte, 0xFFFFFFFFu), "m_usedSize \\+ size <= m_allocSize");
}

TEST(BufferTest, ResetAndResizeReuseALargeEnoughArray)
{
    Buffer buffer = MakeBuffer("abcdef", 8);
    const unsigned char* array = buffer.GetData();

    // Asking for no more than the present capacity keeps the array and only sets the used size to
    // 0.
    buffer.Reset(8);
    EXPECT_EQ(0u, buffer.GetSize());
    EXPECT_EQ(array, buffer.GetData());
    buffer.SetUsedSize(6);
    EXPECT_EQ("abcdef", Content(buffer)); // the bytes stayed

    buffer.Resize(4);
    EXPECT_EQ("abcd", Content(buffer));
    EXPECT_EQ(8u, buffer.GetAllocSize());
    EXPECT_EQ(array, buffer.GetData());

    buffer.Resize(32);
    EXPECT_EQ(32u, buffer.GetSize());
    EXPECT_EQ(32u, buffer.GetAllocSize());
    EXPECT_NE(array, buffer.GetData()); // a new array; the old bytes are not carried over

    // 64 exceeds the 32 available, so the capacity grows; unlike Resize, Reset leaves the used
    // size at 0.
    buffer.Reset(64);
    EXPECT_EQ(0u, buffer.GetSize());
    EXPECT_EQ(64u, buffer.GetAllocSize());
}

TEST(BufferTest, SetReplacesContent)
{
    Buffer buffer = MakeBuffer("abcdef", 16);
    buffer.Set(Bytes("xy"), 2);
    EXPECT_EQ("xy", Content(buffer));
    EXPECT_EQ(16u, buffer.GetAllocSize());

    // A source inside the buffer itself (overlapping) is copied correctly.
    buffer = MakeBuffer("abcdef", 16);
    // Source bytes 2 to 5 move to 0 to 3, so bytes 2 and 3 are both read and written.
    buffer.Set(buffer.GetData() + 2, 4);
    EXPECT_EQ("cdef", Content(buffer));

    // Set accepts null with size 0 as a way to empty the buffer, whereas Append dies on either.
    buffer.Set(nullptr, 0);
    EXPECT_EQ(0u, buffer.GetSize());
}

TEST(BufferTest, CopiesTakeUsedBytesAndCapacity)
{
    Buffer original = MakeBuffer("hello", 64);

    Buffer copy(original);
    EXPECT_EQ("hello", Content(copy));
    EXPECT_EQ(64u, copy.GetAllocSize());
    EXPECT_NE(original.GetData(), copy.GetData());

    Buffer assigned = MakeBuffer("something longer", 128);
    // Assignment takes over the source's capacity too, so the target goes down from 128 to 64.
    assigned = original;
    EXPECT_EQ("hello", Content(assigned));
    EXPECT_EQ(64u, assigned.GetAllocSize());

    const Buffer none(0u);
    assigned = none;
    EXPECT_EQ(0u, assigned.GetSize());
    EXPECT_EQ(0u, assigned.GetAllocSize());
    EXPECT_EQ(nullptr, assigned.GetData());
    Buffer copyOfNone(none);
    EXPECT_EQ(nullptr, copyOfNone.GetData());

    // Copying first replaces the array, so assigning a buffer to itself must not.
    Buffer& self = original;
    original = self;
    EXPECT_EQ("hello", Content(original));
    EXPECT_EQ(64u, original.GetAllocSize());
}

TEST(BufferTest, TrimFrontAndBack)
{
    struct Case
    {
        bool front;
        unsigned int count;
        const char* left;
    };
    // Counts above the six used bytes, such as 100, must empty the buffer; 6 - 100 in unsigned
    // arithmetic would give a huge size.
    const Case cases[] = {
        {true, 0, "abcdef"},
        {true, 2, "cdef"},
        {true, 5, "f"},
        {true, 6, ""},
        {true, 100, ""},
        {false, 2, "abcd"},
        {false, 6, ""},
        {false, 100, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.front ? "front " : "back ") + std::to_string(c.count));
        Buffer buffer = MakeBuffer("abcdef", 8);
        if (c.front)
        {
            buffer.TrimFront(c.count);
        }
        else
        {
            buffer.TrimBack(c.count);
        }
        EXPECT_EQ(c.left, Content(buffer));
        EXPECT_EQ(8u, buffer.GetAllocSize());
    }
}

TEST(BufferTest, EqualsComparesUsedBytesOnly)
{
    const Buffer abc = MakeBuffer("abc", 4);
    EXPECT_TRUE(abc.Equals(MakeBuffer("abc", 100)));
    EXPECT_FALSE(abc.Equals(MakeBuffer("abd", 4)));
    EXPECT_FALSE(abc.Equals(MakeBuffer("ab", 4)));

    Buffer stale = MakeBuffer("abcX", 4);
    stale.TrimBack(1); // the byte beyond the used size must not matter
    EXPECT_TRUE(abc.Equals(stale));

    // One side has no array and the other has 16 unused bytes; both have a used size of 0, so they
    // are equal.
    EXPECT_TRUE(Buffer(0u).Equals(Buffer(16)));
}

} // namespace
} // namespace Korvix
