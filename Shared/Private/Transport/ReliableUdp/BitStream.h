#pragma once

// RakNet::BitStream, a compatible subset implemented over a plain byte buffer: it is
// part of our reliable-UDP layer over ENet, which offers the names of the original
// library so that code written against it reads the same.
//
// Only whole bytes are written and read (every value the system puts on the wire is
// byte-aligned), so the stream never holds a partial byte. Numbers are stored
// big-endian whatever the host's byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace RakNet
{

namespace BitStreamDetail
{
template <size_t N>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<1>
{
    typedef uint8_t type;
};
template <>
struct UnsignedOfSize<2>
{
    typedef uint16_t type;
};
template <>
struct UnsignedOfSize<4>
{
    typedef uint32_t type;
};
template <>
struct UnsignedOfSize<8>
{
    typedef uint64_t type;
};
} // namespace BitStreamDetail

class BitStream
{
public:
    // An empty stream that allocates on its first write.
    BitStream();
    // An empty stream with room for `initialBytesToAllocate` bytes.
    explicit BitStream(unsigned int initialBytesToAllocate);
    // A stream over `lengthInBytes` existing bytes, all counted as written and none read.
    // Without `copyData` the caller's bytes are read in place and must outlive the stream;
    // a later write first moves the content into a buffer of the stream's own.
    BitStream(unsigned char* data, unsigned int lengthInBytes, bool copyData);
    ~BitStream();

    BitStream(const BitStream&) = delete;
    BitStream& operator=(const BitStream&) = delete;

    // Appends a 1, 2, 4 or 8-byte number, big-endian.
    template <typename T>
    void Write(const T& value)
    {
        static_assert(IsWireNumber<T>::value, "BitStream writes numbers of 1, 2, 4 or 8 bytes");
        unsigned char bytes[sizeof(T)];
        ToBigEndian(value, bytes);
        WriteAlignedBytes(bytes, sizeof(T));
    }

    // Reads a 1, 2, 4 or 8-byte big-endian number. False, with `value` untouched and the
    // read position unchanged, when fewer bytes remain.
    template <typename T>
    bool Read(T& value)
    {
        static_assert(IsWireNumber<T>::value, "BitStream reads numbers of 1, 2, 4 or 8 bytes");
        if (GetNumberOfUnreadBytes() < sizeof(T))
        {
            return false;
        }
        FromBigEndian(m_data + m_readOffset, value);
        m_readOffset += static_cast<unsigned int>(sizeof(T));
        return true;
    }

    // Appends `numberOfBytes` bytes unchanged; 0 appends nothing.
    void WriteAlignedBytes(const unsigned char* data, unsigned int numberOfBytes);
    // Copies the next `numberOfBytes` bytes to `out`. False, copying nothing and leaving
    // the read position unchanged, when fewer bytes remain.
    bool ReadAlignedBytes(unsigned char* out, unsigned int numberOfBytes);
    // Moves the read position past `numberOfBytes` bytes, or to the end when fewer remain.
    void IgnoreBytes(unsigned int numberOfBytes);

    // Empties the stream (nothing written, nothing read) and keeps its memory.
    void Reset();

    // The first byte of the stream; null while an empty stream has no memory yet.
    unsigned char* GetData() const { return m_data; }
    unsigned int GetNumberOfBytesUsed() const { return m_bytesUsed; }
    // Bit counts saturate at the largest unsigned int.
    unsigned int GetNumberOfBitsUsed() const { return BytesToBits(m_bytesUsed); }
    unsigned int GetNumberOfUnreadBits() const { return BytesToBits(GetNumberOfUnreadBytes()); }
    unsigned int GetNumberOfUnreadBytes() const { return m_bytesUsed - m_readOffset; }
    // Read position in bits from the start of the stream.
    unsigned int GetReadOffset() const { return BytesToBits(m_readOffset); }
    // Bytes the stream can hold before it must grow.
    unsigned int GetNumberOfBytesAllocated() const { return m_capacity; }

private:
    template <typename T>
    struct IsWireNumber
        : std::integral_constant<bool, std::is_arithmetic<T>::value && !std::is_same<T, bool>::value &&
                                           (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                            sizeof(T) == 8)>
    {
    };

    template <typename T>
    static void ToBigEndian(const T& value, unsigned char* out)
    {
        typename BitStreamDetail::UnsignedOfSize<sizeof(T)>::type bits;
        std::memcpy(&bits, &value, sizeof(T));
        for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i)
        {
            out[i] = static_cast<unsigned char>(bits & 0xFFu);
            bits = static_cast<decltype(bits)>(bits >> 8);
        }
    }

    template <typename T>
    static void FromBigEndian(const unsigned char* in, T& value)
    {
        typename BitStreamDetail::UnsignedOfSize<sizeof(T)>::type bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
        {
            bits = static_cast<decltype(bits)>((bits << 8) | in[i]);
        }
        std::memcpy(&value, &bits, sizeof(T));
    }

    static unsigned int BytesToBits(unsigned int bytes)
    {
        const uint64_t bits = static_cast<uint64_t>(bytes) * 8u;
        return bits > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(bits);
    }

    // Makes room for `additionalBytes` more bytes in memory the stream owns.
    void Reserve(unsigned int additionalBytes);

    std::unique_ptr<unsigned char[]> m_ownedData; // null while reading caller bytes in place
    unsigned char* m_data;                        // m_ownedData, or the caller's bytes
    unsigned int m_capacity;
    unsigned int m_bytesUsed;
    unsigned int m_readOffset; // in bytes
};

} // namespace RakNet
