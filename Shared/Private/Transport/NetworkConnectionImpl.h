#pragma once

#include <map>

#include "Private/Transport/NetworkMessagePool.h"
#include "Public/Utils/Mutex.h"
#include "Public/ListenerList.h"
#include "Private/Transport/ConnectionWithListeners.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/Receipt.h"
#include "Public/XSocket.h"
#include "Public/XSocketListener.h"

namespace Korvix
{

// ---------------------------------------------------------------------------------------
// Send parameters and the broadcast / send-to envelopes.
//
// Broadcast (MessageID::Broadcast):  [135][priority][reliability][channel][inner message]
// SendTo    (MessageID::SendTo):     [136][priority][reliability][channel]
//                                    [target user ID, 4 bytes little-endian][role][0][0][0]
//                                    [inner message]
// The inner message is a whole message: its identifier byte, then its body.
// ---------------------------------------------------------------------------------------

static const unsigned int kBroadcastHeaderSize = 4;
static const unsigned int kSendToHeaderSize = 12;

// Send parameters as they travel in envelope and tunnel headers.
struct SendParameters
{
    MessagePriority m_priority;
    MessageReliability m_reliability;
    MessageChannel m_channel;

    // True when the three bytes name values the reliable-UDP layer accepts: priority 0-3,
    // reliability 0-4, channel below 32. Bytes from a peer are checked with this before
    // they are used for a send.
    static bool AreValid(unsigned char priority, unsigned char reliability, unsigned char channel);

    // Reads three checked bytes; false (and `out` untouched) when they are not valid.
    static bool Read(const unsigned char* bytes, SendParameters& out);
};

// Writes the 4-byte broadcast header to `out`.
void WriteBroadcastHeader(unsigned char* out, MessagePriority priority, MessageReliability reliability,
                          MessageChannel channel);

// Writes the 12-byte send-to header to `out`: the user ID little-endian whatever the
// machine's byte order, the role's low byte, three zero bytes.
void WriteSendToHeader(unsigned char* out, int targetUserID, ClientRole role, MessagePriority priority,
                       MessageReliability reliability, MessageChannel channel);

// A broadcast or send-to envelope read from received bytes. Points into those bytes.
struct EnvelopeView
{
    unsigned char m_type;      // MessageID::Broadcast or MessageID::SendTo
    SendParameters m_params;   // the inner message's send parameters, checked
    int m_targetUserID;        // SendTo only; -1 for a broadcast
    unsigned char m_targetRole; // SendTo only: 0 primary, 1 secondary, 255 both; 255 for a broadcast
    const unsigned char* m_inner; // the inner message, its identifier byte first
    unsigned int m_innerSize;     // at least 1 for a Valid envelope
};

enum class EnvelopeStatus
{
    Valid,     // `view` is filled
    Empty,     // the envelope ends with its header: nothing to forward, not an error
    Malformed, // not an envelope, shorter than its header, or send parameters out of range
};

// Reads the envelope that `data` (a whole received message, identifier first) holds.
// Nothing is logged: the receiver drops a Malformed envelope with one warning.
EnvelopeStatus ReadEnvelope(const unsigned char* data, unsigned int size, EnvelopeView& view);

// ---------------------------------------------------------------------------------------
// Shared by the connection implementations.

// Two independent 32-bit draws from the platform's non-deterministic source: high word first.
unsigned long long DrawConnectionGUID();

// The error line of a send on a connection that is not connected.
extern const char* const kNotConnectedError;

// True when a SendTo names its target. The envelope names its target by user ID: without
// a user there is nobody to send to, which is logged as a dropped message.
bool HasSendToTarget(const ref_ptr<User>& user);

// Hands one received message to every listener of `list`, last registered first. Each
// listener gets a reader of its own over `data`, positioned after the identifier byte.
// Positions that a listener removed during the delivery are skipped.
void DeliverMessage(const ref_ptr<ListenerList<NetworkConnectionListener>>& list,
                    const ref_ptr<NetworkConnection>& connection, const unsigned char* data, unsigned int size);

// Listeners registered under an identifier below MessageID::ConnectionEvents are filed there.
// ---------------------------------------------------------------------------------------

// A connection over one socket at a time. The same connection survives reconnections:
// its owner hands it the socket of each completed handshake with SetSocket, and its
// listeners stay registered throughout.
class NetworkConnectionImpl : public ConnectionWithListeners, public XSocketListener
{
public:
    static const unsigned int kInitialScratchSize = 1024;

    explicit NetworkConnectionImpl(const ref_ptr_ts<NetworkMessagePool>& pool);
    ~NetworkConnectionImpl() override;

    NetworkConnectionImpl(const NetworkConnectionImpl&) = delete;
    NetworkConnectionImpl& operator=(const NetworkConnectionImpl&) = delete;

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
    void Disconnect() override;
    ref_ptr<XString> GetRemoteAddress() const override;
    const ref_ptr<XSocket>& GetSocket() const override;
    void SetSocket(const ref_ptr<XSocket>& socket) override;

    // XSocketListener
    void OnConnected(const ref_ptr<XSocket>& connection) override;
    void OnConnectionFailed(const ref_ptr<XSocket>& connection, FailureReason reason) override;
    void OnDisconnected(const ref_ptr<XSocket>& connection) override;
    void OnMessageReceived(const ref_ptr<XSocket>& connection, const unsigned char* data,
                           unsigned int size) override;
    void OnMessageReceivedAsync(const ref_ptr<XSocket>& connection, const unsigned char* data,
                                unsigned int size) override;

    // A copy of the current socket (host thread).
    ref_ptr<XSocket> GetConnection() const;
    const ref_ptr_ts<NetworkMessagePool>& GetMessagePool() const { return m_messagePool; }

private:

    enum class ConnectionEvent
    {
        Connected,
        ConnectFailed,
        Disconnected,
    };

    void NotifyConnectionEvent(const ref_ptr<XSocket>& connection, ConnectionEvent event);
    // Sends `size` bytes on the current socket if it is connected. False, logged, when it
    // is not or when the socket did not take them.
    bool SendBytes(const unsigned char* data, unsigned int size, MessagePriority priority,
                   MessageReliability reliability, MessageChannel channel);
    // Makes the scratch buffer hold at least `size` bytes.
    void ReserveScratch(unsigned int size);
    void ReleaseToPool(const ref_ptr<NetworkOutMessage>& msg);
    // Replaces the socket and its receipt; the old ones are released after the socket
    // lock is let go, because releasing a socket reaches the socket manager.
    void ReplaceSocket(const ref_ptr<XSocket>& socket, const ref_ptr<Receipt>& receipt);



    // Written on the host thread under m_socketMutex; read there without it. Sends on the
    // network thread (the tunnel bridge's relay) read it under m_socketMutex, so the host
    // thread cannot drop the socket in the middle of such a send, and the network thread
    // never holds the last reference to a socket.
    ref_ptr<XSocket> m_socket;
    ref_ptr<Receipt> m_socketReceipt;
    mutable Mutex m_socketMutex;

    ref_ptr_ts<NetworkMessagePool> m_messagePool;
    unsigned long long m_connectionGUID;

    // Where Broadcast and SendTo assemble their envelopes (host thread only).
    scoped_array<unsigned char> m_scratch;
    unsigned int m_scratchCapacity;
};

} // namespace Korvix
