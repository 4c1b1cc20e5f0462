#pragma once

#include "Public/Callback.h"
#include "Public/HandshakeLogic.h"
#include "Public/NetworkOutMessage.h"
#include "Public/Receipt.h"
#include "Public/RefCounted.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"

namespace Korvix
{

// The first exchange on every new socket. As soon as the socket is connected each side
// sends one message: the preamble byte MessageID::HandshakePreamble, then the body its
// logic writes. A side completes when the peer's message has arrived and its logic has
// accepted it. The outcome is reported once through the completion callback:
// (socket, socketID, result) where socket is the handshaken socket on Success and null
// otherwise, and socketID is always the socket's ID.
//
// The owner keeps a reference to the handshake until the callback runs, and may drop it
// inside the callback. An owner that drops the handshake earlier gets no callback, and
// the socket is left without a listener.
//
// Host thread only: the handshake ignores the network thread's deliveries.
class NetworkHandshake : public RefCounted, public XSocketListener
{
public:
    typedef Callback3<const ref_ptr<XSocket>&, unsigned long long, HandshakeResult> CompletionCallback;

    // The socket must have no listener yet; it may be connecting or already connected (in
    // which case this side's message is sent before the constructor returns).
    NetworkHandshake(const ref_ptr<XSocket>& socket, const ref_ptr<HandshakeLogic>& logic,
                     const CompletionCallback& callback);
    ~NetworkHandshake() override;

    NetworkHandshake(const NetworkHandshake&) = delete;
    NetworkHandshake& operator=(const NetworkHandshake&) = delete;

    void OnConnected(const ref_ptr<XSocket>& socket) override;
    void OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason) override;
    void OnDisconnected(const ref_ptr<XSocket>& socket) override;
    void OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size) override;
    void OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                unsigned int size) override;

private:
    void Send(const ref_ptr<NetworkOutMessage>& msg);
    void ReturnSuccess();
    void ReturnFailure(HandshakeResult result);

    ref_ptr<XSocket> m_socket; // null once completed
    ref_ptr<HandshakeLogic> m_logic;
    CompletionCallback m_callback;
    ref_ptr<Receipt> m_listenerReceipt; // null once completed
};

} // namespace Korvix
