#pragma once

#include "Public/RefCounted.h"

namespace Korvix
{

// A byte array with an explicit capacity and a used size. It never grows on its own:
// only Reset, Set, Resize and CopyFrom replace the array, and only when it is too small,
// so a buffer that is refilled again and again allocates only for a new largest entry.
// Not synchronised: one thread at a time owns a buffer.
class Buffer
{
public:
    explicit Buffer(unsigned int capacity = 0);
    Buffer(const void* data, unsigned int size);
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    ~Buffer();

    // Makes room for `size` bytes (the old bytes are dropped when a new array is needed)
    // and empties the buffer.
    void Reset(unsigned int size);
    // Replaces the content with `size` bytes from `data`.
    void Set(const unsigned char* data, unsigned int size);
    // Takes the other's content and capacity, always in a new array of its own.
    void CopyFrom(const Buffer& other);
    // Adds bytes after the used range. Overfilling is a programming error: the caller
    // must make room first.
    void Append(const unsigned char* data, unsigned int size);
    // Sets the used size to `size`, growing the array without keeping the old bytes when
    // it is too small; the caller fills the used range afterwards.
    void Resize(unsigned int size);
    void Clear() { m_usedSize = 0; }
    // Drops `count` bytes from the front (moving the rest down) or from the back.
    void TrimFront(unsigned int count);
    void TrimBack(unsigned int count);

    // Compares the used bytes only; capacities do not matter.
    bool Equals(const Buffer& other) const;

    unsigned char* GetData() { return m_buffer.get(); }
    const unsigned char* GetData() const { return m_buffer.get(); }
    unsigned int GetSize() const { return m_usedSize; }
    unsigned int GetAllocSize() const { return m_allocSize; }
    // For a caller that filled the array through GetData(); the size is not checked
    // against the capacity.
    void SetUsedSize(unsigned int size) { m_usedSize = size; }

private:
    scoped_array<unsigned char> m_buffer;
    unsigned int m_usedSize;
    unsigned int m_allocSize;
};

} // namespace Korvix
