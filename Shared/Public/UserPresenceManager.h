#pragma once

#include "Public/RefCounted.h"
#include "Public/User.h"
#include "Public/UserPresenceManagerListener.h"
#include "Public/XString.h"

namespace Korvix
{

// Keeps the name and mute state of the one participant that a primary device and its
// paired secondary speak for the same on both devices, over message
// MessageID::UserPresence on the paired connection. The primary runs the leader, which
// owns the values; the secondary runs the follower, which asks the leader for changes
// while paired and applies them itself otherwise.
//
// Host thread only.
class UserPresenceManager : public AtomicRefCounted
{
public:
    virtual ~UserPresenceManager() {}

    // A null or already added listener is ignored.
    virtual void AddListener(UserPresenceManagerListener* listener) = 0;
    virtual void RemoveListener(UserPresenceManagerListener* listener) = 0;

    // False on a follower that has no user yet.
    virtual bool GetMuteState() const = 0;
    virtual void SetMuteState(bool muted) = 0;

    // A null name is refused with an error line.
    virtual void SetName(const ref_ptr<XString>& name) = 0;
    // A new reference to the local user's name; an empty text on a follower that has no
    // user yet.
    virtual ref_ptr<XString> GetName() const = 0;

    // Makes `user` the local user. Sends nothing and notifies nobody.
    virtual void SetUser(const ref_ptr<User>& user) = 0;
};

} // namespace Korvix
