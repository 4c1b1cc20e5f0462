#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class Session;
class User;
class XString;

// Told how the session server's list of sessions and their users changes, and how this
// client's requests to create sessions end. Every call has an empty default; destroying a
// listener removes it from every session manager it was added to.
//
// Calls run on the host thread, inside the socket manager's update or inside the session
// manager call that causes them.
class SessionManagerListener : public Listener
{
public:
    virtual ~SessionManagerListener() {}

    // The server created the requested session, and joining it has started.
    virtual void OnCreateSucceeded(const ref_ptr<Session>& session) {}
    // The requested session could not be created, or not joined; `reason` says why.
    virtual void OnCreateFailed(const ref_ptr<XString>& reason) {}
    // A session entered the list, or the server announced a listed session again.
    virtual void OnSessionAdded(const ref_ptr<Session>& session) {}
    // A session left the list: the server closed it or no longer lists it.
    virtual void OnSessionClosed(const ref_ptr<Session>& session) {}
    // A user joined a listed session (also this client's own user when its join succeeds).
    virtual void OnUserJoinedSession(const ref_ptr<Session>& session, const ref_ptr<User>& user) {}
    // A user was removed from a listed session.
    virtual void OnUserLeftSession(const ref_ptr<Session>& session, const ref_ptr<User>& user) {}
    // A listed user's name and mute state were updated from the server.
    virtual void OnUserChanged(const ref_ptr<Session>& session, const ref_ptr<User>& user) {}
    // The session-list connection came up and the list was requested.
    virtual void OnServerConnected() {}
    // The session-list connection went and the list was emptied.
    virtual void OnServerDisconnected() {}
};

} // namespace Korvix
