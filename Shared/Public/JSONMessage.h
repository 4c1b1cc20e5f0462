#pragma once

#include <memory>
#include <string>

#include "Public/RefCounted.h"

// The JSON value type stays declared only: the library's headers are slow to compile. Code
// that passes or receives whole JSON values includes <cpprest/json.h> itself.
namespace web
{
namespace json
{
class value;
} // namespace json
} // namespace web

namespace Korvix
{

// The member of every session-control message that names its kind.
const std::string kSessionMessageTypeKey("MsgType");

// The JSON object that is the body of a session-control message (identifier 137).
//
// Getters look the member up by key and read it as the asked kind. A member that is
// missing, of another kind, or a value that is not an object at all makes the getter throw
// web::json::json_exception; no getter returns a default. Numbers keep their low 32 bits
// when read as 32-bit integers (-1 read unsigned is 4294967295) and a fraction is dropped;
// a boolean is never read as a number, nor a number as a boolean.
//
// Setters add the member or replace its value. Owned by one thread at a time.
class JSONMessage : public RefCounted
{
public:
    // A new object whose only member is "MsgType" holding messageType.
    static ref_ptr<JSONMessage> Create(const std::string& messageType);

    // Parses a received text; any JSON value is kept, "MsgType" is not looked at. Throws
    // web::json::json_exception when the text is not valid JSON or nests deeper than
    // kMaxNestingDepth.
    static ref_ptr<JSONMessage> CreateFromMessage(const std::string& text);

    // Deepest nesting of arrays and objects a received text may have. The parser recurses
    // once per level; session messages need five.
    static constexpr int kMaxNestingDepth = 64;

    // Wraps a copy of the value.
    explicit JSONMessage(const web::json::value& value);
    virtual ~JSONMessage();

    JSONMessage(const JSONMessage&) = delete;
    JSONMessage& operator=(const JSONMessage&) = delete;

    // Compact UTF-8 text of the value, without a terminator.
    std::string ToString() const;

    std::string GetStringValue(const std::string& key) const;
    int GetIntValue(const std::string& key) const;
    unsigned int GetUIntValue(const std::string& key) const;
    long long GetLongValue(const std::string& key) const;
    float GetFloatValue(const std::string& key) const;
    bool GetBoolValue(const std::string& key) const;
    // A copy of the member, whatever its kind.
    web::json::value GetObjectValue(const std::string& key) const;

    void SetValue(const std::string& key, const std::string& value);
    // A text literal is a string member (without this it would convert to bool).
    void SetValue(const std::string& key, const char* value);
    void SetValue(const std::string& key, int value);
    void SetValue(const std::string& key, unsigned int value);
    // Stored as a double.
    void SetValue(const std::string& key, float value);
    void SetValue(const std::string& key, bool value);
    void SetValue(const std::string& key, const web::json::value& value);

private:
    std::unique_ptr<web::json::value> m_value;
};

} // namespace Korvix
