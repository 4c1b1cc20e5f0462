/*
 * Holds one user's name, ID and mute flag and converts them to and from a JSON object. AsJSON and
 * FromJSON use the same three key constants, so what one writes the other can read. FromJSON
 * starts from the default, not valid user and overwrites each field in turn.
 */
#include "Private/Sessions/UserImpl.h"

#include <cpprest/json.h>

#include "Private/Sessions/SessionJSONNumbers.h"
#include "Public/Assert.h"

namespace Korvix
{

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
    // Both parts are needed: ID 7 with an empty name is not valid. The name is dereferenced
    // unchecked, so m_name must never be null.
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
    // If a read below throws, the ref_ptr releases the half-filled user.
    ref_ptr<UserImpl> user(new UserImpl());
    user->SetName(new XString(utility::conversions::to_utf8string(object.at(kMemberName).as_string())));
    // The low 32 bits of the integral part: -1 and 4294967295 are both -1, 7.9 is 7.
    user->SetID(static_cast<int>(SessionJSON::ToLow32(object.at(kMemberId))));
    user->SetMuteState(object.at(kMuteId).as_bool());
    return user;
}

} // namespace Korvix
