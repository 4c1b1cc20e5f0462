/*
 * Applies presence changes to the local user and then announces them. Setters called here and
 * requests from the paired device take the same path: SetName or SetMuteState changes the user,
 * then PushPresenceUpdate sends both fields and tells the listeners.
 */
#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

UserPresenceManagerLeaderImpl::UserPresenceManagerLeaderImpl(const ref_ptr<NetworkConnection>& connection,
                                                             ref_ptr<User> user)
    : UserPresenceManagerBase(connection)
{
    // Goes through SetUser for its assertion; the getters and setters dereference the user without
    // a check.
    SetUser(user);
}

bool UserPresenceManagerLeaderImpl::GetMuteState() const
{
    return m_localUser->GetMuteState();
}

void UserPresenceManagerLeaderImpl::SetMuteState(bool muted)
{
    // The user must change before the push, which reads the values back from it.
    m_localUser->SetMuteState(muted);
    PushPresenceUpdate();
}

void UserPresenceManagerLeaderImpl::SetName(const ref_ptr<XString>& name)
{
    if (name == nullptr)
    {
        KVX_LOG_ERROR("Null name passed to UserPresenceManagerLeaderImpl::SetName");
        return;
    }
    m_localUser->SetName(name);
    PushPresenceUpdate();
}

ref_ptr<XString> UserPresenceManagerLeaderImpl::GetName() const
{
    return m_localUser->GetName();
}

void UserPresenceManagerLeaderImpl::SetUser(const ref_ptr<User>& localUser)
{
    KVX_ASSERT(localUser);
    m_localUser = localUser;
}

void UserPresenceManagerLeaderImpl::OnPresenceReceived(const ref_ptr<XString>& name, bool muted)
{
    // Two pushes go back: the first with the new name and the old mute state, the second
    // with both new values. A listener told of the first may release this manager.
    const ref_ptr<UserPresenceManagerLeaderImpl> self(this);
    SetName(name);
    SetMuteState(muted);
}

void UserPresenceManagerLeaderImpl::PushPresenceUpdate()
{
    if (m_localUser != nullptr)
    {
        SendPresence(m_localUser->GetName(), m_localUser->GetMuteState());
    }
    else
    {
        SendPresence(new XString(), false);
    }
    // Runs even when SendPresence sent nothing. Coming after the send, it lets a listener that
    // sets a new value send that value later than this one.
    UpdateListeners();
}

void UserPresenceManagerLeaderImpl::UpdateListeners()
{
    KVX_ASSERT(m_localUser);
    NotifyPresenceListeners();
}

} // namespace Korvix
