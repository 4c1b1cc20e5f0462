#pragma once

#include <string>

#include "Public/User.h"

// The JSON types stay declared only: the library's headers are slow to compile, and only
// the code that reads or writes session-control messages needs them.
namespace web
{
namespace json
{
class value;
class object;
} // namespace json
} // namespace web

namespace Korvix
{

// Keys of a user's JSON object.
inline constexpr char kMemberName[] = "name";
inline constexpr char kMemberId[] = "id";
inline constexpr char kMuteId[] = "muteState";

class UserImpl : public User
{
public:
    // "Invalid User", ID -1, not muted: not valid.
    UserImpl();
    UserImpl(const std::string& name, int id, bool muted);
    ~UserImpl() override;

    const ref_ptr<XString>& GetName() const override;
    int GetID() const override;
    bool IsValid() const override;
    bool GetMuteState() const override;

    void SetID(int id) override;
    void SetName(const ref_ptr<XString>& name) override;
    void SetMuteState(bool muted) override;

    // {"name": text, "id": number, "muteState": boolean}, in that order.
    web::json::value AsJSON() const;

    // Reads the three members (others are ignored). "id" is taken modulo 2^32 and its bit
    // pattern kept, so -1 and 4294967295 both read as -1; a fraction is dropped. A missing
    // member or one of another kind throws web::json::json_exception, which the reader of
    // the enclosing message catches.
    static ref_ptr<UserImpl> FromJSON(const web::json::object& object);

private:
    ref_ptr<XString> m_name;
    int m_id;
    bool m_muteState;
};

} // namespace Korvix
