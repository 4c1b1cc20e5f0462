/*
 * Plays the server side of the session protocol over loopback, and dials it from the client side.
 * A port turns each accepted socket into a handshake, and a successful handshake hands its socket
 * to the port's single connection, whose messages are recorded and, for join requests, answered.
 * ScriptedSessionServer owns two such ports on one socket manager, which differ only in their
 * handshake logic. Start must succeed before a client dials, and Update has to be pumped for
 * connections and messages to move.
 */
#include "Support/ScriptedSessionServer.h"

#include <exception>

#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Public/JSONMessage.h"
#include "Public/MessageTypes.h"
#include "Support/PumpUntil.h"

namespace Korvix
{
namespace Test
{

namespace
{

// Heard through m_otherMessages, which forwards to the port's own OnMessageReceived. Another
// identifier to record goes here, and its body is ignored unless that method handles it.
const unsigned char kOtherRecordedMessageIDs[] = {
    MessageID::SyncData,
    MessageID::TunnelData,
    MessageID::TunnelControl,
    MessageID::InternalSyncData,
};

// Runs once for each new socket, so a change to m_schemaVersion applies from the next client on.
// The real logic serves the normal version; any other version needs the fixed one, which sends and
// expects exactly that number.
ref_ptr<HandshakeLogic> MakeListLogic(const ScriptedServerPort& port)
{
    if (port.m_schemaVersion == kSessionSchemaVersion)
    {
        return new SessionListHandshakeLogic(true);
    }
    return new FixedSchemaVersionLogic(port.m_schemaVersion);
}

ref_ptr<HandshakeLogic> MakeSessionLogic(const ScriptedServerPort& port)
{
    if (port.m_schemaVersion == kSessionSchemaVersion)
    {
        return new SessionHandshakeLogic(true);
    }
    return new FixedSchemaVersionLogic(port.m_schemaVersion);
}

// The "MsgType" of a text, or empty when it has none.
std::string MessageTypeOf(const std::string& text)
{
    // A text that cannot be parsed counts as having no type, so an exception from it does not
    // escape into the message callback or TextsOfType.
    try
    {
        return JSONMessage::CreateFromMessage(text)->GetStringValue(kSessionMessageTypeKey);
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

} // namespace

// One connection object serves the port for its whole life, and later clients only swap its
// socket. The listeners are therefore added once, here, and tests can hold on to Connection()
// across reconnects.
ScriptedServerPort::ScriptedServerPort()
    : m_schemaVersion(kSessionSchemaVersion)
    , m_dropSocketsOnArrival(false)
    , m_joinAnswer(JoinAnswer::Accept)
    , m_otherMessages(*this)
    , m_connection(new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(8))))
    , m_makeLogic(nullptr)
    , m_accepted(0)
    , m_handshakesDone(0)
    , m_disconnects(0)
{
    m_connection->AddListener(MessageID::SessionControl, this);
    for (unsigned char id : kOtherRecordedMessageIDs)
    {
        m_connection->AddListener(id, &m_otherMessages);
    }
}

ScriptedServerPort::~ScriptedServerPort()
{
    StopListening();
}

void ScriptedServerPort::Listen(const ref_ptr<XSocketManager>& manager, unsigned short port, LogicFactory makeLogic)
{
    // Set before accepting starts, because OnNewConnection calls the factory without a null check.
    m_makeLogic = makeLogic;
    m_acceptReceipt = manager->AcceptConnections(port, 8, this);
}

// Also abandons handshakes under way, whose callbacks point at this port. A client that has
// already completed its handshake stays connected.
void ScriptedServerPort::StopListening()
{
    m_acceptReceipt = nullptr;
    m_handshakes.clear();
}

void ScriptedServerPort::SendText(const std::string& json)
{
    SendSessionMessage(m_connection, json);
}

void ScriptedServerPort::SendRaw(const std::vector<unsigned char>& body)
{
    ref_ptr<NetworkOutMessage> message = m_connection->CreateMessage(MessageID::SessionControl);
    // An empty body sends the identifier alone, without passing WriteArray the data pointer of an
    // empty vector.
    if (!body.empty())
    {
        message->WriteArray(body.data(), static_cast<unsigned int>(body.size()));
    }
    m_connection->Send(message);
}

void ScriptedServerPort::DropClient()
{
    m_connection->Disconnect();
}

std::vector<std::string> ScriptedServerPort::TextsOfType(const std::string& type) const
{
    std::vector<std::string> found;
    for (const std::string& text : m_texts)
    {
        if (MessageTypeOf(text) == type)
        {
            found.push_back(text);
        }
    }
    return found;
}

void ScriptedServerPort::OnNewConnection(const ref_ptr<XSocket>& socket)
{
    // Counts sockets dropped on arrival too, so AcceptedCount can exceed HandshakeCount.
    ++m_accepted;
    if (m_dropSocketsOnArrival)
    {
        // Nobody keeps the socket: it closes when this call returns.
        return;
    }
    m_handshakes[socket->GetID()] =
        new NetworkHandshake(socket, m_makeLogic(*this), CreateCallback3(this, &ScriptedServerPort::OnHandshakeComplete));
}

void ScriptedServerPort::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                             HandshakeResult result)
{
    // Erased by ID whatever the result, since the socket may be null. Other clients' handshakes
    // carry on.
    m_handshakes.erase(socketID);
    if (result == HandshakeResult::Success && socket)
    {
        ++m_handshakesDone;
        // Replaces the socket of any earlier client; a failed handshake leaves that client in
        // place.
        m_connection->SetSocket(socket);
    }
}

void ScriptedServerPort::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    ++m_disconnects;
}

void ScriptedServerPort::OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message)
{
    // The identifier is the first byte of the raw data, while the Read calls below start at the
    // body. A tunnel control message with body byte 1 thus adds its identifier to m_messageIDs and
    // 1 to m_tunnelControl.
    const unsigned char id = message.GetData()[0];
    m_messageIDs.push_back(id);

    if (id == MessageID::TunnelControl)
    {
        m_tunnelControl.push_back(message.ReadByte());
        return;
    }
    if (id != MessageID::SessionControl)
    {
        return;
    }

    const std::string text = message.ReadStdString();
    m_texts.push_back(text);
    // The request is recorded before the reply goes out. With None the test can answer later
    // through SendText. Both ports run this code, each with its own m_joinAnswer.
    if (m_joinAnswer != JoinAnswer::None && MessageTypeOf(text) == JoinSessionRequest::GetMessageType())
    {
        SendText(JoinSessionReply(m_joinAnswer == JoinAnswer::Accept).ToJSONString());
    }
}

ScriptedSessionServer::ScriptedSessionServer()
    : m_socketManager(XSocketManager::Create())
    , m_list(new ScriptedServerPort())
    , m_session(new ScriptedServerPort())
    , m_listPort(0)
    , m_sessionPort(0)
{
}

ScriptedSessionServer::~ScriptedSessionServer()
{
    // The ports, with their sockets and receipts, go before the socket manager.
    m_list.reset();
    m_session.reset();
}

bool ScriptedSessionServer::Start()
{
    // Tries up to eight pairs, as two searches in a row can name the same port: 50000 and 50000
    // goes round again, 50000 and 50001 ends the loop.
    for (int attempt = 0; attempt < 8 && (m_sessionPort == 0 || m_sessionPort == m_listPort); ++attempt)
    {
        m_listPort = FindFreeUdpPort();
        m_sessionPort = FindFreeUdpPort();
    }
    if (m_listPort == 0 || m_sessionPort == 0 || m_listPort == m_sessionPort)
    {
        return false;
    }
    m_list->Listen(m_socketManager, m_listPort, &MakeListLogic);
    m_session->Listen(m_socketManager, m_sessionPort, &MakeSessionLogic);
    return true;
}

void ScriptedSessionServer::Update()
{
    m_socketManager->Update();
}

SessionListDialer::SessionListDialer(const ref_ptr<XSocketManager>& manager,
                                     const ref_ptr<NetworkConnection>& connection)
    : m_manager(manager)
    , m_connection(connection)
{
}

SessionListDialer::~SessionListDialer()
{
}

void SessionListDialer::Dial(unsigned short port)
{
    // False selects the client's side of the handshake; the list port creates the same logic with
    // true.
    DialWith(port, new SessionListHandshakeLogic(false));
}

void SessionListDialer::DialWith(unsigned short port, const ref_ptr<HandshakeLogic>& logic)
{
    // Keeps one handshake at a time: dialing again replaces the one under way.
    m_handshake = new NetworkHandshake(m_manager->OpenConnection("127.0.0.1", port), logic,
                                       CreateCallback3(this, &SessionListDialer::OnHandshakeComplete));
}

void SessionListDialer::OnHandshakeComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID,
                                            HandshakeResult result)
{
    m_handshake = nullptr;
    // Failures are recorded as well, so Results has one entry for each completed handshake, in
    // order. Only a success touches the connection.
    m_results.push_back(result);
    if (result == HandshakeResult::Success && socket)
    {
        m_connection->SetSocket(socket);
    }
}

} // namespace Test
} // namespace Korvix
