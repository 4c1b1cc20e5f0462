/*
 * Compares, transmits and prints a value that may hold one of several types or nothing. Serialize
 * writes the type tag and then, if there is a wrapper, its content; Deserialize reads the tag to
 * choose which ValueT to build. The tags and the read calls here must therefore stay in step with
 * what the wrappers write.
 */
#include "Public/XValue.h"

#include <cstdio>

#include "Public/Assert.h"

namespace Korvix
{

// A null text gives a value holding an empty string, not an empty value.
XValue::XValue(const ref_ptr<XString>& text)
    : m_wrapper(new ValueT<std::string>(text ? text->GetString() : std::string()))
{
}

bool XValue::Equals(const XValue& other) const
{
    if (!m_wrapper || !other.m_wrapper)
    {
        // Two empty values are equal; an empty and a filled one are not.
        return !m_wrapper && !other.m_wrapper;
    }
    return m_wrapper->Equals(other.m_wrapper.get());
}

void XValue::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(GetType());
    if (m_wrapper)
    {
        m_wrapper->Serialize(msg);
    }
}

void XValue::Deserialize(NetworkInMessage& msg)
{
    // Dropped first, so an Empty or unknown tag leaves no old value behind.
    m_wrapper = nullptr;

    const unsigned char inType = msg.ReadByte();
    switch (inType)
    {
    case Empty:
        return;
    case Bool:
        m_wrapper = new ValueT<bool>(msg.ReadByte() != 0);
        break;
    case Int:
        m_wrapper = new ValueT<int>(msg.ReadInt32());
        break;
    case UInt:
        m_wrapper = new ValueT<unsigned int>(msg.ReadUInt32());
        break;
    case Int64:
        m_wrapper = new ValueT<long long>(msg.ReadInt64());
        break;
    case Float:
        m_wrapper = new ValueT<float>(msg.ReadFloat());
        break;
    case Double:
        m_wrapper = new ValueT<double>(msg.ReadDouble());
        break;
    case String:
        m_wrapper = new ValueT<std::string>(msg.ReadStdString());
        break;
    default:
        // No conforming peer sends this; what follows cannot be read as a value.
        msg.MarkFailed();
        return;
    }

    // Catches a case that builds a ValueT of another type than its tag.
    KVX_ASSERT(GetType() == inType);
}

std::string XValue::ToString() const
{
    // Room for any finite double: the largest prints 309 digits, a point and 6 decimals. Strings
    // are cut at 511 characters.
    char buffer[512];
    switch (GetType())
    {
    case Bool:
        snprintf(buffer, sizeof(buffer), "%s", *Get<bool>() ? "true" : "false");
        break;
    case Int:
        snprintf(buffer, sizeof(buffer), "%i", *Get<int>());
        break;
    case UInt:
        snprintf(buffer, sizeof(buffer), "%u", *Get<unsigned int>());
        break;
    case Int64:
        snprintf(buffer, sizeof(buffer), "%lld", *Get<long long>());
        break;
    case Float:
        snprintf(buffer, sizeof(buffer), "%f", static_cast<double>(*Get<float>()));
        break;
    case Double:
        snprintf(buffer, sizeof(buffer), "%f", *Get<double>());
        break;
    case String:
        snprintf(buffer, sizeof(buffer), "%s", Get<std::string>()->c_str());
        break;
    default:
        snprintf(buffer, sizeof(buffer), "%s", "Unknown");
        break;
    }
    return std::string(buffer);
}

} // namespace Korvix
