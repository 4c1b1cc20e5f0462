/*
 * Holds the description of one session with its users, and converts it to and from JSON. A sender
 * sizes the user list with SetUserCount, fills the slots with SetUser and calls AsJSON; a receiver
 * gets a finished object from FromJSON. m_userCount and the size of m_users must stay equal,
 * because the index checks use the count while AsJSON walks the vector.
 */
#include "Private/Sessions/SessionDescriptorImpl.h"

#include <cpprest/json.h>

#include "Private/Sessions/SessionJSONNumbers.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

// The port starts at 0, which FromJSON refuses, so SetPortID must be called before the descriptor
// is sent.
SessionDescriptorImpl::SessionDescriptorImpl()
    : m_id(0), m_type(SessionType::PERSISTENT), m_userCount(0), m_port(0)
{
}

SessionDescriptorImpl::~SessionDescriptorImpl()
{
}

std::string SessionDescriptorImpl::GetName() const
{
    return m_name;
}

unsigned int SessionDescriptorImpl::GetID() const
{
    return m_id;
}

SessionType SessionDescriptorImpl::GetSessionType() const
{
    return m_type;
}

int SessionDescriptorImpl::GetUserCount() const
{
    return m_userCount;
}

// Gives null for a slot that SetUser has not filled yet.
User* SessionDescriptorImpl::GetUser(int i) const
{
    KVX_ASSERT(i >= 0 && i < m_userCount);
    return m_users[i].get();
}

std::string SessionDescriptorImpl::GetAddress() const
{
    return m_address;
}

unsigned short SessionDescriptorImpl::GetPortID() const
{
    return m_port;
}

void SessionDescriptorImpl::SetName(const std::string& name)
{
    m_name = name;
}

void SessionDescriptorImpl::SetID(unsigned int id)
{
    m_id = id;
}

void SessionDescriptorImpl::SetSessionType(SessionType type)
{
    m_type = type;
}

// Raising the count adds null slots, which SetUser must fill before AsJSON; lowering it lets go of
// the users past the new end.
void SessionDescriptorImpl::SetUserCount(int n)
{
    KVX_ASSERT(n >= 0);
    m_userCount = n;
    m_users.resize(static_cast<size_t>(n));
}

void SessionDescriptorImpl::SetUser(int i, const ref_ptr<UserImpl>& user)
{
    KVX_ASSERT(i >= 0 && i < m_userCount);
    m_users[i] = user;
}

void SessionDescriptorImpl::SetAddress(const std::string& address)
{
    m_address = address;
}

void SessionDescriptorImpl::SetPortID(unsigned short port)
{
    m_port = port;
}

web::json::value SessionDescriptorImpl::AsJSON() const
{
    // Members stay in the order they are written.
    web::json::value result = web::json::value::object(true);
    result[kSessionName] = web::json::value::string(utility::conversions::to_string_t(m_name));
    result[kSessionID] = web::json::value::number(static_cast<uint32_t>(m_id));
    result[kSessionType] = web::json::value::number(static_cast<uint32_t>(m_type));
    result[kSessionMemeberCount] = web::json::value::number(static_cast<int32_t>(m_userCount));
    result[kSessionAddress] = web::json::value::string(utility::conversions::to_string_t(m_address));
    result[kSessionPort] = web::json::value::number(static_cast<uint32_t>(m_port));

    web::json::value members = web::json::value::array(m_users.size());
    for (size_t k = 0; k < m_users.size(); ++k)
    {
        KVX_ASSERT(m_users[k]);
        members[k] = m_users[k]->AsJSON();
    }
    // Stored after the loop because the assignment copies the array: later changes to members
    // would not reach result.
    result[kSessionMemberList] = members;
    return result;
}

// Throws json_exception when a key is missing or a value is of the wrong kind. The ref_ptr then
// releases the half-filled descriptor, so a caller never sees it.
ref_ptr<SessionDescriptorImpl> SessionDescriptorImpl::FromJSON(const web::json::object& object)
{
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    descriptor->m_name = utility::conversions::to_utf8string(object.at(kSessionName).as_string());
    descriptor->m_id = SessionJSON::ToLow32(object.at(kSessionID));
    descriptor->m_type = static_cast<SessionType>(static_cast<uint8_t>(SessionJSON::ToLow32(object.at(kSessionType))));
    // Used only for the comparison below, yet the key is still required, since at throws without
    // it.
    const int memberCount = static_cast<int>(SessionJSON::ToLow32(object.at(kSessionMemeberCount)));
    descriptor->m_address = utility::conversions::to_utf8string(object.at(kSessionAddress).as_string());
    descriptor->m_port = SessionJSON::ToPort(object.at(kSessionPort));

    for (const web::json::value& entry : object.at(kSessionMemberList).as_array())
    {
        // Dropping a null moves later users down: a count of 3 with user, null, user gives two
        // users at 0 and 1, and the mismatch is logged below.
        if (entry.is_null())
        {
            continue;
        }
        // One unreadable user fails the whole descriptor; ListSessionsReply then skips that
        // session.
        descriptor->m_users.push_back(UserImpl::FromJSON(entry.as_object()));
    }

    // Every position below the count must hold a user: the count is what the session
    // manager walks. A writer that disagrees with itself is reported, not trusted.
    const int usersRead = static_cast<int>(descriptor->m_users.size());
    if (memberCount != usersRead)
    {
        KVX_LOG_WARNING("Session %s lists %i members but carries %i; using %i", descriptor->m_name.c_str(), memberCount,
                        usersRead, usersRead);
    }
    descriptor->m_userCount = usersRead;
    return descriptor;
}

} // namespace Korvix
