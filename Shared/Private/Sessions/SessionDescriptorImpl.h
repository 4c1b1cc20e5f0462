#pragma once

#include <string>
#include <vector>

#include "Private/Sessions/UserImpl.h"
#include "Public/SessionDescriptor.h"

// The JSON types stay declared only (see UserImpl.h).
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

// Keys of a session descriptor's JSON object. "member count" and "member list" hold a
// blank: that is how peers spell them.
inline constexpr char kSessionName[] = "name";
inline constexpr char kSessionID[] = "id";
inline constexpr char kSessionType[] = "type";
inline constexpr char kSessionMemeberCount[] = "member count";
inline constexpr char kSessionAddress[] = "address";
inline constexpr char kSessionPort[] = "port";
inline constexpr char kSessionMemberList[] = "member list";

class SessionDescriptorImpl : public SessionDescriptor
{
public:
    // Every field zeroed: empty name and address, ID 0, type 0, no users, port 0.
    SessionDescriptorImpl();
    ~SessionDescriptorImpl() override;

    std::string GetName() const override;
    unsigned int GetID() const override;
    SessionType GetSessionType() const override;
    int GetUserCount() const override;
    User* GetUser(int i) const override;
    std::string GetAddress() const override;
    unsigned short GetPortID() const override;

    // Builder side (the session server).
    void SetName(const std::string& name);
    void SetID(unsigned int id);
    void SetSessionType(SessionType type);
    // n >= 0. Resizes the users to n: new positions are empty, positions past n released.
    void SetUserCount(int n);
    // 0 <= i < GetUserCount().
    void SetUser(int i, const ref_ptr<UserImpl>& user);
    void SetAddress(const std::string& address);
    void SetPortID(unsigned short port);

    // The seven members in order: "name", "id", "type", "member count", "address", "port",
    // "member list". Every user position must be set.
    web::json::value AsJSON() const;

    // Reads the seven members (others are ignored); null entries of "member list" are
    // skipped. A missing member or one of another kind throws web::json::json_exception,
    // and so does a port outside 1-65535: nobody may be sent to dial it. The user count
    // is the number of users read; a "member count" that disagrees is logged and
    // overruled, so that GetUser answers for every position below the count.
    static ref_ptr<SessionDescriptorImpl> FromJSON(const web::json::object& object);

private:
    std::string m_name;
    unsigned int m_id;
    SessionType m_type;
    int m_userCount;
    std::vector<ref_ptr<UserImpl>> m_users;
    std::string m_address;
    unsigned short m_port;
};

} // namespace Korvix
