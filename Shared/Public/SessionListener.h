#pragma once

#include "Public/Listener.h"

namespace Korvix
{

// Told how this client's membership in one session changes. Every call has an empty
// default, so a listener overrides only what it needs; destroying a listener removes it
// from every session it was added to.
//
// Calls run on the host thread: OnJoiningSession inside Join, the events a Leave causes
// inside Leave, everything else inside the socket manager's update.
class SessionListener : public Listener
{
public:
    virtual ~SessionListener() {}

    // Join has started: the session is JOINING and is the current session.
    virtual void OnJoiningSession() {}
    // The server accepted the join: the session is JOINED.
    virtual void OnJoinSucceeded() {}
    // A join ended without success (handshake failed, the server refused, the connection
    // went, or the join was abandoned): the session is DISCONNECTED again.
    virtual void OnJoinFailed() {}
    // A joined session was left or lost: the session is DISCONNECTED.
    virtual void OnSessionDisconnected() {}
};

} // namespace Korvix
