/*
 * Keeps one user's name, ID and mute flag and converts them to and from a JSON object. FromJSON
 * starts from a default, invalid user and fills it through the setters, folding the ID to 32 bits
 * on the way. A missing member or one of the wrong type throws, so the caller gets a complete user
 * or none.
 */
#include "Private/UserImpl.h"

#include <cmath>
#include <cstdint>

#include <cpprest/json.h>

#include "Public/Assert.h"

namespace Korvix
{

namespace
{

// A JSON number as a 32-bit user ID: the low 32 bits of its integral part, so that both
// -1 and 4294967295 read as -1 and 7.9 reads as 7.
int NumberToUserID(const web::json::number& number)
{
    if (number.is_integral())
    {
        // A negative number takes the signed branch and sign-extends: -1 becomes 64 one bits,
        // whose low 32 match those of 4294967295.
        const uint64_t bits = number.is_uint64() ? number.to_uint64() : static_cast<uint64_t>(number.to_int64());
        return static_cast<int>(static_cast<uint32_t>(bits));
    }

    const double value = number.to_double();
    if (!std::isfinite(value))
    {
        throw web::json::json_exception("user ID is not a finite number");
    }
    // Reduce modulo 2^32 before converting: a double outside the integer range has no
    // defined conversion.
    double wrapped = std::fmod(std::trunc(value), 4294967296.0);
    // fmod keeps the sign of its dividend, and a negative double has no defined conversion to
    // unsigned. So -1.5 truncates to -1, becomes 4294967295 here and returns as -1.
    if (wrapped < 0)
    {
        wrapped += 4294967296.0;
    }
    return static_cast<int>(static_cast<uint32_t>(wrapped));
}

} // namespace

UserImpl::UserImpl()
    : m_name(new XString("Invalid User"))
    , m_id(kInvalidUserID)
    , m_muteState(false)
{
}

UserImpl::UserImpl(const std::string& name, int id, bool muted)
    : m_name(new XString(name))
    , m_id(id)
    , m_muteState(muted)
{
}

UserImpl::~UserImpl()
{
}

const ref_ptr<XString>& UserImpl::GetName() const
{
    return m_name;
}

int UserImpl::GetID() const
{
    return m_id;
}

bool UserImpl::IsValid() const
{
    // The default name is not empty, so a default user is invalid through its ID alone.
    return m_id != kInvalidUserID && m_name->GetLength() > 0;
}

bool UserImpl::GetMuteState() const
{
    return m_muteState;
}

void UserImpl::SetID(int id)
{
    m_id = id;
}

void UserImpl::SetName(const ref_ptr<XString>& name)
{
    // IsValid and AsJSON dereference the name without a check, so it must not be null.
    KVX_ASSERT(name);
    m_name = name;
}

void UserImpl::SetMuteState(bool muted)
{
    m_muteState = muted;
}

web::json::value UserImpl::AsJSON() const
{
    web::json::value result = web::json::value::object();
    result[kMemberName] = web::json::value::string(utility::conversions::to_string_t(m_name->GetString()));
    result[kMemberId] = web::json::value::number(m_id);
    result[kMuteId] = web::json::value::boolean(m_muteState);
    return result;
}

ref_ptr<UserImpl> UserImpl::FromJSON(const web::json::object& object)
{
    ref_ptr<UserImpl> user(new UserImpl());
    user->SetName(new XString(utility::conversions::to_utf8string(object.at(kMemberName).as_string())));
    user->SetID(NumberToUserID(object.at(kMemberId).as_number()));
    user->SetMuteState(object.at(kMuteId).as_bool());
    return user;
}

} // namespace Korvix
