#pragma once

// A stand-in for the session server, for tests of the client's session manager and
// sessions over loopback. It listens on two free ports of its own socket manager: one that
// speaks the session-list handshake, one that speaks a session's handshake. Each accepted
// client gets a connection that records every session-control text it receives and the
// identifier of every message; the test sends whatever session-control texts (or raw
// message bodies) it likes back. The session port answers join requests on its own
// unless told otherwise.
//
// Everything runs on the test's thread: pump the server's Update together with the
// client's socket manager (Korvix::Test::PumpUntil).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Public/HandshakeLogic.h"
#include "Public/IUpdateable.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkHandshake.h"
#include "Public/XSocketManager.h"

namespace Korvix
{
namespace Test
{

// Sends one unsigned 32-bit schema version and accepts exactly that version from the peer;
// for a server of another protocol version than the client's.
class FixedSchemaVersionLogic : public HandshakeLogic
{
public:
    explicit FixedSchemaVersionLogic(unsigned int version) : m_version(version) {}

    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override { message->Write(m_version); }
    bool ValidateIncomingMessage(NetworkInMessage& message) const override
    {
        const unsigned int version = message.ReadUInt32();
        return !message.HasFailed() && version == m_version;
    }

private:
    unsigned int m_version;
};

// One listening port of the scripted server and the one client connection it keeps (a
// newer client replaces an older one).
class ScriptedServerPort : public IncomingXSocketListener, public NetworkConnectionListener
{
public:
    ScriptedServerPort();
    ~ScriptedServerPort() override;

    // Listens on `port` of `manager`; each new socket runs a handshake with a logic from
    // `makeLogic`.
    typedef ref_ptr<HandshakeLogic> (*LogicFactory)(const ScriptedServerPort& port);
    void Listen(const ref_ptr<XSocketManager>& manager, unsigned short port, LogicFactory makeLogic);
    void StopListening();

    bool IsClientConnected() const { return m_connection->IsConnected(); }
    const ref_ptr<NetworkConnectionImpl>& Connection() const { return m_connection; }

    // Sends `json` as one session-control message.
    void SendText(const std::string& json);
    // Sends message 137 with exactly these bytes after the identifier.
    void SendRaw(const std::vector<unsigned char>& body);
    // Closes the client's connection from this side.
    void DropClient();

    // Every session-control text received, in order.
    const std::vector<std::string>& Texts() const { return m_texts; }
    // The texts whose "MsgType" is `type`.
    std::vector<std::string> TextsOfType(const std::string& type) const;
    // The identifier of every message received, in order.
    const std::vector<unsigned char>& MessageIDs() const { return m_messageIDs; }
    // The bodies of the tunnel control messages received.
    const std::vector<unsigned char>& TunnelControlBytes() const { return m_tunnelControl; }
    int AcceptedCount() const { return m_accepted; }
    int HandshakeCount() const { return m_handshakesDone; }
    int DisconnectCount() const { return m_disconnects; }

    // Settings consulted while the port runs.
    unsigned int m_schemaVersion;      // the version this port sends and expects
    bool m_dropSocketsOnArrival;       // close each new socket before its handshake completes
    enum class JoinAnswer
    {
        Accept,
        Refuse,
        None,
    };
    JoinAnswer m_joinAnswer;           // how a JoinSessionRequest is answered

    // IncomingXSocketListener
    void OnNewConnection(const ref_ptr<XSocket>& socket) override;

    // NetworkConnectionListener
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;

private:
    // Hears the other recorded message identifiers. Registered apart from the port, so
    // that the port hears each connection event once.
    class OtherMessages : public NetworkConnectionListener
    {
    public:
        explicit OtherMessages(ScriptedServerPort& port) : m_port(port) {}
        void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
        {
            m_port.OnMessageReceived(connection, message);
        }

    private:
        ScriptedServerPort& m_port;
    };

    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);

    OtherMessages m_otherMessages;
    ref_ptr<NetworkConnectionImpl> m_connection;
    // Handshakes under way, by socket ID: a client that gave up on an attempt may still
    // have it arrive after its next one.
    std::map<unsigned long long, ref_ptr<NetworkHandshake>> m_handshakes;
    ref_ptr<Receipt> m_acceptReceipt;
    LogicFactory m_makeLogic;
    std::vector<std::string> m_texts;
    std::vector<unsigned char> m_messageIDs;
    std::vector<unsigned char> m_tunnelControl;
    int m_accepted;
    int m_handshakesDone;
    int m_disconnects;
};

class ScriptedSessionServer : public IUpdateable
{
public:
    ScriptedSessionServer();
    ~ScriptedSessionServer() override;

    // Picks two free ports and listens on them; false when no free port was found.
    bool Start();

    unsigned short GetSessionListPort() const { return m_listPort; }
    unsigned short GetSessionPort() const { return m_sessionPort; }

    ScriptedServerPort& List() { return *m_list; }
    ScriptedServerPort& SessionPort() { return *m_session; }

    // Pumps the server's socket manager.
    void Update() override;

private:
    ref_ptr<XSocketManager> m_socketManager;
    std::unique_ptr<ScriptedServerPort> m_list;
    std::unique_ptr<ScriptedServerPort> m_session;
    unsigned short m_listPort;
    unsigned short m_sessionPort;
};

// The client side of a session-list connection, as the client core makes it: a socket to
// the server, the session-list handshake, and the socket handed to the connection. With
// another handshake logic it dials any other connection of the client the same way.
class SessionListDialer
{
public:
    SessionListDialer(const ref_ptr<XSocketManager>& manager, const ref_ptr<NetworkConnection>& connection);
    ~SessionListDialer();

    void Dial(unsigned short port);
    void DialWith(unsigned short port, const ref_ptr<HandshakeLogic>& logic);
    const std::vector<HandshakeResult>& Results() const { return m_results; }

private:
    void OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result);

    ref_ptr<XSocketManager> m_manager;
    ref_ptr<NetworkConnection> m_connection;
    ref_ptr<NetworkHandshake> m_handshake;
    std::vector<HandshakeResult> m_results;
};

} // namespace Test
} // namespace Korvix
