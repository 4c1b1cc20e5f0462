#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"

#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

UserPresenceManagerFollowerImpl::UserPresenceManagerFollowerImpl(const ref_ptr<NetworkConnection>& connection)
    : m_listeners(ListenerList<UserPresenceManagerListener>::Create())
    , m_connection(connection)
    , m_requestedMuteState(false)
    , m_requestedName(new XString())
{
    m_connection->AddListener(MessageID::UserPresence, this);
}

UserPresenceManagerFollowerImpl::~UserPresenceManagerFollowerImpl()
{
    // The Listener base undoes the registration on the connection. Listeners still
    // registered here are let go with the manager.
    m_listeners->RemoveAllListeners();
}

void UserPresenceManagerFollowerImpl::AddListener(UserPresenceManagerListener* listener)
{
    m_listeners->AddListener(listener);
}

void UserPresenceManagerFollowerImpl::RemoveListener(UserPresenceManagerListener* listener)
{
    m_listeners->RemoveListener(listener);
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

void UserPresenceManagerFollowerImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection,
                                                        NetworkInMessage& message)
{
    const ref_ptr<XString> name = message.ReadString();
    const int muteValue = message.ReadInt32();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Dropping a malformed user presence message (%u bytes)", message.GetSize());
        return;
    }
    const bool muted = muteValue > 0;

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
    // A listener may release the last reference to this manager.
    const ref_ptr<const UserPresenceManagerFollowerImpl> self(this);
    m_listeners->NotifyListeners(&UserPresenceManagerListener::OnUserPresenceChanged, m_localUser);
}

void UserPresenceManagerFollowerImpl::RequestPresenceUpdate()
{
    if (m_connection->IsConnected())
    {
        // The local user changes only when the leader's pushes arrive.
        ref_ptr<NetworkOutMessage> msg = m_connection->CreateMessage(MessageID::UserPresence);
        msg->Write(m_requestedName);
        msg->Write(static_cast<int>(m_requestedMuteState ? 1 : 0));
        m_connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered,
                           MessageChannel::Default, true);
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
