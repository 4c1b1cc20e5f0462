/*
 * Carries messages and connection events between one replaceable socket and the registered
 * listeners, and builds and parses the envelopes for relayed messages. Outgoing messages, wrapped
 * or plain, end in SendBytes, which checks and uses the socket under m_socketMutex. Incoming ones
 * are matched to a listener list by their first byte and handed over by DeliverMessage. Connection
 * events go through NotifyConnectionEvent, which drops the socket before telling listeners of a
 * failure or a disconnect. Asynchronous deliveries run under m_asyncMutex, the others without it.
 */
#include "Private/Transport/NetworkConnectionImpl.h"

#include <cstring>
#include <random>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/ReliableUdp/PacketPriority.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/User.h"

namespace Korvix
{

const char* const kNotConnectedError = "Trying to send a message to a remote host that is not connected";

bool HasSendToTarget(const ref_ptr<User>& user)
{
    if (!user)
    {
        KVX_LOG_ERROR("SendTo needs a target user; the message was dropped");
        return false;
    }
    return true;
}

unsigned long long DrawConnectionGUID()
{
    std::random_device random;
    // Both draws are cut to 32 bits so the halves cannot overlap: high 1 and low 2 give
    // 0x100000002.
    const unsigned long long high = static_cast<uint32_t>(random());
    const unsigned long long low = static_cast<uint32_t>(random());
    return (high << 32) | low;
}

bool SendParameters::AreValid(unsigned char priority, unsigned char reliability, unsigned char channel)
{
    // The reliable-UDP layer's own limits, so that a checked header is never refused there.
    return priority < RakNet::NUMBER_OF_PRIORITIES && reliability < RakNet::NUMBER_OF_RELIABILITIES &&
           channel < RakNet::kNumberOfOrderingChannels;
}

bool SendParameters::Read(const unsigned char* bytes, SendParameters& out)
{
    if (!AreValid(bytes[0], bytes[1], bytes[2]))
    {
        return false;
    }
    out.m_priority = static_cast<MessagePriority>(bytes[0]);
    out.m_reliability = static_cast<MessageReliability>(bytes[1]);
    out.m_channel = static_cast<MessageChannel>(bytes[2]);
    return true;
}

void WriteBroadcastHeader(unsigned char* out, MessagePriority priority, MessageReliability reliability,
                          MessageChannel channel)
{
    out[0] = MessageID::Broadcast;
    out[1] = static_cast<unsigned char>(priority);
    out[2] = static_cast<unsigned char>(reliability);
    out[3] = static_cast<unsigned char>(channel);
}

void WriteSendToHeader(unsigned char* out, int targetUserID, ClientRole role, MessagePriority priority,
                       MessageReliability reliability, MessageChannel channel)
{
    out[0] = MessageID::SendTo;
    out[1] = static_cast<unsigned char>(priority);
    out[2] = static_cast<unsigned char>(reliability);
    out[3] = static_cast<unsigned char>(channel);
    // Converted to unsigned so that the shifts work on the plain bit pattern: 258 is written as 02
    // 01 00 00 and -1 as FF FF FF FF.
    const uint32_t id = static_cast<uint32_t>(targetUserID);
    out[4] = static_cast<unsigned char>(id & 0xFF);
    out[5] = static_cast<unsigned char>((id >> 8) & 0xFF);
    out[6] = static_cast<unsigned char>((id >> 16) & 0xFF);
    out[7] = static_cast<unsigned char>((id >> 24) & 0xFF);
    out[8] = static_cast<unsigned char>(static_cast<uint32_t>(role) & 0xFF);
    out[9] = 0;
    out[10] = 0;
    out[11] = 0;
}

// The checks run from the outside in, so no byte is read before the size is known to cover it.
EnvelopeStatus ReadEnvelope(const unsigned char* data, unsigned int size, EnvelopeView& view)
{
    if (data == nullptr || size == 0)
    {
        return EnvelopeStatus::Malformed;
    }

    unsigned int headerSize = 0;
    if (data[0] == MessageID::Broadcast)
    {
        headerSize = kBroadcastHeaderSize;
    }
    else if (data[0] == MessageID::SendTo)
    {
        headerSize = kSendToHeaderSize;
    }
    else
    {
        return EnvelopeStatus::Malformed;
    }

    // A SendTo of 11 bytes stops here; one of 12 bytes has its whole header and goes on.
    if (size < headerSize)
    {
        return EnvelopeStatus::Malformed;
    }

    // Read into a local, so that `view` stays unwritten unless the result is Valid.
    SendParameters params;
    if (!SendParameters::Read(data + 1, params))
    {
        return EnvelopeStatus::Malformed;
    }

    // Tested after the parameters, so a bare header with a bad priority is Malformed rather than
    // Empty.
    if (size == headerSize)
    {
        return EnvelopeStatus::Empty;
    }

    view.m_type = data[0];
    view.m_params = params;
    if (data[0] == MessageID::SendTo)
    {
        const uint32_t id = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
                            (static_cast<uint32_t>(data[6]) << 16) | (static_cast<uint32_t>(data[7]) << 24);
        // Undoes the byte order of WriteSendToHeader: 02 01 00 00 gives 258, and FF FF FF FF comes
        // back as -1.
        view.m_targetUserID = static_cast<int>(id);
        view.m_targetRole = data[8];
    }
    else
    {
        view.m_targetUserID = -1;
        view.m_targetRole = 0xFF;
    }
    // Nothing is copied, so the view can be used only while the received bytes live. A 20-byte
    // SendTo yields 8 inner bytes starting at offset 12.
    view.m_inner = data + headerSize;
    view.m_innerSize = size - headerSize;
    return EnvelopeStatus::Valid;
}

// ---------------------------------------------------------------------------------------

NetworkConnectionImpl::NetworkConnectionImpl(const ref_ptr_ts<NetworkMessagePool>& pool)
    : m_messagePool(pool),
      m_connectionGUID(DrawConnectionGUID()),
      m_scratch(new unsigned char[kInitialScratchSize]),
      m_scratchCapacity(kInitialScratchSize)
{
}

NetworkConnectionImpl::~NetworkConnectionImpl()
{
    // Leave the socket first, while every member is intact: once the receipt is released
    // the socket stops delivering to this connection.
    ReplaceSocket(nullptr, nullptr);

    // An asynchronous delivery that started before the unregistration ends before the
    // maps go away.
    ScopedLock fence(m_asyncMutex);
}

bool NetworkConnectionImpl::IsConnected() const
{
    // The answer may be outdated once the lock is released, which is why SendBytes repeats the
    // check under its own lock.
    ScopedLock lock(m_socketMutex);
    return m_socket && m_socket->GetStatus() == XSocket::Connected;
}

unsigned long long NetworkConnectionImpl::GetConnectionGUID() const
{
    return m_connectionGUID;
}

bool NetworkConnectionImpl::SendBytes(const unsigned char* data, unsigned int size, MessagePriority priority,
                                      MessageReliability reliability, MessageChannel channel)
{
    // Held over both the status check and the send, so that ReplaceSocket cannot change the socket
    // between them.
    ScopedLock lock(m_socketMutex);
    if (!m_socket || m_socket->GetStatus() != XSocket::Connected)
    {
        KVX_LOG_ERROR("%s", kNotConnectedError);
        return false;
    }
    return m_socket->Send(data, size, priority, reliability, channel);
}

void NetworkConnectionImpl::ReleaseToPool(const ref_ptr<NetworkOutMessage>& msg)
{
    m_messagePool->ReturnMessage(msg);
}

bool NetworkConnectionImpl::Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority,
                                 MessageReliability reliability, MessageChannel channel, bool releaseMessage)
{
    KVX_ASSERT(msg);

    const bool sent = SendBytes(msg->GetData(), msg->GetSize(), priority, reliability, channel);

    // Runs whether or not the send succeeded: with releaseMessage set the message goes back to the
    // pool either way, and the caller must not use it again.
    if (releaseMessage)
    {
        ReleaseToPool(msg);
    }
    return sent;
}

// Grows to exactly the size asked for and loses the old contents, so call it before writing the
// header. The capacity does not shrink: after a 5000-byte envelope it stays 5000, and smaller ones
// reuse the buffer.
void NetworkConnectionImpl::ReserveScratch(unsigned int size)
{
    if (m_scratchCapacity < size)
    {
        m_scratch = new unsigned char[size];
        m_scratchCapacity = size;
    }
}

void NetworkConnectionImpl::Broadcast(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority,
                                      MessageReliability reliability, MessageChannel channel, bool releaseMessage)
{
    KVX_ASSERT(msg);

    // Checked early to avoid assembling an envelope that cannot be sent. The result of SendBytes
    // is not returned, so callers of Broadcast do not learn of a failed send.
    if (!IsConnected())
    {
        KVX_LOG_ERROR("%s", kNotConnectedError);
    }
    else
    {
        // A 100-byte message becomes a 104-byte envelope: header at offset 0, the whole message,
        // identifier included, from offset 4.
        const unsigned int size = msg->GetSize() + kBroadcastHeaderSize;
        ReserveScratch(size);
        WriteBroadcastHeader(m_scratch.get(), priority, reliability, channel);
        memcpy(m_scratch.get() + kBroadcastHeaderSize, msg->GetData(), msg->GetSize());
        SendBytes(m_scratch.get(), size, priority, reliability, channel);
    }

    if (releaseMessage)
    {
        ReleaseToPool(msg);
    }
}

void NetworkConnectionImpl::SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& msg,
                                   MessagePriority priority, MessageReliability reliability, MessageChannel channel,
                                   bool releaseMessage)
{
    KVX_ASSERT(msg);

    // Without a user both branches below are skipped, which keeps user->GetID() from being reached
    // with a null user; the release at the end still happens.
    const bool hasTarget = HasSendToTarget(user);
    if (hasTarget && !IsConnected())
    {
        KVX_LOG_ERROR("%s", kNotConnectedError);
    }
    else if (hasTarget)
    {
        const unsigned int size = msg->GetSize() + kSendToHeaderSize;
        ReserveScratch(size);
        WriteSendToHeader(m_scratch.get(), user->GetID(), role, priority, reliability, channel);
        memcpy(m_scratch.get() + kSendToHeaderSize, msg->GetData(), msg->GetSize());
        SendBytes(m_scratch.get(), size, priority, reliability, channel);
    }

    if (releaseMessage)
    {
        ReleaseToPool(msg);
    }
}

ref_ptr<NetworkOutMessage> NetworkConnectionImpl::CreateMessage(unsigned char messageType)
{
    ref_ptr<NetworkOutMessage> msg = m_messagePool->AcquireMessage();
    // The identifier must be the first byte written, because receivers choose the listener list by
    // data[0] and skip exactly one byte before the body.
    msg->Write(messageType);
    return msg;
}

void NetworkConnectionImpl::ReturnMessage(const ref_ptr<NetworkOutMessage>& msg)
{
    KVX_ASSERT(msg);
    ReleaseToPool(msg);
}

void NetworkConnectionImpl::Disconnect()
{
    if (!m_socket || m_socket->GetStatus() == XSocket::Disconnected)
    {
        return;
    }
    KVX_LOG_INFO("Intentionally closing connection");
    // Passed as a copy, because m_socket is cleared during the call and a reference to the member
    // would turn null with it. Listeners are told before Disconnect returns.
    const ref_ptr<XSocket> socket(m_socket);
    OnDisconnected(socket);
}

ref_ptr<XString> NetworkConnectionImpl::GetRemoteAddress() const
{
    if (!m_socket)
    {
        return nullptr;
    }
    return new XString(m_socket->GetRemoteSystemName());
}

// Returns a reference to the member itself, which changes with the next swap; GetConnection gives
// a copy that keeps the socket it was taken from.
const ref_ptr<XSocket>& NetworkConnectionImpl::GetSocket() const
{
    return m_socket;
}

ref_ptr<XSocket> NetworkConnectionImpl::GetConnection() const
{
    return m_socket;
}

void NetworkConnectionImpl::ReplaceSocket(const ref_ptr<XSocket>& socket, const ref_ptr<Receipt>& receipt)
{
    ref_ptr<XSocket> oldSocket;
    ref_ptr<Receipt> oldReceipt;
    {
        ScopedLock lock(m_socketMutex);
        oldSocket = m_socket;
        oldReceipt = m_socketReceipt;
        m_socket = socket;
        m_socketReceipt = receipt;
    }
    // Unregister from the old socket before dropping it.
    oldReceipt = nullptr;
    oldSocket = nullptr;
}

// A new socket is installed and, if it is already connected, announced at once. Null closes a
// connected socket through OnDisconnected, so listeners hear of it. Swapping one socket for
// another raises no disconnect event for the old one.
void NetworkConnectionImpl::SetSocket(const ref_ptr<XSocket>& socket)
{
    if (socket)
    {
        if (m_socket)
        {
            KVX_LOG_INFO("NetworkConnection: Replacing an existing socket with a new one");
        }
        // Registered before the swap so that the socket and its receipt go in together under one
        // lock.
        const ref_ptr<Receipt> receipt = socket->RegisterListener(this);
        ReplaceSocket(socket, receipt);

        if (socket->GetStatus() == XSocket::Connected)
        {
            // A copy, since a listener told of the connection may replace m_socket during the
            // call.
            const ref_ptr<XSocket> current(m_socket);
            OnConnected(current);
        }
    }
    else if (m_socket)
    {
        if (m_socket->GetStatus() == XSocket::Connected)
        {
            KVX_LOG_INFO("NetworkConnection: Clearing open socket");
            const ref_ptr<XSocket> current(m_socket);
            OnDisconnected(current);
        }
        else
        {
            // This socket was not connected, so it is dropped without an event.
            ReplaceSocket(nullptr, nullptr);
        }
    }
}

void NetworkConnectionImpl::OnConnected(const ref_ptr<XSocket>& connection)
{
    NotifyConnectionEvent(connection, ConnectionEvent::Connected);
}

void NetworkConnectionImpl::OnConnectionFailed(const ref_ptr<XSocket>& connection, FailureReason reason)
{
    // The reason is not passed on: listeners learn only that the attempt failed.
    NotifyConnectionEvent(connection, ConnectionEvent::ConnectFailed);
}

void NetworkConnectionImpl::OnDisconnected(const ref_ptr<XSocket>& connection)
{
    NotifyConnectionEvent(connection, ConnectionEvent::Disconnected);
}

void NetworkConnectionImpl::NotifyConnectionEvent(const ref_ptr<XSocket>& connection, ConnectionEvent event)
{
    // Must come before ReplaceSocket, which clears m_socket for two of the three events.
    KVX_ASSERT(connection == m_socket);

    // A listener may drop the last outside reference to this connection.
    const ref_ptr<NetworkConnection> self(this);

    void (NetworkConnectionListener::*method)(const ref_ptr<NetworkConnection>&) = nullptr;
    switch (event)
    {
    case ConnectionEvent::Connected:
        method = &NetworkConnectionListener::OnConnected;
        break;
    case ConnectionEvent::ConnectFailed:
        method = &NetworkConnectionListener::OnConnectFailed;
        break;
    case ConnectionEvent::Disconnected:
        method = &NetworkConnectionListener::OnDisconnected;
        break;
    }

    if (event != ConnectionEvent::Connected)
    {
        // From here on the connection has no socket, so a listener may hand it a new one.
        ReplaceSocket(nullptr, nullptr);
    }

    // Told without m_asyncMutex, and before the asynchronous listeners.
    m_listeners.NotifyAll(method, self);

    // Connection events reach the asynchronous listeners on the calling thread; the lock keeps
    // them from overlapping a message delivery on the network thread.
    ScopedLock lock(m_asyncMutex);
    m_asyncListeners.NotifyAll(method, self);
}

void DeliverMessage(const ref_ptr<ListenerList<NetworkConnectionListener>>& list,
                    const ref_ptr<NetworkConnection>& connection, const unsigned char* data, unsigned int size)
{
    // Each listener reads the body from its start, whatever the others read.
    const int count = list->GetListenerCount();
    // The count is taken once: with three listeners the positions visited are 2, 1 and 0.
    for (int i = count - 1; i >= 0; --i)
    {
        // If the listener at 2 cuts a list of three down to one, position 1 is skipped here and
        // position 0 is still told.
        if (i >= list->GetListenerCount())
        {
            continue;
        }
        NetworkInMessageImpl reader(data, size);
        // Steps over the identifier, so `size` must be at least 1; both callers return early on an
        // empty message.
        reader.ReadByte();
        list->NotifyListener(i, &NetworkConnectionListener::OnMessageReceived, connection, reader);
    }
}

void NetworkConnectionImpl::OnMessageReceived(const ref_ptr<XSocket>& connection, const unsigned char* data,
                                              unsigned int size)
{
    KVX_ASSERT(connection == m_socket);

    if (size == 0)
    {
        return;
    }
    // The byte is looked up as it is, while registrations below ConnectionEvents are filed under
    // ConnectionEvents. A message with such a low identifier therefore finds no list and is
    // dropped.
    const ref_ptr<ListenerList<NetworkConnectionListener>> list = m_listeners.Find(data[0]);
    if (!list)
    {
        return;
    }

    const ref_ptr<NetworkConnection> self(this);
    DeliverMessage(list, self, data, size);
}

void NetworkConnectionImpl::OnMessageReceivedAsync(const ref_ptr<XSocket>& connection, const unsigned char* data,
                                                   unsigned int size)
{
    if (size == 0)
    {
        return;
    }

    // Taken before m_socketMutex, here and when a listener sends during the delivery. Code that
    // already holds m_socketMutex must not wait for this one, or the two threads could block each
    // other.
    ScopedLock lock(m_asyncMutex);

    const ref_ptr<ListenerList<NetworkConnectionListener>> list = m_asyncListeners.Find(data[0]);
    // A list stays in the table after its last listener has gone, so the count is tested too. The
    // claim below that registered listeners keep the connection alive needs at least one of them.
    if (!list || list->GetListenerCount() == 0)
    {
        return;
    }

    {
        // While the host thread swaps sockets, the old one may still deliver a packet that
        // it read just before; such a packet is not this connection's any more.
        ScopedLock socketLock(m_socketMutex);
        // The socket lock ends with this block, so listeners run without it and a slow one does
        // not hold up sends on other threads.
        if (connection != m_socket)
        {
            return;
        }
    }

    // Asynchronous listeners keep this connection alive while they are registered (and
    // cannot leave while this delivery holds the lock), so this reference is never the
    // last and the connection is never destroyed on the network thread.
    const ref_ptr<NetworkConnection> self(this);
    DeliverMessage(list, self, data, size);
}

} // namespace Korvix
