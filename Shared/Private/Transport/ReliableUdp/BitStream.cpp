/*
 * Keeps a byte buffer with a write end and a read position, both counted in whole bytes. Appending
 * goes through Reserve, which guarantees owned memory with enough room before the copy. Reads
 * check the unread count first and advance only on success, so the read position stays at or below
 * the bytes used.
 */
#include "Private/Transport/ReliableUdp/BitStream.h"

#include "Public/Assert.h"

namespace RakNet
{

BitStream::BitStream() : m_data(nullptr), m_capacity(0), m_bytesUsed(0), m_readOffset(0) {}

BitStream::BitStream(unsigned int initialBytesToAllocate)
    : m_data(nullptr), m_capacity(0), m_bytesUsed(0), m_readOffset(0)
{
    if (initialBytesToAllocate > 0)
    {
        m_ownedData.reset(new unsigned char[initialBytesToAllocate]);
        m_data = m_ownedData.get();
        m_capacity = initialBytesToAllocate;
    }
}

BitStream::BitStream(unsigned char* data, unsigned int lengthInBytes, bool copyData)
    : m_data(nullptr), m_capacity(0), m_bytesUsed(0), m_readOffset(0)
{
    if (!copyData)
    {
        // m_ownedData stays null, which is how Reserve recognises memory it must not write to.
        m_data = data;
    }
    else if (lengthInBytes > 0)
    {
        m_ownedData.reset(new unsigned char[lengthInBytes]);
        std::memcpy(m_ownedData.get(), data, lengthInBytes);
        m_data = m_ownedData.get();
    }
    m_capacity = lengthInBytes;
    m_bytesUsed = lengthInBytes;
}

BitStream::~BitStream() {}

void BitStream::Reserve(unsigned int additionalBytes)
{
    // Summed in 64 bits, because two large 32-bit counts could wrap to a small one.
    const uint64_t needed = static_cast<uint64_t>(m_bytesUsed) + additionalBytes;
    const bool owned = m_ownedData && m_data == m_ownedData.get();
    if (owned && needed <= m_capacity)
    {
        return;
    }

    // Larger than any message the transport carries (it refuses more than 32 MiB):
    // only a programming error gets here.
    KVX_ASSERT(needed <= 0xFFFFFFFFu);

    // Doubling keeps repeated small appends cheap. With 8 of 8 bytes used, adding 4 grows to 16,
    // while adding 20 needs 28 and gets exactly that.
    uint64_t newCapacity = owned ? static_cast<uint64_t>(m_capacity) * 2u : m_capacity;
    if (newCapacity < needed)
    {
        newCapacity = needed;
    }
    if (newCapacity > 0xFFFFFFFFu)
    {
        newCapacity = 0xFFFFFFFFu;
    }

    std::unique_ptr<unsigned char[]> grown(new unsigned char[static_cast<size_t>(newCapacity)]);
    if (m_bytesUsed > 0)
    {
        // Copied before m_ownedData is replaced, since m_data may point into the old buffer that
        // the assignment frees.
        std::memcpy(grown.get(), m_data, m_bytesUsed);
    }
    m_ownedData = std::move(grown);
    m_data = m_ownedData.get();
    m_capacity = static_cast<unsigned int>(newCapacity);
}

void BitStream::WriteAlignedBytes(const unsigned char* data, unsigned int numberOfBytes)
{
    if (numberOfBytes == 0)
    {
        return;
    }
    Reserve(numberOfBytes);
    std::memcpy(m_data + m_bytesUsed, data, numberOfBytes);
    m_bytesUsed += numberOfBytes;
}

bool BitStream::ReadAlignedBytes(unsigned char* out, unsigned int numberOfBytes)
{
    if (numberOfBytes == 0)
    {
        return true;
    }
    if (GetNumberOfUnreadBytes() < numberOfBytes)
    {
        return false;
    }
    std::memcpy(out, m_data + m_readOffset, numberOfBytes);
    m_readOffset += numberOfBytes;
    return true;
}

void BitStream::IgnoreBytes(unsigned int numberOfBytes)
{
    const unsigned int unread = GetNumberOfUnreadBytes();
    // Clamped so that the unsigned subtraction in GetNumberOfUnreadBytes cannot wrap.
    m_readOffset += numberOfBytes < unread ? numberOfBytes : unread;
}

void BitStream::Reset()
{
    m_bytesUsed = 0;
    m_readOffset = 0;
}

} // namespace RakNet
