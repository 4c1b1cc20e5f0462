/*
 * Registers one listener on two connections and forwards each well-formed data frame to whichever
 * connection did not deliver it. Connection state is never stored: every decision asks the two
 * connections afresh through IsConnected. Control messages are sent from the constructor, the
 * connection events and the destructor, while frames pass through OnMessageReceived without
 * touching any bridge state other than the fixed pair of pointers.
 */
#include "Private/Transport/TunnelBridge.h"

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

TunnelBridge::TunnelBridge(const ref_ptr<NetworkConnection>& first, const ref_ptr<NetworkConnection>& second)
{
    KVX_ASSERT(first);
    KVX_ASSERT(second);
    m_connections[0] = first;
    m_connections[1] = second;

    // The asynchronous lists also carry both connections' connection events, on the host
    // thread.
    m_connections[0]->AddListenerAsync(MessageID::TunnelData, this);
    m_connections[1]->AddListenerAsync(MessageID::TunnelData, this);

    // Both connections may already be up when the bridge is built; this announces that state
    // without waiting for another OnConnected.
    SendConnectionMessages();
}

TunnelBridge::~TunnelBridge()
{
    // Under each connection's lock: a relay in progress ends before the bridge goes.
    m_connections[0]->RemoveListenerAsync(MessageID::TunnelData, this);
    m_connections[1]->RemoveListenerAsync(MessageID::TunnelData, this);

    // With just one side up nothing is sent here, because telling the survivor is the job of
    // OnDisconnected.
    if (IsConnected())
    {
        SendTunnelControlMessage(m_connections[0], TunnelMsgType::RemoteDisconnected);
        SendTunnelControlMessage(m_connections[1], TunnelMsgType::RemoteDisconnected);
    }
}

bool TunnelBridge::IsConnected() const
{
    return m_connections[0]->IsConnected() && m_connections[1]->IsConnected();
}

void TunnelBridge::SendConnectionMessages()
{
    if (IsConnected())
    {
        SendTunnelControlMessage(m_connections[0], TunnelMsgType::RemoteConnected);
        SendTunnelControlMessage(m_connections[1], TunnelMsgType::RemoteConnected);
    }
}

void TunnelBridge::SendTunnelControlMessage(const ref_ptr<NetworkConnection>& connection, TunnelMsgType type) const
{
    // Callers may pass a connection that is down: OnDisconnected relies on this when both ends
    // have gone.
    if (!connection || !connection->IsConnected())
    {
        return;
    }
    ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(MessageID::TunnelControl);
    msg->Write(static_cast<unsigned char>(type));
    connection->Send(msg, MessagePriority::Medium, MessageReliability::ReliableOrdered, MessageChannel::Default, true);
}

ref_ptr<NetworkConnection> TunnelBridge::GetOtherConnection(const ref_ptr<NetworkConnection>& connection)
{
    return connection == m_connections[0] ? m_connections[1] : m_connections[0];
}

void TunnelBridge::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    // When the first side connects, IsConnected is still false and nothing is sent; the second
    // side's event then tells both.
    SendConnectionMessages();
}

void TunnelBridge::OnConnectFailed(const ref_ptr<NetworkConnection>& connection)
{
}

void TunnelBridge::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    SendTunnelControlMessage(GetOtherConnection(connection), TunnelMsgType::RemoteDisconnected);
}

void TunnelBridge::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const unsigned char* data = message.GetData();
    const unsigned int size = message.GetSize();

    // The header comes from a peer: its send parameters are checked before they are used.
    TunnelFrameView frame;
    if (!ReadTunnelFrame(data, size, frame))
    {
        KVX_LOG_WARNING("Dropped a malformed tunnel data frame of %u bytes", size);
        return;
    }

    const ref_ptr<NetworkConnection> other = GetOtherConnection(connection);
    if (!other || !other->IsConnected())
    {
        KVX_LOG_WARNING("Received a tunnel message but the receipient is not connected");
        return;
    }

    // The identifier goes in through CreateMessage and the rest is appended, so a 10-byte frame
    // becomes data[0] plus 9 bytes. ReadTunnelFrame has refused sizes of 4 or less, so size - 1
    // cannot wrap.
    ref_ptr<NetworkOutMessage> msg = other->CreateMessage(data[0]);
    msg->WriteArray(data + 1, size - 1);
    other->Send(msg, frame.m_params.m_priority, frame.m_params.m_reliability, frame.m_params.m_channel, true);
}

} // namespace Korvix
