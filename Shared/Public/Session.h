#pragma once

#include <cstdint>

#include "Public/RefCounted.h"
#include "Public/SessionType.h"
#include "Public/XString.h"

namespace Korvix
{

class NetworkConnection;
class SessionListener;
class User;

// This client's membership in one session.
enum class MachineSessionState : uint8_t
{
    DISCONNECTED = 0,
    JOINING = 1,
    JOINED = 2,
};

// One session hosted by the session server, as a primary client sees it: its identity,
// the users in it and this client's membership. The session manager makes one for every
// session the server lists. A client has at most one session that is joining or joined
// (the session manager's current session); joining another leaves it first.
//
// Host thread only.
class Session : public AtomicRefCounted
{
public:
    virtual ~Session() {}

    virtual MachineSessionState GetMachineSessionState() const = 0;

    // Null and repeated registrations are ignored.
    virtual void AddListener(SessionListener* listener) = 0;
    virtual void RemoveListener(SessionListener* listener) = 0;

    virtual bool IsJoined() const = 0;

    // Starts joining; true when the attempt was started. The outcome reaches the
    // listeners later (OnJoinSucceeded or OnJoinFailed).
    virtual bool Join() = 0;
    // Leaves the session, or abandons a join under way.
    virtual void Leave() = 0;

    virtual int GetUserCount() const = 0;
    // Null outside 0 .. GetUserCount() - 1.
    virtual ref_ptr<User> GetUser(int index) = 0;

    virtual SessionType GetSessionType() const = 0;
    virtual const ref_ptr<XString>& GetName() const = 0;

    // The client's session connection, which every session of the client shares.
    virtual ref_ptr<NetworkConnection> GetSessionNetworkConnection() const = 0;
};

} // namespace Korvix
