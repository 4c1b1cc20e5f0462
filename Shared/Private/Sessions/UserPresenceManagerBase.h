#pragma once

#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/UserPresenceManager.h"

namespace Korvix
{

// What the presence leader and follower share: the listeners, the paired connection and
// the one message they exchange, MessageID::UserPresence, whose body is
//   [name: string][mute i32: 1 or 0]
// in both directions. The subclasses decide who owns the values and when they go out.
//
// Host thread only. Holds a reference to the connection; the registration on it is
// undone by the Listener base when the manager goes.
class UserPresenceManagerBase : public UserPresenceManager, public NetworkConnectionListener
{
public:
    UserPresenceManagerBase(const UserPresenceManagerBase&) = delete;
    UserPresenceManagerBase& operator=(const UserPresenceManagerBase&) = delete;

    // UserPresenceManager
    void AddListener(UserPresenceManagerListener* listener) override;
    void RemoveListener(UserPresenceManagerListener* listener) override;

protected:
    // Registers for presence messages on the connection; sends nothing.
    explicit UserPresenceManagerBase(const ref_ptr<NetworkConnection>& connection);
    // Listeners still registered are let go with the manager.
    ~UserPresenceManagerBase() override;

    // Reads a presence body; false, with a warning, for one too short to hold both fields.
    static bool ReadPresence(NetworkInMessage& message, ref_ptr<XString>& name, bool& muted);
    // Sends a presence body while the connection is up; false (nothing sent) otherwise.
    bool SendPresence(const ref_ptr<XString>& name, bool muted);
    // Tells every listener that the local user's presence changed, newest listener first.
    // A listener may release the last reference to this manager; it lives until the end.
    void NotifyPresenceListeners() const;

    ref_ptr<User> m_localUser;
    ref_ptr<NetworkConnection> m_connection;

private:
    ref_ptr<ListenerList<UserPresenceManagerListener>> m_listeners;
};

} // namespace Korvix
