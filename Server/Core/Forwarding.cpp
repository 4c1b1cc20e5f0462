/*
 * Relays enveloped client messages. Both forwarders register themselves as listeners on the
 * connections they hold, and both handle an envelope the same way: ReadForwardableEnvelope checks
 * it and fills a view, CopyInnerMessage builds one outgoing message from that view, and the copy
 * goes to the chosen targets with the sender's parameters before it is returned to the source.
 * They differ in the choice of targets: one walks a list and skips the source, the other looks up
 * a user ID in a map of connection pairs.
 */
#include "Server/Core/Forwarding.h"

#include <algorithm>
#include <string>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

namespace
{

// Used for log texts only, so a null source or a missing address gives a placeholder instead of
// failing.
std::string DescribeSource(const ref_ptr<NetworkConnection>& source)
{
    const ref_ptr<XString> address = source ? source->GetRemoteAddress() : ref_ptr<XString>();
    return address ? address->GetString() : std::string("unknown machine");
}

// Reads the envelope of a received message; true when it holds an inner message that may
// be forwarded. An envelope that ends with its header carries nothing and is dropped
// quietly; one that is cut short, names send parameters out of range or wraps anything
// but an application message is refused with a warning.
bool ReadForwardableEnvelope(const ref_ptr<NetworkConnection>& source, NetworkInMessage& message, const char* kind,
                             EnvelopeView& view)
{
    const EnvelopeStatus status = ReadEnvelope(message.GetData(), message.GetSize(), view);
    if (status == EnvelopeStatus::Empty)
    {
        return false;
    }
    if (status == EnvelopeStatus::Malformed)
    {
        KVX_LOG_WARNING("Refused a %s envelope of %u bytes from %s: cut short or invalid send parameters", kind,
                        message.GetSize(), DescribeSource(source).c_str());
        return false;
    }
    // The first inner byte is the message identifier; an empty envelope has already returned
    // above, so that byte exists. 151 passes and 150 does not. An inner 135 or 136 is refused too,
    // so an envelope cannot carry another envelope through the relay.
    if (view.m_inner[0] < kFirstApplicationMessageID)
    {
        KVX_LOG_WARNING("Refused a %s envelope from %s: inner message %u is not an application message", kind,
                        DescribeSource(source).c_str(), static_cast<unsigned int>(view.m_inner[0]));
        return false;
    }
    return true;
}

// One outgoing copy of the inner message, from the source connection's pool.
ref_ptr<NetworkOutMessage> CopyInnerMessage(const ref_ptr<NetworkConnection>& source, const EnvelopeView& view)
{
    ref_ptr<NetworkOutMessage> copy = source->CreateMessage(view.m_inner[0]);
    // The identifier already went to CreateMessage, so only the bytes after it are appended: an
    // inner message of 5 bytes writes 4. One that is just its identifier has no payload to write.
    if (view.m_innerSize > 1)
    {
        copy->WriteArray(view.m_inner + 1, view.m_innerSize - 1);
    }
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------------------

BroadcastForwarder::BroadcastForwarder() {}

BroadcastForwarder::~BroadcastForwarder()
{
    // Every held connection was given this object as a listener, so the registration is withdrawn
    // from each before the object is gone.
    for (const ref_ptr<NetworkConnection>& connection : m_connections)
    {
        connection->RemoveListener(MessageID::Broadcast, this);
    }
}

void BroadcastForwarder::AddConnection(const ref_ptr<NetworkConnection>& connection)
{
    connection->AddListener(MessageID::Broadcast, this);
    m_connections.push_back(connection);
}

void BroadcastForwarder::RemoveConnection(const ref_ptr<NetworkConnection>& connection)
{
    std::vector<ref_ptr<NetworkConnection>>::iterator found =
        std::find(m_connections.begin(), m_connections.end(), connection);
    // Without a match the listener is left alone too, so the list and the registrations stay in
    // step.
    if (found == m_connections.end())
    {
        return;
    }
    connection->RemoveListener(MessageID::Broadcast, this);
    m_connections.erase(found);
}

void BroadcastForwarder::OnMessageReceived(const ref_ptr<NetworkConnection>& source, NetworkInMessage& message)
{
    EnvelopeView view;
    if (!ReadForwardableEnvelope(source, message, "broadcast", view))
    {
        return;
    }

    // One copy serves every target, so it is built once before the loop and given back only after
    // the last send.
    ref_ptr<NetworkOutMessage> copy = CopyInnerMessage(source, view);
    for (size_t i = 0; i < m_connections.size(); ++i)
    {
        const ref_ptr<NetworkConnection>& target = m_connections[i];
        // The sender does not hear its own broadcast, and a connection that is down is passed over
        // while it stays in the list.
        if (target == source || !target->IsConnected())
        {
            continue;
        }
        target->Send(copy, view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel, false);
    }
    source->ReturnMessage(copy);
}

// ---------------------------------------------------------------------------------------

SendToForwarder::SendToForwarder() {}

SendToForwarder::~SendToForwarder()
{
    // Both halves of each pair were registered in AddUser, so both are withdrawn here.
    for (std::map<int, ConnectionPair>::value_type& entry : m_connections)
    {
        entry.second.first->RemoveListener(MessageID::SendTo, this);
        entry.second.second->RemoveListener(MessageID::SendTo, this);
    }
}

void SendToForwarder::AddUser(int userID, const ref_ptr<NetworkConnection>& primary,
                              const ref_ptr<NetworkConnection>& secondary)
{
    // A pair replaced under the same ID stops being heard: only the stored pair is.
    RemoveUser(userID);
    primary->AddListener(MessageID::SendTo, this);
    secondary->AddListener(MessageID::SendTo, this);
    m_connections[userID] = ConnectionPair(primary, secondary);
}

void SendToForwarder::RemoveUser(int userID)
{
    std::map<int, ConnectionPair>::iterator found = m_connections.find(userID);
    if (found == m_connections.end())
    {
        return;
    }
    found->second.first->RemoveListener(MessageID::SendTo, this);
    found->second.second->RemoveListener(MessageID::SendTo, this);
    m_connections.erase(found);
}

void SendToForwarder::OnMessageReceived(const ref_ptr<NetworkConnection>& source, NetworkInMessage& message)
{
    EnvelopeView view;
    if (!ReadForwardableEnvelope(source, message, "send-to", view))
    {
        return;
    }

    // The ID comes from the client, so it is looked up with find, which adds no entry for an
    // unknown user. The source is not compared with the result: a user may address its own
    // devices.
    std::map<int, ConnectionPair>::const_iterator target = m_connections.find(view.m_targetUserID);
    if (target == m_connections.end())
    {
        // The user is not (or no longer) in the session.
        return;
    }
    // Role 0 sets only the first flag, 1 only the second and 0xFF both. Any other value, such as
    // 2, sets neither and ends below before a message is taken from the source's pool.
    const bool toPrimary = view.m_targetRole == 0 || view.m_targetRole == 0xFF;
    const bool toSecondary = view.m_targetRole == 1 || view.m_targetRole == 0xFF;
    if (!toPrimary && !toSecondary)
    {
        return;
    }

    // Hold the targets: a send that fails may reach listeners that change the map.
    const ConnectionPair targets = target->second;
    ref_ptr<NetworkOutMessage> copy = CopyInnerMessage(source, view);
    if (toPrimary)
    {
        targets.first->Send(copy, view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel,
                            false);
    }
    if (toSecondary)
    {
        targets.second->Send(copy, view.m_params.m_priority, view.m_params.m_reliability, view.m_params.m_channel,
                             false);
    }
    // The copy goes back once, to the connection that created it, whether one or two sends used
    // it.
    source->ReturnMessage(copy);
}

} // namespace Korvix
