#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

UserPresenceManagerLeaderImpl::UserPresenceManagerLeaderImpl(const ref_ptr<NetworkConnection>& connection,
                                                             ref_ptr<User> user)
    : m_listeners(ListenerList<UserPresenceManagerListener>::Create())
    , m_connection(connection)
{
    SetUser(user);
    m_connection->AddListener(MessageID::UserPresence, this);
}

UserPresenceManagerLeaderImpl::~UserPresenceManagerLeaderImpl()
{
    // The Listener base undoes the registration on the connection. Listeners still
    // registered here are let go with the manager.
    m_listeners->RemoveAllListeners();
}

void UserPresenceManagerLeaderImpl::AddListener(UserPresenceManagerListener* listener)
{
    m_listeners->AddListener(listener);
}

void UserPresenceManagerLeaderImpl::RemoveListener(UserPresenceManagerListener* listener)
{
    m_listeners->RemoveListener(listener);
}

bool UserPresenceManagerLeaderImpl::GetMuteState() const
{
    return m_localUser->GetMuteState();
}

void UserPresenceManagerLeaderImpl::SetMuteState(bool muted)
{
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

void UserPresenceManagerLeaderImpl::OnMessageReceived(const ref_ptr<NetworkConnection>& connection,
                                                      NetworkInMessage& message)
{
    const ref_ptr<XString> name = message.ReadString();
    const int muteValue = message.ReadInt32();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Dropping a malformed user presence message (%u bytes)", message.GetSize());
        return;
    }

    // Two pushes go back: the first with the new name and the old mute state, the second
    // with both new values. A listener told of the first may release this manager.
    const ref_ptr<UserPresenceManagerLeaderImpl> self(this);
    SetName(name);
    SetMuteState(muteValue > 0);
}

void UserPresenceManagerLeaderImpl::PushPresenceUpdate()
{
    if (m_connection->IsConnected())
    {
        ref_ptr<NetworkOutMessage> msg = m_connection->CreateMessage(MessageID::UserPresence);
        if (m_localUser != nullptr)
        {
            msg->Write(m_localUser->GetName());
            msg->Write(static_cast<int>(m_localUser->GetMuteState() ? 1 : 0));
        }
        else
        {
            msg->Write(ref_ptr<XString>(new XString()));
            msg->Write(0);
        }
        m_connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered,
                           MessageChannel::Default, true);
    }

    UpdateListeners();
}

void UserPresenceManagerLeaderImpl::UpdateListeners()
{
    KVX_ASSERT(m_localUser);
    // A listener may release the last reference to this manager.
    const ref_ptr<UserPresenceManagerLeaderImpl> self(this);
    m_listeners->NotifyListeners(&UserPresenceManagerListener::OnUserPresenceChanged, m_localUser);
}

} // namespace Korvix
