#pragma once

#include <cstdint>

#include "Public/Buffer.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// First-in first-out queue of variable-length messages in one growable byte ring, for a
// single thread. Each message is stored as a 32-bit length in the machine's byte order
// followed by its bytes; an entry may wrap from the end of the ring to its start, also in
// the middle of its length. Unlike LFQueue, which has a fixed size and refuses what does
// not fit, the ring doubles until the message fits. It never shrinks.
//
// The ring is never completely full, so equal read and write positions mean empty.
class BufferQueue
{
public:
    // Reserves `initialSize` bytes, which must be at least 1.
    explicit BufferQueue(uint32_t initialSize);
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;

    // Bytes in use, length fields included.
    uint32_t GetUsedSize() const;
    uint32_t GetAllocSize() const { return m_allocSize; }

    // Appends one message. False, with nothing stored, for an empty message or one that
    // with its length field and the queued bytes would not fit in a 32-bit ring.
    bool Push(const void* data, uint32_t length);
    bool Push(const Buffer& buffer);

    // Moves the oldest message into `out`. False, with `out` emptied, when the queue is
    // empty.
    bool Pop(Buffer& out);

    // Grows the ring to at least `size` bytes, laying the queued bytes out from offset 0.
    void Reserve(uint32_t size);

    // Copy bytes out of / into the ring at the read / write position, with wrap-around,
    // and advance that position. They do not check the used size: Push and Pop do.
    void ReadData(void* destination, uint32_t length);
    void WriteData(const void* source, uint32_t length);

private:
    scoped_array<unsigned char> m_ring;
    uint32_t m_readPosition;
    uint32_t m_writePosition;
    uint32_t m_allocSize;
};

} // namespace Korvix
