#include "Public/NetworkHandshake.h"

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

NetworkHandshake::NetworkHandshake(const ref_ptr<XSocket>& socket, const ref_ptr<HandshakeLogic>& logic,
                                   const CompletionCallback& callback)
    : m_socket(socket), m_logic(logic), m_callback(callback)
{
    KVX_ASSERT(m_socket);
    KVX_ASSERT(m_logic);

    m_listenerReceipt = m_socket->RegisterListener(this);

    // An accepted socket is normally connected already: send this side's message now.
    if (m_socket->IsConnected())
    {
        OnConnected(m_socket);
    }
}

NetworkHandshake::~NetworkHandshake()
{
    // Dropped before completion: leave the socket silently.
    m_listenerReceipt = nullptr;
}

void NetworkHandshake::Send(const ref_ptr<NetworkOutMessage>& msg)
{
    KVX_ASSERT(m_socket->IsConnected());
    m_socket->Send(msg->GetData(), msg->GetSize(), MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                   MessageChannel::Default);
}

void NetworkHandshake::OnConnected(const ref_ptr<XSocket>& socket)
{
    if (!m_socket)
    {
        return;
    }
    ref_ptr<NetworkOutMessage> msg(new NetworkOutMessageImpl());
    msg->Write(static_cast<unsigned char>(MessageID::HandshakePreamble));
    m_logic->CreateOutgoingMessage(msg);
    Send(msg);
}

void NetworkHandshake::OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason)
{
    if (reason == AccessKeyRefused || reason == AccessKeyRequired)
    {
        // The same key will be refused again: like a rejected handshake, not worth a retry.
        KVX_LOG_ERROR("Cannot connect to %s port %u: %s", socket ? socket->GetRemoteSystemName().c_str() : "",
                      socket ? static_cast<unsigned int>(socket->GetRemoteSystemPort()) : 0u,
                      reason == AccessKeyRequired ? SecureChannel::kServerRequiresKeyText
                                                  : SecureChannel::kKeyRefusedText);
        ReturnFailure(HandshakeResult::Rejected);
        return;
    }
    ReturnFailure(HandshakeResult::ConnectionFailed);
}

void NetworkHandshake::OnDisconnected(const ref_ptr<XSocket>& socket)
{
    ReturnFailure(HandshakeResult::ConnectionFailed);
}

void NetworkHandshake::OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size)
{
    if (!m_socket)
    {
        return;
    }

    NetworkInMessageImpl reader(data, size);
    const unsigned char preamble = reader.ReadByte();
    if (reader.HasFailed() || preamble != MessageID::HandshakePreamble)
    {
        KVX_LOG_ERROR("Invalid handshake preamble. Got %u. Expected %u", static_cast<unsigned int>(preamble),
                      static_cast<unsigned int>(MessageID::HandshakePreamble));
        ReturnFailure(HandshakeResult::Rejected);
        return;
    }

    bool accepted = m_logic->ValidateIncomingMessage(reader);
    if (accepted && reader.HasFailed())
    {
        // The logic read past the end of the peer's body and accepted the zeros it got.
        KVX_LOG_WARNING("Handshake message of %u bytes was shorter than expected; rejected", size);
        accepted = false;
    }

    if (accepted)
    {
        ReturnSuccess();
    }
    else
    {
        ReturnFailure(HandshakeResult::Rejected);
    }
}

void NetworkHandshake::OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                              unsigned int size)
{
    // The handshake works on the host thread only.
}

void NetworkHandshake::ReturnSuccess()
{
    // The owner may drop its reference inside the callback.
    const ref_ptr<NetworkHandshake> self(this);

    // The socket has no listener from here on, so the callback may register one.
    m_listenerReceipt = nullptr;
    const ref_ptr<XSocket> socket(m_socket);
    m_callback.Call(socket, socket->GetID(), HandshakeResult::Success);
    m_socket = nullptr;
}

void NetworkHandshake::ReturnFailure(HandshakeResult result)
{
    const ref_ptr<NetworkHandshake> self(this);
    if (!m_socket)
    {
        return;
    }

    const unsigned long long socketID = m_socket->GetID();
    m_listenerReceipt = nullptr;
    m_socket = nullptr;
    m_callback.Call(ref_ptr<XSocket>(), socketID, result);
}

} // namespace Korvix
