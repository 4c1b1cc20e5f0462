/*
 * Stores messages in a byte ring, each behind its length. Push first works out the space needed
 * and has Reserve grow the ring, then writes the length and the bytes through WriteData; Pop reads
 * them back in the same order through ReadData. The copy helpers advance the positions without
 * checking space, so they depend on those earlier checks.
 */
#include "Private/Foundation/MessageRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

namespace
{
const uint32_t kLengthFieldSize = sizeof(uint32_t);
// The largest ring the 32-bit positions can describe.
const uint64_t kMaxAllocSize = 0xFFFFFFFFull;
} // namespace

BufferQueue::BufferQueue(uint32_t initialSize) : m_readPosition(0), m_writePosition(0), m_allocSize(0)
{
    // Push grows the ring by doubling, and 0 doubled stays 0.
    KVX_ASSERT(initialSize >= 1);
    Reserve(initialSize);
}

uint32_t BufferQueue::GetUsedSize() const
{
    if (m_writePosition >= m_readPosition)
    {
        return m_writePosition - m_readPosition;
    }
    // Wrapped: with size 16, read 12 and write 4, 16 + 4 - 12 = 8 bytes are used. A 32-bit
    // overflow in the sum is undone by the subtraction.
    return m_allocSize + m_writePosition - m_readPosition;
}

bool BufferQueue::Push(const void* data, uint32_t length)
{
    if (length == 0)
    {
        return false;
    }

    // The ring must end up strictly larger than what it holds. Worked out in 64 bits:
    // doubling a 32-bit size past 2 GiB would wrap to 0 and never stop.
    const uint64_t needed = static_cast<uint64_t>(GetUsedSize()) + length + kLengthFieldSize;
    if (needed >= kMaxAllocSize)
    {
        KVX_LOG_ERROR("BufferQueue: a message of %u bytes does not fit in the queue", length);
        return false;
    }
    uint64_t newSize = m_allocSize;
    // Equality must grow too: a 16-byte ring with 8 used and a 4-byte message needs 16, and
    // becomes 32. Filled exactly, it could look empty.
    while (newSize <= needed)
    {
        newSize *= 2;
    }
    Reserve(static_cast<uint32_t>(std::min(newSize, kMaxAllocSize)));

    WriteData(&length, kLengthFieldSize);
    WriteData(data, length);
    return true;
}

bool BufferQueue::Push(const Buffer& buffer)
{
    return Push(buffer.GetData(), buffer.GetSize());
}

bool BufferQueue::Pop(Buffer& out)
{
    if (GetUsedSize() == 0)
    {
        out.Clear();
        return false;
    }
    uint32_t length = 0;
    ReadData(&length, kLengthFieldSize);
    out.Resize(length);
    ReadData(out.GetData(), length);
    return true;
}

void BufferQueue::Reserve(uint32_t size)
{
    if (m_allocSize >= size)
    {
        return;
    }

    // Nothing in the queue changes until the copy is done, so a throwing allocation leaves it
    // intact.
    unsigned char* ring = new unsigned char[size];
    const uint32_t used = GetUsedSize();
    if (used > 0)
    {
        if (m_writePosition >= m_readPosition)
        {
            std::memcpy(ring, m_ring.get() + m_readPosition, used);
        }
        else
        {
            const uint32_t tail = m_allocSize - m_readPosition;
            std::memcpy(ring, m_ring.get() + m_readPosition, tail);
            std::memcpy(ring + tail, m_ring.get(), m_writePosition);
        }
    }
    m_ring = ring;
    m_readPosition = 0;
    m_writePosition = used;
    m_allocSize = size;
}

void BufferQueue::ReadData(void* destination, uint32_t length)
{
    unsigned char* out = static_cast<unsigned char*>(destination);
    uint32_t position = m_readPosition;
    while (length > 0)
    {
        // Wrapped before each piece, not after, so a stored position may equal m_allocSize. In a
        // 16-byte ring, 4 bytes from 14 come as 2 at 14 and 2 at 0.
        position %= m_allocSize;
        const uint32_t piece = std::min(length, m_allocSize - position);
        std::memcpy(out, m_ring.get() + position, piece);
        out += piece;
        position += piece;
        length -= piece;
    }
    m_readPosition = position;
}

void BufferQueue::WriteData(const void* source, uint32_t length)
{
    const unsigned char* in = static_cast<const unsigned char*>(source);
    uint32_t position = m_writePosition;
    while (length > 0)
    {
        position %= m_allocSize;
        const uint32_t piece = std::min(length, m_allocSize - position);
        std::memcpy(m_ring.get() + position, in, piece);
        in += piece;
        position += piece;
        length -= piece;
    }
    m_writePosition = position;
}

} // namespace Korvix
