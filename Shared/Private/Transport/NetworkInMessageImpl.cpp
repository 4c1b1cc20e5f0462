#include "Private/Transport/NetworkInMessageImpl.h"

#include <cstring>

namespace Korvix
{

NetworkInMessageImpl::NetworkInMessageImpl(const unsigned char* data, unsigned int size)
    // The stream only reads; it would copy the bytes before any write.
    : m_stream(const_cast<unsigned char*>(data), size, false), m_failed(false)
{
}

unsigned char NetworkInMessageImpl::ReadByte()
{
    return ReadNumber<unsigned char>();
}

short NetworkInMessageImpl::ReadInt16()
{
    return ReadNumber<short>();
}

int NetworkInMessageImpl::ReadInt32()
{
    return ReadNumber<int>();
}

long long NetworkInMessageImpl::ReadInt64()
{
    return ReadNumber<long long>();
}

float NetworkInMessageImpl::ReadFloat()
{
    return ReadNumber<float>();
}

double NetworkInMessageImpl::ReadDouble()
{
    return ReadNumber<double>();
}

ref_ptr<XString> NetworkInMessageImpl::ReadString()
{
    return new XString(ReadStdString());
}

void NetworkInMessageImpl::ReadArray(unsigned char* out, unsigned int length)
{
    // The length is checked against the bytes left before anything is copied. On failure
    // `out` is not touched at all: a length sent by a peer may exceed the caller's array.
    if (!m_stream.ReadAlignedBytes(out, length))
    {
        MarkFailed();
    }
}

unsigned int NetworkInMessageImpl::GetUnreadBitsCount() const
{
    return m_stream.GetNumberOfUnreadBits();
}

unsigned int NetworkInMessageImpl::GetSize() const
{
    return m_stream.GetNumberOfBytesUsed();
}

unsigned short NetworkInMessageImpl::ReadUInt16()
{
    return ReadNumber<unsigned short>();
}

unsigned int NetworkInMessageImpl::ReadUInt32()
{
    return ReadNumber<unsigned int>();
}

unsigned long long NetworkInMessageImpl::ReadUInt64()
{
    return ReadNumber<unsigned long long>();
}

std::string NetworkInMessageImpl::ReadStdString()
{
    const unsigned short length = ReadNumber<unsigned short>();
    if (length == 0)
    {
        return std::string();
    }
    // Check the length against what is left before taking any of it.
    const unsigned int unread = m_stream.GetNumberOfUnreadBytes();
    if (unread < length)
    {
        MarkFailed();
        return std::string();
    }

    const char* text = reinterpret_cast<const char*>(m_stream.GetData()) + (m_stream.GetNumberOfBytesUsed() - unread);
    // The text ends at its first NUL; the reader moves past the whole field either way.
    const void* nul = std::memchr(text, '\0', length);
    const size_t textLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
    std::string result(text, textLength);
    m_stream.IgnoreBytes(length);
    return result;
}

const unsigned char* NetworkInMessageImpl::GetData() const
{
    return m_stream.GetData();
}

void NetworkInMessageImpl::MarkFailed()
{
    m_failed = true;
    // Whatever follows can no longer be trusted to line up with the format, so nothing
    // more is read: the remaining reads yield zero too.
    m_stream.IgnoreBytes(m_stream.GetNumberOfUnreadBytes());
}

} // namespace Korvix
