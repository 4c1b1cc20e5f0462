#pragma once

#include "Public/RefCounted.h"
#include "Public/SessionType.h"
#include "Public/XString.h"

namespace Korvix
{

class Session;
class SessionManagerListener;
class User;

// A primary client's picture of the session server: the sessions that exist on it with
// their users, the creation of new sessions, and the session this client is joining or
// has joined (the current session). A secondary client has none.
//
// Host thread only.
class SessionManager : public AtomicRefCounted
{
public:
    virtual ~SessionManager() {}

    // Null and repeated registrations are ignored.
    virtual void AddListener(SessionManagerListener* listener) = 0;
    virtual void RemoveListener(SessionManagerListener* listener) = 0;

    // Asks the server for a new session that it closes once it is empty.
    virtual bool CreateSession(const ref_ptr<XString>& name) { return CreateSession(name, SessionType::TRANSIENT); }
    // Asks the server for a new session; true when the request was sent. The answer comes
    // later as OnCreateSucceeded (and the new session is joined) or OnCreateFailed. Every
    // session that is joining or joined is left first. Refused (false, with a warning) for
    // a null name, a name of 0 or more than 1024 bytes, while the session-list server is
    // not connected, and while another request is pending.
    virtual bool CreateSession(const ref_ptr<XString>& name, SessionType type) = 0;

    virtual int GetSessionCount() = 0;
    // Null outside 0 .. GetSessionCount() - 1.
    virtual ref_ptr<Session> GetSession(int index) = 0;
    // The session that is joining or joined; null when there is none. It may have left
    // the list (after the session-list connection was lost).
    virtual ref_ptr<Session> GetCurrentSession() = 0;
    // The client's local user: always the same object.
    virtual const ref_ptr<User>& GetCurrentUser() = 0;

    virtual bool IsServerConnected() = 0;

    // Sends the local user's name and mute state to the joined session.
    virtual void UpdateCurrentUserOnServer() = 0;
};

} // namespace Korvix
