#include "Public/IPAddressV4.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Private/Utils/StringUtils.h"

namespace Korvix
{

namespace
{

// The standard decimal text-to-int conversion: leading blanks, an optional sign, digits up
// to the first other character. Fails when no number starts the text or it overflows int.
bool ParseInt(const std::string& text, int& value)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long result = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || result < INT_MIN || result > INT_MAX)
    {
        return false;
    }
    value = static_cast<int>(result);
    return true;
}

} // namespace

IPAddressV4::IPAddressV4() : m_bytes{0, 0, 0, 0}
{
}

IPAddressV4::IPAddressV4(const std::string& address) : m_bytes{0, 0, 0, 0}
{
    const std::vector<std::string> parts = StringUtils::Tokenize(address.c_str(), '.');
    if (parts.size() != 4)
    {
        return;
    }
    for (size_t i = 0; i < 4; ++i)
    {
        int value = 0;
        if (!ParseInt(parts[i], value))
        {
            KVX_LOG_ERROR("Failed to load IP Address string: %s", address.c_str());
            return;
        }
        // The low 8 bits, unchecked: 300 becomes 44.
        m_bytes[i] = static_cast<unsigned char>(value & 0xFF);
    }
}

unsigned char& IPAddressV4::operator[](int index)
{
    KVX_ASSERT(index >= 0 && index < 4);
    return m_bytes[index];
}

unsigned char IPAddressV4::operator[](int index) const
{
    KVX_ASSERT(index >= 0 && index < 4);
    return m_bytes[index];
}

std::string IPAddressV4::ToString() const
{
    char text[22];
    std::snprintf(text, sizeof(text), "%i.%i.%i.%i", m_bytes[0], m_bytes[1], m_bytes[2], m_bytes[3]);
    return std::string(text);
}

} // namespace Korvix
