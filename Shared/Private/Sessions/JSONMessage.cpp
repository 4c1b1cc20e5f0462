/*
 * Wraps a JSON value as a message of named members. Create starts an object with its type member,
 * while CreateFromMessage checks the nesting of a received text before parsing it. Getters look a
 * member up by key and convert it; a missing key or a member of the wrong kind raises a
 * json_exception, so callers reading received text must be ready to catch it. Numbers pass through
 * the SessionJSON helpers, which wrap for 32-bit results but refuse doubles that do not fit 64
 * bits.
 */
#include "Public/JSONMessage.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <cpprest/json.h>

#include "Private/Sessions/SessionJSONNumbers.h"

namespace Korvix
{

namespace SessionJSON
{

namespace
{

const double kTwoTo32 = 4294967296.0;
// One more than the largest int64_t. As a power of two it is exact in a double, whereas the
// largest int64_t itself is not.
const double kTwoTo63 = 9223372036854775808.0;

// The integral part of a double member; infinities have none.
double IntegralPart(double value)
{
    // This refuses NaN as well as the infinities.
    if (!std::isfinite(value))
    {
        throw web::json::json_exception("number is not finite");
    }
    return std::trunc(value);
}

} // namespace

// Keeps the low 32 bits of the integral part instead of failing on large numbers: 4294967297 gives
// 1, -1 gives 4294967295 and 3.9 gives 3.
uint32_t ToLow32(const web::json::value& value)
{
    const web::json::number& number = value.as_number();
    if (number.is_integral())
    {
        const uint64_t bits = number.is_uint64() ? number.to_uint64() : static_cast<uint64_t>(number.to_int64());
        return static_cast<uint32_t>(bits);
    }
    // Reduce modulo 2^32 before converting: a double outside the integer range has no
    // defined conversion.
    double wrapped = std::fmod(IntegralPart(number.to_double()), kTwoTo32);
    // fmod keeps the sign of its first argument, so -1.0 is still -1 here and becomes 4294967295,
    // matching the integer path.
    if (wrapped < 0)
    {
        wrapped += kTwoTo32;
    }
    return static_cast<uint32_t>(wrapped);
}

int64_t ToInt64(const web::json::value& value)
{
    const web::json::number& number = value.as_number();
    if (number.is_integral())
    {
        // Integers above the signed range keep their bits, so 18446744073709551615 comes out as
        // -1.
        return number.is_uint64() ? static_cast<int64_t>(number.to_uint64()) : number.to_int64();
    }
    const double integral = IntegralPart(number.to_double());
    // The bounds are uneven because -2^63 is a valid int64_t and 2^63 is not.
    if (integral < -kTwoTo63 || integral >= kTwoTo63)
    {
        throw web::json::json_exception("number does not fit 64 bits");
    }
    return static_cast<int64_t>(integral);
}

uint16_t ToPort(const web::json::value& value)
{
    // The range is tested on the 64-bit value, so 70000 is refused instead of wrapping to 4464. A
    // fraction is cut off first: 80.9 gives port 80.
    const int64_t port = ToInt64(value);
    if (port < 1 || port > 65535)
    {
        throw web::json::json_exception("port " + std::to_string(port) + " is not in 1-65535");
    }
    return static_cast<uint16_t>(port);
}

} // namespace SessionJSON

namespace
{

// True when the text opens more than `limit` arrays or objects inside each other, counted
// outside string literals. The parser recurses once per level; refusing deep texts before
// it runs keeps that bounded whatever the library's own limit.
bool NestsDeeperThan(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // A backslash covers exactly one following character, so an escaped quote does not end
            // the string, while a quote after an escaped backslash does.
            if (escaped)
            {
                escaped = false;
            }
            else if (c == '\\')
            {
                escaped = true;
            }
            else if (c == '"')
            {
                inString = false;
            }
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With a limit of 2, two nested arrays pass and the third opening bracket returns true
            // at once, leaving the rest of the text unscanned.
            if (++depth > limit)
            {
                return true;
            }
            break;
        case ']':
        case '}':
            // Surplus closing brackets must not push the depth below zero, or they would hide the
            // same number of later openings. Whether brackets match in kind is left to the parser.
            if (depth > 0)
            {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

ref_ptr<JSONMessage> JSONMessage::Create(const std::string& messageType)
{
    // Members stay in the order they are set, so a text reads as it was built.
    ref_ptr<JSONMessage> message(new JSONMessage(web::json::value::object(true)));
    message->SetValue(kSessionMessageTypeKey, messageType);
    return message;
}

// Throws a json_exception both for too deep a nesting and for text that does not parse, so a
// returned message always holds a parsed value.
ref_ptr<JSONMessage> JSONMessage::CreateFromMessage(const std::string& text)
{
    if (NestsDeeperThan(text, kMaxNestingDepth))
    {
        throw web::json::json_exception("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    return new JSONMessage(web::json::value::parse(utility::conversions::to_string_t(text)));
}

JSONMessage::JSONMessage(const web::json::value& value) : m_value(new web::json::value(value))
{
}

JSONMessage::~JSONMessage()
{
}

std::string JSONMessage::ToString() const
{
    return utility::conversions::to_utf8string(m_value->serialize());
}

std::string JSONMessage::GetStringValue(const std::string& key) const
{
    return utility::conversions::to_utf8string(m_value->at(utility::conversions::to_string_t(key)).as_string());
}

int JSONMessage::GetIntValue(const std::string& key) const
{
    // The low 32 bits are reinterpreted as signed, so 4294967295 reads as -1 and 4294967297 as 1.
    return static_cast<int>(SessionJSON::ToLow32(m_value->at(utility::conversions::to_string_t(key))));
}

unsigned int JSONMessage::GetUIntValue(const std::string& key) const
{
    return SessionJSON::ToLow32(m_value->at(utility::conversions::to_string_t(key)));
}

long long JSONMessage::GetLongValue(const std::string& key) const
{
    return SessionJSON::ToInt64(m_value->at(utility::conversions::to_string_t(key)));
}

float JSONMessage::GetFloatValue(const std::string& key) const
{
    const double value = m_value->at(utility::conversions::to_string_t(key)).as_number().to_double();
    // A finite double beyond float's range has no defined narrowing; it becomes infinite,
    // as the hardware would make it.
    if (value > FLT_MAX)
    {
        return std::numeric_limits<float>::infinity();
    }
    if (value < -FLT_MAX)
    {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

bool JSONMessage::GetBoolValue(const std::string& key) const
{
    return m_value->at(utility::conversions::to_string_t(key)).as_bool();
}

// Returns a copy; changes made to it reach the message only when it is passed back to SetValue.
web::json::value JSONMessage::GetObjectValue(const std::string& key) const
{
    return m_value->at(utility::conversions::to_string_t(key));
}

// Indexing creates a missing member and finds an existing one, so setting a key twice overwrites
// its value.
void JSONMessage::SetValue(const std::string& key, const std::string& value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = web::json::value::string(utility::conversions::to_string_t(value));
}

// Without this overload a string literal would pick the bool version, since pointer to bool is a
// built-in conversion and is preferred over constructing a std::string. Null is stored as an empty
// string.
void JSONMessage::SetValue(const std::string& key, const char* value)
{
    SetValue(key, std::string(value != nullptr ? value : ""));
}

void JSONMessage::SetValue(const std::string& key, int value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = web::json::value::number(static_cast<int32_t>(value));
}

void JSONMessage::SetValue(const std::string& key, unsigned int value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = web::json::value::number(static_cast<uint32_t>(value));
}

// Every finite float widens to double exactly, so GetFloatValue on this message returns the same
// number.
void JSONMessage::SetValue(const std::string& key, float value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = web::json::value::number(static_cast<double>(value));
}

void JSONMessage::SetValue(const std::string& key, bool value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = web::json::value::boolean(value);
}

void JSONMessage::SetValue(const std::string& key, const web::json::value& value)
{
    (*m_value)[utility::conversions::to_string_t(key)] = value;
}

} // namespace Korvix
