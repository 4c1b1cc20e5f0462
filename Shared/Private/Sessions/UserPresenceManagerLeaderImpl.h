#pragma once

#include "Private/Sessions/UserPresenceManagerBase.h"

namespace Korvix
{

// Presence on a primary device. The local user holds the authoritative name and mute
// state; every change, made here or asked for by the paired secondary, is pushed to the
// secondary while the paired connection is up, and always told to the listeners (among
// them the session manager, which reports the user to the session server).
//
// Nothing is compared with the previous values: every set pushes and notifies.
class UserPresenceManagerLeaderImpl : public UserPresenceManagerBase
{
public:
    // `user` must not be empty. Registers for presence messages on the connection; sends
    // nothing and notifies nobody.
    UserPresenceManagerLeaderImpl(const ref_ptr<NetworkConnection>& connection, ref_ptr<User> user);

    // UserPresenceManager
    bool GetMuteState() const override;
    void SetMuteState(bool muted) override;
    void SetName(const ref_ptr<XString>& name) override;
    ref_ptr<XString> GetName() const override;
    // `localUser` must not be empty (a programming error).
    void SetUser(const ref_ptr<User>& localUser) override;

protected:
    // A change asked for by the secondary.
    void OnPresenceReceived(const ref_ptr<XString>& name, bool muted) override;

private:
    void PushPresenceUpdate();
    void UpdateListeners();
};

} // namespace Korvix
