#include "Private/Transport/XSocketImpl.h"

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/PacketPriority.h"
#include "Private/Transport/SendBatch.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(XSocket, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(XSocketImpl, XSocket);

std::atomic<uint64_t> XSocketImpl::m_sCounter(0);

XSocketImpl::XSocketImpl(uint32_t peerID, const std::string& remoteName, unsigned short remotePort)
    : m_id(++m_sCounter), m_peerID(peerID), m_peer(nullptr), m_listener(nullptr), m_remoteName(remoteName),
      m_remotePort(remotePort), m_address(RakNet::UNASSIGNED_SYSTEM_ADDRESS), m_guid(RakNet::UNASSIGNED_RAKNET_GUID),
      m_status(Connecting)
{
}

XSocketImpl::~XSocketImpl()
{
    // The manager must forget this socket (and stop its asynchronous route) before any
    // other part of it is torn down.
    m_managerReceipt = nullptr;
}

bool XSocketImpl::Send(const unsigned char* data, unsigned int size, MessagePriority priority,
                       MessageReliability reliability, MessageChannel channel)
{
    // A connection tests IsConnected before it sends, but on the network thread (a tunnel
    // relaying a frame) the remote may disconnect in between: drop, do not abort.
    if (m_status.load() != Connected)
    {
        KVX_LOG_WARNING("Failed to send message to %s: the socket is not connected", m_remoteName.c_str());
        return false;
    }
    if (!m_peer)
    {
        return false;
    }

    Peer& peer = *m_peer.get();
    const RakNet::RakPeerInterface::FlushDeferral deferral(SendBatch::Add(m_peer));
    const uint32_t result = peer->Send(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                       static_cast<RakNet::PacketPriority>(priority),
                                       static_cast<RakNet::PacketReliability>(reliability),
                                       static_cast<char>(channel), RakNet::AddressOrGUID(m_address), false, 0);
    if (result == 0)
    {
        // The layer refuses sends to a remote that has just gone, or with bad parameters;
        // it has logged why. A connection it is closing itself (over a bound) is going
        // and its notice is on the way: one line for the closure is enough.
        if (peer->GetConnectionState(RakNet::AddressOrGUID(m_address)) != RakNet::IS_DISCONNECTING)
        {
            KVX_LOG_WARNING("Failed to send message to %s", m_remoteName.c_str());
        }
        return false;
    }
    return true;
}

uint64_t XSocketImpl::GetBytesWaitingToSend() const
{
    if (!m_peer)
    {
        return 0;
    }
    const Peer& peer = *m_peer.get();
    return peer->GetBytesWaitingToSend(RakNet::AddressOrGUID(m_address));
}

ref_ptr<Receipt> XSocketImpl::RegisterListener(XSocketListener* listener)
{
    {
        ScopedLock lock(m_listenerLock);
        KVX_ASSERT(m_listener == NULL);
        m_listener = listener;
    }
    return CreateRegistrationReceipt(ref_ptr<XSocketImpl>(this), &XSocketImpl::UnregisterListener, listener);
}

void XSocketImpl::UnregisterListener(XSocketListener* /*listener*/)
{
    // Waits for an asynchronous delivery in progress to finish.
    ScopedLock lock(m_listenerLock);
    KVX_ASSERT(m_listener != NULL);
    m_listener = nullptr;
}

void XSocketImpl::SetPeer(const ref_ptr_proxy<Peer>& peer)
{
    m_peer = peer;
    if (m_peer)
    {
        Peer& peer = *m_peer.get();
        if (peer->GetConnectionState(RakNet::AddressOrGUID(m_address)) == RakNet::IS_CONNECTED)
        {
            m_status = Connected;
        }
    }
}

void XSocketImpl::SetAddress(const RakNet::SystemAddress& address)
{
    m_address = address;
    char text[32];
    address.ToString(false, text);
    m_remoteName = text;
    m_remotePort = address.GetPort();
}

XSocketListener::FailureReason XSocketImpl::GetFailureReason(unsigned char messageID)
{
    switch (messageID)
    {
        case RakNet::ID_CONNECTION_ATTEMPT_FAILED:
            return XSocketListener::AttemptFailed;
        case RakNet::ID_ALREADY_CONNECTED:
            return XSocketListener::AlreadyConnected;
        case RakNet::ID_NO_FREE_INCOMING_CONNECTIONS:
            return XSocketListener::NoFreeConnections;
        default:
            return XSocketListener::Other;
    }
}

void XSocketImpl::OnReceiveMessage(const ref_ptr<const Message>& message)
{
    // Keeps this socket alive through the call even if the listener lets go of it.
    ref_ptr<XSocket> self(this);
    const unsigned char messageID = message->GetMessageID();

    switch (messageID)
    {
        case RakNet::ID_CONNECTION_REQUEST_ACCEPTED:
            m_status = Connected;
            if (m_listener != nullptr)
            {
                m_listener->OnConnected(self);
            }
            return;

        case RakNet::ID_CONNECTION_ATTEMPT_FAILED:
        case RakNet::ID_ALREADY_CONNECTED:
        case RakNet::ID_NO_FREE_INCOMING_CONNECTIONS:
            m_status = Disconnected;
            if (m_listener != nullptr)
            {
                m_listener->OnConnectionFailed(self, GetFailureReason(messageID));
            }
            return;

        case RakNet::ID_INVALID_PASSWORD:
        {
            // The layer's refusal for the access key; its second byte says which.
            const bool required = message->GetSize() >= 2 &&
                                  message->GetData()[1] == static_cast<unsigned char>(RakNet::KeyNotice::RemoteRequiresKey);
            m_status = Disconnected;
            if (m_listener != nullptr)
            {
                m_listener->OnConnectionFailed(self, required ? XSocketListener::AccessKeyRequired
                                                              : XSocketListener::AccessKeyRefused);
            }
            return;
        }

        case RakNet::ID_DISCONNECTION_NOTIFICATION:
        case RakNet::ID_CONNECTION_LOST:
            m_status = Disconnected;
            if (m_listener != nullptr)
            {
                m_listener->OnDisconnected(self);
            }
            return;

        case RakNet::ID_IP_RECENTLY_CONNECTED:
            KVX_LOG_INFO("Connection attempt rejected because it was too soon after the last connection");
            return;

        default:
            break;
    }

    if (messageID >= RakNet::ID_USER_PACKET_ENUM)
    {
        if (m_listener != nullptr)
        {
            m_listener->OnMessageReceived(self, message->GetData(), message->GetSize());
        }
        else
        {
            KVX_LOG_ERROR("XSocket received message with no listener");
        }
    }
}

void XSocketImpl::OnReceiveMessageAsync(const ref_ptr<const Message>& message)
{
    if (message->GetMessageID() < RakNet::ID_USER_PACKET_ENUM)
    {
        return;
    }

    ScopedLock lock(m_listenerLock);
    if (m_listener == nullptr)
    {
        // Also the case while this socket is being destroyed: its listener's receipt,
        // which held a reference, is gone, so no reference may be taken here.
        return;
    }
    // The listener's receipt holds a reference and cannot release it while the lock is
    // held, so this temporary reference is not the last one. The count is tested anyway:
    // a socket whose destruction has begun must never be handed out again.
    if (!TryAddRef())
    {
        return;
    }
    ref_ptr<XSocket> self(this);
    RemoveRef();
    m_listener->OnMessageReceivedAsync(self, message->GetData(), message->GetSize());
}

} // namespace Korvix
