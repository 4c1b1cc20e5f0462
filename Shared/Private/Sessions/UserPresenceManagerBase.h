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

    // NetworkConnectionListener: a presence message from the paired device. One too short
    // to hold both fields is dropped with a warning; the rest go to OnPresenceReceived.
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) final;

protected:
    // Registers for presence messages on the connection; sends nothing.
    explicit UserPresenceManagerBase(const ref_ptr<NetworkConnection>& connection);
    // Listeners still registered are let go with the manager.
    ~UserPresenceManagerBase() override;

    // The values that the paired device sent.
    virtual void OnPresenceReceived(const ref_ptr<XString>& name, bool muted) = 0;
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
