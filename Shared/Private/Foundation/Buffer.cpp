/*
 * Keeps bytes in one owned array with two sizes: how much is allocated and how much is in use.
 * Reset makes room and empties the buffer, after which Set copies bytes in and Resize claims them.
 * Append does not grow the array, so the room must be there beforehand, for example from the
 * capacity constructor or Reset. Trimming leaves the allocation alone.
 */
#include "Public/Buffer.h"

#include <cstring>

#include "Public/Assert.h"

namespace Korvix
{

Buffer::Buffer(unsigned int capacity)
    : m_usedSize(0)
    , m_allocSize(0)
{
    Reset(capacity);
}

Buffer::Buffer(const void* data, unsigned int size)
    : m_usedSize(0)
    , m_allocSize(0)
{
    Set(static_cast<const unsigned char*>(data), size);
}

Buffer::Buffer(const Buffer& other)
    : m_usedSize(0)
    , m_allocSize(0)
{
    CopyFrom(other);
}

Buffer& Buffer::operator=(const Buffer& other)
{
    CopyFrom(other);
    return *this;
}

Buffer::~Buffer() = default;

// Never shrinks: Reset(10) on a buffer of 100 allocated bytes keeps all 100. Growth replaces the
// array without carrying the old bytes over.
void Buffer::Reset(unsigned int size)
{
    if (m_allocSize < size)
    {
        m_buffer = new unsigned char[size];
        m_allocSize = size;
    }
    m_usedSize = 0;
}

void Buffer::Set(const unsigned char* data, unsigned int size)
{
    Reset(size);
    if (size > 0)
    {
        // memmove: the source may be this buffer's own bytes.
        std::memmove(m_buffer.get(), data, size);
    }
    m_usedSize = size;
}

// Takes over the source's full capacity, not just its used size: a copy of a buffer with 20 of 100
// bytes used still has room to append 80.
void Buffer::CopyFrom(const Buffer& other)
{
    if (&other == this)
    {
        // Replacing the array first would free the very bytes that are to be copied.
        return;
    }
    if (other.m_allocSize != 0)
    {
        m_buffer = new unsigned char[other.m_allocSize];
        if (other.m_usedSize > 0)
        {
            std::memcpy(m_buffer.get(), other.m_buffer.get(), other.m_usedSize);
        }
        m_usedSize = other.m_usedSize;
        m_allocSize = other.m_allocSize;
    }
    else
    {
        m_buffer = nullptr;
        m_usedSize = 0;
        m_allocSize = 0;
    }
}

// With 90 of 100 bytes used, a size of 10 passes and 11 asserts. Testing the used size first keeps
// the subtraction from wrapping below zero.
void Buffer::Append(const unsigned char* data, unsigned int size)
{
    KVX_ASSERT(data != NULL);
    KVX_ASSERT(size > 0);
    // Written without the sum, which a huge size would wrap past the check; the
    // message keeps the plain form of the condition.
    if (m_usedSize > m_allocSize || size > m_allocSize - m_usedSize)
    {
        DoAssert("m_usedSize + size <= m_allocSize", __FILE__, __LINE__);
    }
    KVX_ASSERT(m_buffer != NULL);
    std::memcpy(m_buffer.get() + m_usedSize, data, size);
    m_usedSize += size;
}

// The caller must write the contents: after growth the bytes are uninitialised, otherwise they are
// whatever the array held before.
void Buffer::Resize(unsigned int size)
{
    Reset(size);
    m_usedSize = size;
}

void Buffer::TrimFront(unsigned int count)
{
    if (count < m_usedSize)
    {
        // The ranges may overlap, hence memmove: trimming 3 of 10 bytes moves the last 7 down by
        // 3.
        std::memmove(m_buffer.get(), m_buffer.get() + count, m_usedSize - count);
        m_usedSize -= count;
    }
    else
    {
        m_usedSize = 0;
    }
}

void Buffer::TrimBack(unsigned int count)
{
    if (count < m_usedSize)
    {
        m_usedSize -= count;
    }
    else
    {
        m_usedSize = 0;
    }
}

bool Buffer::Equals(const Buffer& other) const
{
    if (m_usedSize != other.m_usedSize)
    {
        return false;
    }
    // Capacity plays no part in equality. Two empty buffers are equal without a memcmp, since
    // either may have no array.
    return m_usedSize == 0 || std::memcmp(m_buffer.get(), other.m_buffer.get(), m_usedSize) == 0;
}

} // namespace Korvix
