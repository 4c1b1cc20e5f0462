#include "Client/Core/Pairing/PairingInfo.h"

#include <cstdint>
#include <cstring>

#include "Public/Log.h"

namespace Korvix
{

namespace
{

const size_t kPrefixLength = sizeof(kPairingStringPrefix) - 1;

void AppendHex(std::string& out, uint32_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    char buffer[8];
    int n = 0;
    do
    {
        buffer[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
    {
        out.push_back(buffer[--n]);
    }
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a token as base-16 text the way the C library's conversion does: leading
// blanks, an optional sign, an optional "0x" before a digit, then digits up to the first
// character that is not one. False when there is no digit or the value does not fit a
// signed 32-bit integer. Written out rather than calling strtol, whose result depends on
// the process's locale and errno.
bool ParseHex(const std::string& token, int32_t& value)
{
    size_t i = 0;
    while (i < token.size() && IsBlank(token[i]))
    {
        ++i;
    }
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
    {
        negative = token[i] == '-';
        ++i;
    }
    if (i + 2 < token.size() && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X') &&
        HexDigit(token[i + 2]) >= 0)
    {
        i += 2;
    }
    // Past this the value is out of range whatever follows; stop counting there.
    const int64_t kLimit = int64_t(1) << 32;
    int64_t magnitude = 0;
    bool digits = false;
    for (; i < token.size(); ++i)
    {
        const int digit = HexDigit(token[i]);
        if (digit < 0)
        {
            break;
        }
        digits = true;
        if (magnitude < kLimit)
        {
            magnitude = magnitude * 16 + digit;
        }
    }
    if (!digits)
    {
        return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX)
    {
        return false;
    }
    value = static_cast<int32_t>(signedValue);
    return true;
}

// The pieces of `text` between separators, empty ones dropped.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        if (end > start)
        {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

bool HasPrefix(const std::string& text)
{
    return text.size() >= kPrefixLength && text.compare(0, kPrefixLength, kPairingStringPrefix) == 0;
}

} // namespace

PairingInfo::PairingInfo() : m_port(0), m_localKey(0), m_remoteKey(0) {}

ref_ptr<XString> PairingInfo::GetAddressText(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_addresses.size())
    {
        return nullptr;
    }
    return new XString(m_addresses[index].ToString());
}

std::string PairingInfo::Encode() const
{
    std::string text(kPairingStringPrefix);
    AppendHex(text, static_cast<uint32_t>(m_addresses.size()));
    text.push_back(';');
    for (const IPAddressV4& address : m_addresses)
    {
        for (int i = 0; i < 4; ++i)
        {
            if (i > 0)
            {
                text.push_back('.');
            }
            AppendHex(text, address[i]);
        }
        text.push_back(';');
    }
    AppendHex(text, m_port);
    text.push_back(';');
    AppendHex(text, static_cast<uint32_t>(m_localKey));
    text.push_back(';');
    AppendHex(text, static_cast<uint32_t>(m_remoteKey));
    text.push_back(';');
    return text;
}

bool PairingInfo::Decode(const std::string& text)
{
    m_addresses.clear();
    if (!HasPrefix(text))
    {
        return false;
    }

    const std::vector<std::string> tokens = Split(text.substr(kPrefixLength), ';');
    size_t next = 0;
    if (tokens.empty())
    {
        return false;
    }

    // Each address takes a token of its own, and the port and the two keys follow them:
    // a count that is not positive, or more than the tokens after it can hold, is refused
    // before any address is read.
    int32_t count = 0;
    if (!ParseHex(tokens[next++], count) || count <= 0)
    {
        return false;
    }
    const size_t following = tokens.size() - next;
    if (following < 3 || static_cast<size_t>(count) > following - 3)
    {
        return false;
    }
    for (int32_t i = 0; i < count; ++i)
    {
        const std::vector<std::string> pieces = Split(tokens[next++], '.');
        if (pieces.size() != 4)
        {
            return false;
        }
        IPAddressV4 address;
        for (int b = 0; b < 4; ++b)
        {
            int32_t value = 0;
            if (!ParseHex(pieces[b], value))
            {
                return false;
            }
            address[b] = static_cast<unsigned char>(value & 0xFF);
        }
        m_addresses.push_back(address);
    }

    int32_t port = 0;
    int32_t localKey = 0;
    int32_t remoteKey = 0;
    if (!ParseHex(tokens[next], port) || !ParseHex(tokens[next + 1], localKey) ||
        !ParseHex(tokens[next + 2], remoteKey))
    {
        return false;
    }
    // Nothing listens on port 0, and the socket manager must never be asked to open it.
    if ((port & 0xFFFF) == 0)
    {
        KVX_LOG_ERROR("Refusing a pairing offer for port 0");
        return false;
    }
    m_port = static_cast<unsigned short>(port & 0xFFFF);
    m_localKey = localKey;
    m_remoteKey = remoteKey;
    return true;
}

std::string PairingInfo::MaskKeys(const std::string& text)
{
    if (!HasPrefix(text))
    {
        return text;
    }

    // The key tokens sit after the count, the addresses and the port, counted the way
    // Decode counts them (empty pieces skipped). A count that does not read hides
    // everything after it.
    std::string masked(kPairingStringPrefix);
    size_t tokenIndex = 0;
    int64_t firstKey = -1;
    bool hideRest = false;
    size_t start = kPrefixLength;
    while (start <= text.size())
    {
        size_t end = text.find(';', start);
        const bool last = end == std::string::npos;
        if (last)
        {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty())
        {
            if (tokenIndex == 0)
            {
                int32_t count = 0;
                if (ParseHex(piece, count))
                {
                    firstKey = static_cast<int64_t>(count > 0 ? count : 0) + 2;
                }
                else
                {
                    hideRest = true;
                }
                masked += piece;
            }
            else if (hideRest || static_cast<int64_t>(tokenIndex) == firstKey ||
                     static_cast<int64_t>(tokenIndex) == firstKey + 1)
            {
                masked += "*";
            }
            else
            {
                masked += piece;
            }
            ++tokenIndex;
        }
        if (last)
        {
            break;
        }
        masked.push_back(';');
        start = end + 1;
    }
    return masked;
}

} // namespace Korvix
