#include "Private/Utils/LFQueue.h"

#include <cstring>

namespace Korvix
{

namespace
{
constexpr uint32_t kSizeFieldBytes = sizeof(uint32_t);
}

LFQueue::LFQueue(unsigned int capacity)
    : m_ring(capacity > 0 ? new unsigned char[capacity] : nullptr), m_startIndex(0), m_endIndex(0),
      m_allocSize(capacity)
{
    KVX_ASSERT(m_startIndex.is_lock_free());
    KVX_ASSERT(m_endIndex.is_lock_free());
}

LFQueue::~LFQueue()
{
}

uint32_t LFQueue::GetSize() const
{
    const uint32_t end = m_endIndex.load(std::memory_order_seq_cst);
    const uint32_t start = m_startIndex.load(std::memory_order_seq_cst);
    return GetSize(start, end);
}

uint32_t LFQueue::GetSize(uint32_t start, uint32_t end) const
{
    // Both positions lie in [0, capacity]: neither form can wrap.
    return start <= end ? end - start : m_allocSize - start + end;
}

uint32_t LFQueue::RingOffset(uint32_t position) const
{
    // Positions never pass the capacity, so this stands in for position % capacity
    // without a division on every copy.
    return position >= m_allocSize ? position - m_allocSize : position;
}

template <typename CopySpan>
uint32_t LFQueue::WalkRing(uint32_t count, uint32_t position, CopySpan copySpan) const
{
    uint32_t done = 0;
    while (done < count)
    {
        const uint32_t remaining = count - done;
        const uint32_t copyStart = RingOffset(position);
        KVX_ASSERT(copyStart < m_allocSize);
        const uint32_t copyEnd = (m_allocSize - copyStart < remaining) ? m_allocSize : copyStart + remaining;
        KVX_ASSERT(copyEnd <= m_allocSize);
        const uint32_t copySize = copyEnd - copyStart;
        KVX_ASSERT(copySize <= remaining);
        copySpan(copyStart, done, copySize);
        done += copySize;
        position = copyEnd;
    }
    return position;
}

uint32_t LFQueue::WriteData(const unsigned char* source, uint32_t count, uint32_t position)
{
    unsigned char* const ring = m_ring.get();
    return WalkRing(count, position, [ring, source](uint32_t ringOffset, uint32_t done, uint32_t size) {
        std::memcpy(ring + ringOffset, source + done, size);
    });
}

uint32_t LFQueue::ReadData(unsigned char* destination, uint32_t count, uint32_t position) const
{
    const unsigned char* const ring = m_ring.get();
    return WalkRing(count, position, [ring, destination](uint32_t ringOffset, uint32_t done, uint32_t size) {
        std::memcpy(destination + done, ring + ringOffset, size);
    });
}

bool LFQueue::TryPush(const void* data, unsigned int size)
{
    if (!KVX_VERIFY(size > 0))
    {
        return false;
    }

    // The producer's own position needs no ordering; the consumer's is acquired so that
    // its reads of the space it freed are done before that space is written again.
    const uint32_t end = m_endIndex.load(std::memory_order_relaxed);
    const uint32_t start = m_startIndex.load(std::memory_order_acquire);
    const uint32_t startingSize = GetSize(start, end);

    // In 64 bits: an entry size near 2^32 must be refused, not wrap into a small number
    // and overwrite entries that are still queued.
    const uint64_t needed = static_cast<uint64_t>(startingSize) + size + kSizeFieldBytes;
    if (needed >= m_allocSize)
    {
        return false;
    }

    const uint32_t entrySize = size;
    uint32_t newEnd = WriteData(reinterpret_cast<const unsigned char*>(&entrySize), kSizeFieldBytes, end);
    newEnd = WriteData(static_cast<const unsigned char*>(data), size, newEnd);

    const uint32_t endSize = GetSize(start, newEnd);
    KVX_ASSERT(endSize > startingSize);
    KVX_ASSERT(endSize - startingSize == size + kSizeFieldBytes);

    // Publishes the entry: the consumer sees it only after this store.
    m_endIndex.store(newEnd, std::memory_order_release);
    return true;
}

bool LFQueue::TryPush(const Buffer& buffer)
{
    return TryPush(buffer.GetData(), buffer.GetSize());
}

bool LFQueue::TryPop(Buffer& buffer)
{
    // The producer's position is acquired so that the entry's bytes are seen whole.
    const uint32_t end = m_endIndex.load(std::memory_order_acquire);
    const uint32_t start = m_startIndex.load(std::memory_order_relaxed);
    if (start == end)
    {
        return false;
    }

    const uint32_t startingSize = GetSize(start, end);
    KVX_ASSERT(startingSize > kSizeFieldBytes);

    uint32_t entrySize = 0;
    uint32_t newStart = ReadData(reinterpret_cast<unsigned char*>(&entrySize), kSizeFieldBytes, start);
    KVX_ASSERT(entrySize <= startingSize - kSizeFieldBytes);

    buffer.Reset(entrySize);
    newStart = ReadData(buffer.GetData(), entrySize, newStart);
    buffer.SetUsedSize(entrySize);

    // Frees the space: the producer may overwrite it only after this store.
    m_startIndex.store(newStart, std::memory_order_release);

    const uint32_t endSize = GetSize(newStart, end);
    KVX_ASSERT(startingSize > endSize);
    KVX_ASSERT(startingSize - endSize == entrySize + kSizeFieldBytes);
    return true;
}

} // namespace Korvix
