#pragma once

// A bounded first-in first-out queue of variable-length byte entries for exactly two
// threads: one producer that pushes and one consumer that pops. The two meet only through
// two atomic positions in a fixed byte ring; there is no lock and no allocation on push.
//
// Ring format: each entry is a 4-byte size (host byte order) followed by that many bytes;
// entries follow one another without gaps and may be split by the end of the ring.
// Positions run from 0 to the capacity inclusive and address byte (position % capacity).
// The ring never holds more than capacity - 1 used bytes, so a full ring never looks
// empty.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "Public/Assert.h"
#include "Public/Buffer.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class LFQueue
{
public:
    explicit LFQueue(unsigned int capacity);
    virtual ~LFQueue();
    LFQueue(const LFQueue&) = delete;
    LFQueue& operator=(const LFQueue&) = delete;

    // Producer only. Appends one entry of `size` bytes (size > 0). False, with nothing
    // written, when the entry and its size field do not fit in the free space; an entry
    // whose size + 4 is not below the capacity never fits.
    bool TryPush(const void* data, unsigned int size);
    bool TryPush(const Buffer& buffer);

    // Consumer only. Moves the oldest entry into `buffer` (grown when too small); false
    // when the queue is empty.
    bool TryPop(Buffer& buffer);

    // Used bytes, size fields included; a snapshot that may be stale at once.
    uint32_t GetSize() const;
    uint32_t GetAllocatedSize() const { return m_allocSize; }

private:
    uint32_t GetSize(uint32_t start, uint32_t end) const;
    uint32_t RingOffset(uint32_t position) const;
    // Splits `count` bytes from `position` into the spans that the end of the ring leaves
    // whole, calls copySpan(ring offset, bytes already done, span size) for each, and
    // returns the position after the last byte.
    template <typename CopySpan>
    uint32_t WalkRing(uint32_t count, uint32_t position, CopySpan copySpan) const;
    uint32_t WriteData(const unsigned char* source, uint32_t count, uint32_t position);
    uint32_t ReadData(unsigned char* destination, uint32_t count, uint32_t position) const;

    scoped_array<unsigned char> m_ring;
    std::atomic<uint32_t> m_startIndex; // written by the consumer only
    std::atomic<uint32_t> m_endIndex;   // written by the producer only
    const uint32_t m_allocSize;
};

// Carries objects (ref_ptr in every use) through an LFQueue by their bytes. While an
// item's bytes are in the ring they hold one reference: a push hands the producer's copy
// to the ring, a pop hands it on to the consumer, and the destructor releases what is
// left. T must be movable by copying its bytes, as ref_ptr is.
template <typename T>
class TypedLFQueue : public LFQueue
{
public:
    explicit TypedLFQueue(unsigned int capacity) : LFQueue(capacity), m_buffer(sizeof(T)) {}

    virtual ~TypedLFQueue()
    {
        T item;
        while (TryPop(item))
        {
            item = T();
        }
    }

    // Producer only.
    bool TryPush(const T& item)
    {
        alignas(T) unsigned char storage[sizeof(T)];
        T* copy = new (storage) T(item);
        if (LFQueue::TryPush(storage, sizeof(T)))
        {
            // The copy's reference now belongs to the bytes in the ring.
            return true;
        }
        copy->~T();
        return false;
    }

    // Consumer only. Leaves `out` unchanged when the queue is empty.
    bool TryPop(T& out)
    {
        if (!LFQueue::TryPop(m_buffer))
        {
            return false;
        }
        KVX_ASSERT(m_buffer.GetSize() == sizeof(T));

        // Copy the bytes into aligned storage so the object is read where it may live.
        alignas(T) unsigned char storage[sizeof(T)];
        std::memcpy(storage, m_buffer.GetData(), sizeof(T));
        T* item = std::launder(reinterpret_cast<T*>(storage));
        out = *item;
        // Releases the ring's reference; `out` holds its own.
        item->~T();
        return true;
    }

private:
    Buffer m_buffer; // the consumer's landing place for each entry
};

} // namespace Korvix
