/*
 * Carries presence between a subclass and the paired device. An incoming message is read here and
 * handed to the subclass's OnPresenceReceived, while SendPresence writes the same two fields in
 * the same order, so reader and writer must change together. Listeners are told only when a
 * subclass calls NotifyPresenceListeners.
 */
#include "Private/Sessions/UserPresenceManagerBase.h"

#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

UserPresenceManagerBase::UserPresenceManagerBase(const ref_ptr<NetworkConnection>& connection)
    : m_connection(connection)
    , m_listeners(ListenerList<UserPresenceManagerListener>::Create())
{
    // The subclass is not constructed yet and OnPresenceReceived is still pure, so no message may
    // be delivered before construction ends.
    m_connection->AddListener(MessageID::UserPresence, this);
}

UserPresenceManagerBase::~UserPresenceManagerBase()
{
    m_listeners->RemoveAllListeners();
}

void UserPresenceManagerBase::AddListener(UserPresenceManagerListener* listener)
{
    m_listeners->AddListener(listener);
}

void UserPresenceManagerBase::RemoveListener(UserPresenceManagerListener* listener)
{
    m_listeners->RemoveListener(listener);
}

void UserPresenceManagerBase::OnMessageReceived(const ref_ptr<NetworkConnection>& connection,
                                                NetworkInMessage& message)
{
    const ref_ptr<XString> name = message.ReadString();
    const int muteValue = message.ReadInt32();
    // One check covers both reads, and neither value is used before it.
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Dropping a malformed user presence message (%u bytes)", message.GetSize());
        return;
    }
    // Any positive number means muted; 0 and negative numbers mean unmuted.
    OnPresenceReceived(name, muteValue > 0);
}

bool UserPresenceManagerBase::SendPresence(const ref_ptr<XString>& name, bool muted)
{
    if (!m_connection->IsConnected())
    {
        return false;
    }
    ref_ptr<NetworkOutMessage> msg = m_connection->CreateMessage(MessageID::UserPresence);
    msg->Write(name);
    // Written as an int to match the receiver's ReadInt32.
    msg->Write(static_cast<int>(muted ? 1 : 0));
    m_connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered, MessageChannel::Default,
                       true);
    return true;
}

void UserPresenceManagerBase::NotifyPresenceListeners() const
{
    const ref_ptr<const UserPresenceManagerBase> self(this);
    m_listeners->NotifyListeners(&UserPresenceManagerListener::OnUserPresenceChanged, m_localUser);
}

} // namespace Korvix
