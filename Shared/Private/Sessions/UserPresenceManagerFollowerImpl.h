#pragma once

#include "Private/Sessions/UserPresenceManagerBase.h"

namespace Korvix
{

// Presence on a secondary device. While paired, a change is only asked of the leader and
// the local user changes when the leader's pushes arrive; while not paired, the change is
// applied to the local user at once and is not sent later (the next pairing brings the
// primary's values back).
//
// Every request carries both the name and the mute state. The requested values are the
// ones last set on this device or last received from the leader, so that changing one
// of them never sends back a stale value of the other.
class UserPresenceManagerFollowerImpl : public UserPresenceManagerBase
{
public:
    // Registers for presence messages on the connection; sends nothing.
    explicit UserPresenceManagerFollowerImpl(const ref_ptr<NetworkConnection>& connection);

    // UserPresenceManager
    bool GetMuteState() const override;
    void SetMuteState(bool muted) override;
    void SetName(const ref_ptr<XString>& name) override;
    ref_ptr<XString> GetName() const override;
    // Takes the user's name and mute state as the requested values. An empty user leaves
    // the follower without a user, as before pairing.
    void SetUser(const ref_ptr<User>& user) override;

protected:
    // A push from the leader.
    void OnPresenceReceived(const ref_ptr<XString>& name, bool muted) override;

    virtual void UpdateListeners() const;
    virtual void RequestPresenceUpdate();

private:
    bool m_requestedMuteState;
    ref_ptr<XString> m_requestedName;
};

} // namespace Korvix
