/*
 * Wraps outgoing messages in a tunnel header and puts them directly on the carrier's socket, and
 * unwraps incoming frames for listeners registered under the inner message's own identifier. A
 * data frame can arrive by two routes: through the proxy to the asynchronous listeners, and
 * through OnMessageReceived to the ordinary ones. Sending and both routes depend on
 * m_remoteSystemConnected, which only a RemoteConnected control message sets and which Disconnect,
 * a carrier failure or loss, or RemoteDisconnected clears.
 */
#include "Private/Transport/TunnelConnection.h"

#include <cstring>

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/User.h"

namespace Korvix
{

// The view is written only on success, so a caller must not use it after false. A 4-byte frame is
// refused; a 5-byte one with valid parameters gives an inner size of 1, which is why callers may
// read m_inner[0] unchecked.
bool ReadTunnelFrame(const unsigned char* data, unsigned int size, TunnelFrameView& view)
{
    // The header and at least the inner message's identifier.
    if (data == nullptr || size <= kTunnelHeaderSize || data[0] != MessageID::TunnelData)
    {
        return false;
    }
    SendParameters params;
    if (!SendParameters::Read(data + 1, params))
    {
        return false;
    }
    view.m_params = params;
    view.m_inner = data + kTunnelHeaderSize;
    view.m_innerSize = size - kTunnelHeaderSize;
    return true;
}

// ---------------------------------------------------------------------------------------

TunnelConnection::AsyncListenerProxy::AsyncListenerProxy(
    const Callback2<const ref_ptr<NetworkConnection>&, NetworkInMessage&>& callback)
    : m_callback(callback)
{
}

void TunnelConnection::AsyncListenerProxy::OnMessageReceived(const ref_ptr<NetworkConnection>& connection,
                                                             NetworkInMessage& message)
{
    m_callback.Call(connection, message);
}

// ---------------------------------------------------------------------------------------

TunnelConnection::TunnelConnection(const ref_ptr<NetworkConnection>& carrier)
    : m_carrier(carrier),
      m_connectionGUID(0),
      m_sendBuffer(new unsigned char[kInitialSendBufferSize]),
      m_sendBufferCapacity(kInitialSendBufferSize),
      m_remoteSystemConnected(false),
      m_connectFailedEchoPending(false)
{
    KVX_ASSERT(m_carrier);

    m_carrier->AddListener(MessageID::TunnelData, this);
    m_carrier->AddListener(MessageID::TunnelControl, this);

    // A separate listener object keeps the two routes apart: registering this connection itself on
    // the asynchronous list would bring network-thread deliveries into OnMessageReceived, which
    // belongs to the driving thread.
    m_asyncProxy = new AsyncListenerProxy(CreateCallback2(this, &TunnelConnection::OnMessageReceivedAsync));
    m_carrier->AddListenerAsync(MessageID::TunnelData, m_asyncProxy.get());

    m_connectionGUID = DrawConnectionGUID();
}

TunnelConnection::~TunnelConnection()
{
    // Under the carrier's lock: a network-thread delivery in progress ends first, and none
    // reaches this connection afterwards.
    m_carrier->RemoveListenerAsync(MessageID::TunnelData, m_asyncProxy.get());
    m_asyncProxy = nullptr;

    m_carrier->RemoveListener(MessageID::TunnelData, this);
    m_carrier->RemoveListener(MessageID::TunnelControl, this);
}

bool TunnelConnection::IsConnected() const
{
    // A live carrier alone is not enough: until the bridge reports the far side, sends are refused
    // even though the socket could take them.
    return m_carrier->IsConnected() && m_remoteSystemConnected.load();
}

unsigned long long TunnelConnection::GetConnectionGUID() const
{
    return m_connectionGUID;
}

// Shared by Send, Broadcast and SendTo, which differ only in the bytes placed between the tunnel
// header and the message. The single send buffer is reused without a lock, so calls must stay on
// the driving thread.
bool TunnelConnection::SendFrame(const unsigned char* header, unsigned int headerSize,
                                 const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority,
                                 MessageReliability reliability, MessageChannel channel, bool releaseMessage)
{
    KVX_ASSERT(msg);

    bool sent = false;
    const ref_ptr<XSocket>& socket = m_carrier->GetSocket();
    if (IsConnected() && socket)
    {
        const unsigned int size = kTunnelHeaderSize + headerSize + msg->GetSize();
        // The buffer only grows, and its old bytes need no copying because each frame is rewritten
        // from the start. With no extra header, a 1020-byte message exactly fills the initial 1024
        // bytes; one of 1021 needs 1025 and reallocates.
        if (m_sendBufferCapacity < size)
        {
            m_sendBuffer = new unsigned char[size];
            m_sendBufferCapacity = size;
        }
        unsigned char* out = m_sendBuffer.get();
        out[0] = MessageID::TunnelData;
        // The same three values go into the header and to the socket below, so the bridge can
        // relay the frame with the parameters it was first sent with.
        out[1] = static_cast<unsigned char>(priority);
        out[2] = static_cast<unsigned char>(reliability);
        out[3] = static_cast<unsigned char>(channel);
        // Send passes a null header of size 0; the test keeps that null pointer away from memcpy.
        if (headerSize > 0)
        {
            memcpy(out + kTunnelHeaderSize, header, headerSize);
        }
        memcpy(out + kTunnelHeaderSize + headerSize, msg->GetData(), msg->GetSize());

        sent = socket->Send(out, size, priority, reliability, channel);
    }
    else
    {
        KVX_LOG_ERROR("%s", kNotConnectedError);
    }

    // Done on failure as well as success, so a caller that asked for release must not return the
    // message again when the result is false.
    if (releaseMessage)
    {
        m_carrier->ReturnMessage(msg);
    }
    return sent;
}

bool TunnelConnection::Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority,
                            MessageReliability reliability, MessageChannel channel, bool releaseMessage)
{
    return SendFrame(nullptr, 0, msg, priority, reliability, channel, releaseMessage);
}

void TunnelConnection::Broadcast(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority,
                                 MessageReliability reliability, MessageChannel channel, bool releaseMessage)
{
    unsigned char header[kBroadcastHeaderSize];
    WriteBroadcastHeader(header, priority, reliability, channel);
    SendFrame(header, kBroadcastHeaderSize, msg, priority, reliability, channel, releaseMessage);
}

void TunnelConnection::SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& msg,
                              MessagePriority priority, MessageReliability reliability, MessageChannel channel,
                              bool releaseMessage)
{
    KVX_ASSERT(msg);
    // Returning early bypasses SendFrame, so the release it would have done has to happen here.
    // The check also comes before user->GetID() is called.
    if (!HasSendToTarget(user))
    {
        if (releaseMessage)
        {
            m_carrier->ReturnMessage(msg);
        }
        return;
    }

    unsigned char header[kSendToHeaderSize];
    WriteSendToHeader(header, user->GetID(), role, priority, reliability, channel);
    SendFrame(header, kSendToHeaderSize, msg, priority, reliability, channel, releaseMessage);
}

ref_ptr<NetworkOutMessage> TunnelConnection::CreateMessage(unsigned char messageType)
{
    return m_carrier->CreateMessage(messageType);
}

void TunnelConnection::ReturnMessage(const ref_ptr<NetworkOutMessage>& msg)
{
    m_carrier->ReturnMessage(msg);
}

void TunnelConnection::Disconnect()
{
    // A later RemoteConnected from the bridge sets this again. Until then, a carrier disconnect
    // tells no listener, because OnDisconnected finds the flag already false.
    m_remoteSystemConnected = false;
}

ref_ptr<XString> TunnelConnection::GetRemoteAddress() const
{
    return m_carrier->GetRemoteAddress();
}

const ref_ptr<XSocket>& TunnelConnection::GetSocket() const
{
    return m_carrier->GetSocket();
}

void TunnelConnection::SetSocket(const ref_ptr<XSocket>& socket)
{
    KVX_ASSERT(false);
}

void TunnelConnection::NotifyConnectionEvent(
    void (NetworkConnectionListener::*method)(const ref_ptr<NetworkConnection>&))
{
    // This reference lasts for the whole notification, so a listener that drops its own reference
    // cannot destroy the connection midway.
    const ref_ptr<NetworkConnection> self(this);
    m_listeners.NotifyAll(method, self);
}

void TunnelConnection::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    // Connected only once the bridge says that the far side is there.
}

void TunnelConnection::OnConnectFailed(const ref_ptr<NetworkConnection>& connection)
{
    m_remoteSystemConnected = false;
    // The two calls of one failure alternate the flag: the first finds false, sets it and
    // notifies; the second finds true, clears it and returns. The next failure therefore starts
    // from false again.
    if (m_connectFailedEchoPending)
    {
        m_connectFailedEchoPending = false;
        return;
    }
    m_connectFailedEchoPending = true;
    NotifyConnectionEvent(&NetworkConnectionListener::OnConnectFailed);
}

void TunnelConnection::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    // The exchange lets only one call notify: the carrier's first call takes true and clears it,
    // and the repeated call for the second registration gets false.
    if (m_remoteSystemConnected.exchange(false))
    {
        NotifyConnectionEvent(&NetworkConnectionListener::OnDisconnected);
    }
}

void TunnelConnection::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    const unsigned char* data = message.GetData();
    const unsigned int size = message.GetSize();
    // An empty message has no identifier, so this must come before data[0] is read.
    if (size == 0)
    {
        return;
    }
    if (data[0] == MessageID::TunnelData)
    {
        OnTunnelData(data, size);
    }
    else if (data[0] == MessageID::TunnelControl)
    {
        OnTunnelControl(message);
    }
}

void TunnelConnection::OnTunnelData(const unsigned char* data, unsigned int size)
{
    TunnelFrameView frame;
    if (!ReadTunnelFrame(data, size, frame))
    {
        KVX_LOG_WARNING("Dropped a malformed tunnel data frame of %u bytes", size);
        return;
    }
    // Frames that arrive while the far side is not known to be there are dropped; after a
    // local Disconnect the bridge may still be relaying.
    if (!m_remoteSystemConnected.load())
    {
        return;
    }

    // Lookup uses the inner identifier, so listeners register for the message they want and never
    // see the tunnel header.
    const ref_ptr<ListenerList<NetworkConnectionListener>> list = m_listeners.Find(frame.m_inner[0]);
    if (!list)
    {
        return;
    }
    const ref_ptr<NetworkConnection> self(this);
    DeliverMessage(list, self, frame.m_inner, frame.m_innerSize);
}

void TunnelConnection::OnTunnelControl(NetworkInMessage& message)
{
    const unsigned char type = message.ReadByte();
    if (message.HasFailed())
    {
        KVX_LOG_WARNING("Dropped a tunnel control message without its type");
        return;
    }

    // The previous state is not consulted: a repeated RemoteConnected is told again.
    if (type == static_cast<unsigned char>(TunnelMsgType::RemoteConnected))
    {
        // The state changes before listeners are told, so one that sends from its OnConnected
        // passes the IsConnected check while the carrier is up.
        m_remoteSystemConnected = true;
        NotifyConnectionEvent(&NetworkConnectionListener::OnConnected);
    }
    else if (type == static_cast<unsigned char>(TunnelMsgType::RemoteDisconnected))
    {
        // Unlike a carrier loss, this notifies even when the flag was already false, for example
        // after a local Disconnect.
        m_remoteSystemConnected = false;
        NotifyConnectionEvent(&NetworkConnectionListener::OnDisconnected);
    }
}

void TunnelConnection::OnMessageReceivedAsync(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    // Held until delivery returns, so asynchronous listeners run under this lock and must not wait
    // for another thread that needs it.
    ScopedLock lock(m_asyncMutex);

    TunnelFrameView frame;
    // A malformed frame is reported by the host-thread delivery of the same frame.
    if (!ReadTunnelFrame(message.GetData(), message.GetSize(), frame) || !m_remoteSystemConnected.load())
    {
        return;
    }

    const ref_ptr<ListenerList<NetworkConnectionListener>> list = m_asyncListeners.Find(frame.m_inner[0]);
    if (!list || list->GetListenerCount() == 0)
    {
        return;
    }
    // Asynchronous listeners keep this connection alive while registered, so this
    // reference is never the last one.
    const ref_ptr<NetworkConnection> self(this);
    DeliverMessage(list, self, frame.m_inner, frame.m_innerSize);
}

} // namespace Korvix
