#pragma once

#include <atomic>

#include "Private/Transport/ConnectionWithListeners.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Public/Utils/Mutex.h"
#include "Public/Callback.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"

namespace Korvix
{

// ---------------------------------------------------------------------------------------
// Tunnel frames.
//
// Data (MessageID::TunnelData):     [141][priority][reliability][channel][inner message]
// Control (MessageID::TunnelControl): [142][TunnelMsgType]
//
// The header names the send parameters of the inner message, and the whole frame travels
// with them. The inner message is a plain message, or a broadcast or send-to envelope.
// ---------------------------------------------------------------------------------------

static const unsigned int kTunnelHeaderSize = 4;

enum class TunnelMsgType : unsigned char
{
    RemoteConnected = 0,    // both ends of the bridge are connected
    RemoteDisconnected = 1, // the other end is gone
};

// A tunnel data frame read from received bytes. Points into those bytes.
struct TunnelFrameView
{
    SendParameters m_params;      // checked
    const unsigned char* m_inner; // the inner message, its identifier byte first
    unsigned int m_innerSize;     // at least 1
};

// Reads the tunnel data frame that `data` (a whole received message, identifier first)
// holds. False for anything that is not a data frame with a header of valid send
// parameters and at least the inner identifier byte. Nothing is logged.
bool ReadTunnelFrame(const unsigned char* data, unsigned int size, TunnelFrameView& view);

// A connection whose messages travel inside tunnel data frames on another connection, its
// carrier: a secondary device's session connection through its primary, or, on the
// session server, the stand-in for a client's secondary device.
//
// It is connected while the carrier is connected and the bridge at the other end of the
// carrier has said that the far side is there (RemoteConnected). Connection events reach
// its host-thread listeners only.
//
// Sends, listener registration (except the asynchronous pair) and the host-thread
// delivery belong to the thread that drives the carrier's socket manager.
class TunnelConnection : public ConnectionWithListeners, public NetworkConnectionListener
{
public:
    static const unsigned int kInitialSendBufferSize = 1024;

    explicit TunnelConnection(const ref_ptr<NetworkConnection>& carrier);
    ~TunnelConnection() override;

    TunnelConnection(const TunnelConnection&) = delete;
    TunnelConnection& operator=(const TunnelConnection&) = delete;

    // NetworkConnection
    bool IsConnected() const override;
    unsigned long long GetConnectionGUID() const override;
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
              MessageReliability reliability = MessageReliability::ReliableOrdered,
              MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    void SendTo(const ref_ptr<User>& user, ClientRole role, const ref_ptr<NetworkOutMessage>& msg,
                MessagePriority priority = MessagePriority::Medium,
                MessageReliability reliability = MessageReliability::ReliableOrdered,
                MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    void Broadcast(const ref_ptr<NetworkOutMessage>& msg, MessagePriority priority = MessagePriority::Medium,
                   MessageReliability reliability = MessageReliability::ReliableOrdered,
                   MessageChannel channel = MessageChannel::Default, bool releaseMessage = true) override;
    ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) override;
    void ReturnMessage(const ref_ptr<NetworkOutMessage>& msg) override;
    // Only forgets that the far side is there: nothing is sent and no listener is told.
    void Disconnect() override;
    ref_ptr<XString> GetRemoteAddress() const override;
    const ref_ptr<XSocket>& GetSocket() const override;
    // Not supported: a tunnel has no socket of its own.
    void SetSocket(const ref_ptr<XSocket>& socket) override;

    // NetworkConnectionListener: the carrier's events and its 141 and 142 messages.
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    // Registered on the carrier's asynchronous list for tunnel data; forwards to
    // OnMessageReceivedAsync on the network thread.
    class AsyncListenerProxy : public AtomicRefCounted, public NetworkConnectionListener
    {
    public:
        explicit AsyncListenerProxy(const Callback2<const ref_ptr<NetworkConnection>&, NetworkInMessage&>& callback);
        void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

    private:
        Callback2<const ref_ptr<NetworkConnection>&, NetworkInMessage&> m_callback;
    };

    void OnMessageReceivedAsync(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message);
    void OnTunnelData(const unsigned char* data, unsigned int size);
    void OnTunnelControl(NetworkInMessage& message);
    void NotifyConnectionEvent(void (NetworkConnectionListener::*method)(const ref_ptr<NetworkConnection>&));
    // Frames header + payload + message in the send buffer and puts it on the carrier's
    // socket; `header` is `headerSize` bytes that follow the tunnel header. True when the
    // carrier's socket took the frame.
    bool SendFrame(const unsigned char* header, unsigned int headerSize, const ref_ptr<NetworkOutMessage>& msg,
                   MessagePriority priority, MessageReliability reliability, MessageChannel channel,
                   bool releaseMessage);

    ref_ptr<NetworkConnection> m_carrier;
    unsigned long long m_connectionGUID;
    scoped_array<unsigned char> m_sendBuffer;
    unsigned int m_sendBufferCapacity;
    ref_ptr<AsyncListenerProxy> m_asyncProxy;
    // Written on the driving thread, read by the network thread's delivery.
    std::atomic<bool> m_remoteSystemConnected;
    // Registered on the carrier under two identifiers, the tunnel hears every carrier
    // event twice in one pass; set between the two calls of a connect failure, so that
    // the tunnel's own listeners hear it once.
    bool m_connectFailedEchoPending;
};

} // namespace Korvix
