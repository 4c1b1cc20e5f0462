#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"

#include "Public/Log.h"

namespace Korvix
{

UserPresenceManagerFollowerImpl::UserPresenceManagerFollowerImpl(const ref_ptr<NetworkConnection>& connection)
    : UserPresenceManagerBase(connection)
    , m_requestedMuteState(false)
    , m_requestedName(new XString())
{
}

bool UserPresenceManagerFollowerImpl::GetMuteState() const
{
    return m_localUser != nullptr && m_localUser->GetMuteState();
}

void UserPresenceManagerFollowerImpl::SetMuteState(bool muted)
{
    m_requestedMuteState = muted;
    RequestPresenceUpdate();
}

void UserPresenceManagerFollowerImpl::SetName(const ref_ptr<XString>& name)
{
    if (name == nullptr)
    {
        KVX_LOG_ERROR("Null name passed to UserPresenceManager::SetName");
        return;
    }
    m_requestedName = name;
    RequestPresenceUpdate();
}

ref_ptr<XString> UserPresenceManagerFollowerImpl::GetName() const
{
    if (m_localUser != nullptr)
    {
        return m_localUser->GetName();
    }
    return new XString();
}

void UserPresenceManagerFollowerImpl::SetUser(const ref_ptr<User>& user)
{
    m_localUser = user;
    if (m_localUser != nullptr)
    {
        m_requestedMuteState = m_localUser->GetMuteState();
        m_requestedName = m_localUser->GetName();
    }
    else
    {
        m_requestedMuteState = false;
        m_requestedName = new XString();
    }
}

void UserPresenceManagerFollowerImpl::OnPresenceReceived(const ref_ptr<XString>& name, bool muted)
{
    // The leader's values are the current ones: a later request for one field must not
    // send back an older value of the other.
    m_requestedName = name;
    m_requestedMuteState = muted;

    if (m_localUser != nullptr)
    {
        m_localUser->SetMuteState(muted);
        m_localUser->SetName(name);
    }
    UpdateListeners();
}

void UserPresenceManagerFollowerImpl::UpdateListeners() const
{
    NotifyPresenceListeners();
}

void UserPresenceManagerFollowerImpl::RequestPresenceUpdate()
{
    // While paired the local user changes only when the leader's pushes arrive.
    if (SendPresence(m_requestedName, m_requestedMuteState))
    {
        return;
    }

    // Not paired: applied here and never sent; the next pairing brings the primary's
    // values back.
    if (m_localUser != nullptr)
    {
        m_localUser->SetName(m_requestedName);
        m_localUser->SetMuteState(m_requestedMuteState);
    }
    UpdateListeners();
}

} // namespace Korvix
