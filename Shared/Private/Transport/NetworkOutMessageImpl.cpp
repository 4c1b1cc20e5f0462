#include "Private/Transport/NetworkOutMessageImpl.h"

#include <cstring>

#include "Public/Log.h"

namespace Korvix
{

NetworkOutMessageImpl::NetworkOutMessageImpl() : m_stream(kInitialSize) {}

void NetworkOutMessageImpl::Write(unsigned char value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(short value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(int value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(long long value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(float value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(double value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(const ref_ptr<XString>& value)
{
    if (value)
    {
        const std::string& text = value->GetString();
        WriteStringField(text.data(), text.size());
    }
    else
    {
        WriteStringField("", 0);
    }
}

void NetworkOutMessageImpl::WriteArray(const unsigned char* data, unsigned int length)
{
    m_stream.WriteAlignedBytes(data, length);
}

void NetworkOutMessageImpl::Reset()
{
    m_stream.Reset();
}

void NetworkOutMessageImpl::Write(unsigned short value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(unsigned int value)
{
    m_stream.Write(value);
}

void NetworkOutMessageImpl::Write(unsigned long long value)
{
    m_stream.Write(value);
}

const unsigned char* NetworkOutMessageImpl::GetData() const
{
    return m_stream.GetData();
}

unsigned int NetworkOutMessageImpl::GetSize() const
{
    return m_stream.GetNumberOfBytesUsed();
}

void NetworkOutMessageImpl::Write(const std::string& value)
{
    WriteStringField(value.data(), value.size());
}

void NetworkOutMessageImpl::WriteStringField(const char* text, size_t length)
{
    // The field carries the text up to its first NUL, like a C string.
    const void* nul = length > 0 ? std::memchr(text, '\0', length) : nullptr;
    if (nul != nullptr)
    {
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    }

    // A longer text cannot be described by the 16-bit length. Cutting it keeps the
    // message readable; letting the length wrap would make the reader take the rest of
    // the text as the following fields.
    if (length > kMaxStringLength)
    {
        KVX_LOG_ERROR("String of %zu bytes cut to %u bytes for a message", length, kMaxStringLength);
        length = kMaxStringLength;
    }

    m_stream.Write(static_cast<unsigned short>(length));
    m_stream.WriteAlignedBytes(reinterpret_cast<const unsigned char*>(text), static_cast<unsigned int>(length));
}

} // namespace Korvix
