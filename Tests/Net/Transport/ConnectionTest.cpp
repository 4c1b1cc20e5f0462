// ctest: labels=net,tsan
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Public/NetworkHandshake.h"
#include "Public/XSocketManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::MakeRawMessage;
using Korvix::Test::PumpUntil;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::TokenHandshakeLogic;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Two socket managers in one process stand for the two sides of a link over loopback. Both are
// pumped from the test's own thread, so a callback that arrives on another thread must come from
// the network side.
struct TwoManagers : public ::testing::Test
{
    TwoManagers() : server(XSocketManager::Create()), client(XSocketManager::Create()) {}

    // The port is found here and not in the constructor because ASSERT_NE returns from the
    // function it stands in; when it fails in SetUp, gtest skips the test body.
    void SetUp() override
    {
        port = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(port, 0);
    }

    // Both managers are pumped together, since a handshake or a message needs progress on each
    // side. The result must be checked: false means that `done` did not hold within the time, 10
    // seconds by default.
    template <typename Predicate>
    bool Pump(Predicate done, int milliseconds = 10000)
    {
        return PumpUntil({server.get(), client.get()}, done, std::chrono::milliseconds(milliseconds));
    }

    // Declared before the managers and so destroyed after them: whatever they log on the way down
    // still finds this object alive.
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<XSocketManager> server;
    ref_ptr<XSocketManager> client;
    unsigned short port = 0;
};

typedef TwoManagers ConnectionTest;

TEST_F(ConnectionTest, HandshakeThenMessagesBothWaysOnBothPaths)
{
    // The token pairs mirror each other: what one end has first, the other has second.
    ConnectionEnd serverEnd(new TokenHandshakeLogic(1, 2));
    ConnectionEnd clientEnd(new TokenHandshakeLogic(2, 1));
    RecordingConnectionListener atServer;
    RecordingConnectionListener atClient;
    RecordingConnectionListener atClientAsync;
    // The listeners go on before either end opens, so that the counts of connection events below
    // cover the whole life of the link. Both client recorders take message 152, which lets their
    // records be compared.
    serverEnd.Connection()->AddListener(151, &atServer);
    clientEnd.Connection()->AddListener(152, &atClient);
    clientEnd.Connection()->AddListenerAsync(152, &atClientAsync);

    serverEnd.Listen(server, port);
    clientEnd.Open(client, port);
    ASSERT_TRUE(Pump([&] { return serverEnd.Succeeded() && clientEnd.Succeeded(); }));
    EXPECT_TRUE(serverEnd.Connection()->IsConnected());
    EXPECT_TRUE(clientEnd.Connection()->IsConnected());
    EXPECT_EQ(atServer.m_connected, 1);
    EXPECT_EQ(atClient.m_connected, 1);
    EXPECT_EQ(atClientAsync.m_connected, 1) << "asynchronous lists hear connection events on the host thread";
    EXPECT_EQ(clientEnd.Connection()->GetRemoteAddress()->GetString(), "127.0.0.1");

    clientEnd.Connection()->Send(MakeRawMessage(clientEnd.Connection(), 151, {1, 2, 3}));
    for (unsigned char i = 0; i < 5; ++i)
    {
        // Other settings than the plain Send above: low priority on the Rooms channel.
        // ReliableOrdered is what entitles the test to expect the bodies as 0 to 4 in sequence.
        serverEnd.Connection()->Send(MakeRawMessage(serverEnd.Connection(), 152, {i}), MessagePriority::Low,
                                     MessageReliability::ReliableOrdered, MessageChannel::Rooms);
    }

    ASSERT_TRUE(Pump([&] { return atServer.MessageCount() == 1 && atClient.MessageCount() == 5; }));
    EXPECT_EQ(atServer.Bodies(), (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(atClient.Bodies(), (std::vector<Bytes>{{0}, {1}, {2}, {3}, {4}}));

    // The network thread handed each message to the asynchronous listener before the host
    // thread's update saw it.
    ASSERT_EQ(atClientAsync.MessageCount(), 5);
    EXPECT_EQ(atClientAsync.Bodies(), atClient.Bodies());
    for (const std::thread::id& thread : atClientAsync.Threads())
    {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    for (const std::thread::id& thread : atClient.Threads())
    {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }

    // Closing one end is heard at the other.
    clientEnd.Connection()->Disconnect();
    // Nothing is pumped between the call and this check, so the closing side must have heard of it
    // by the time Disconnect returns. The other side needs pumping first.
    EXPECT_EQ(atClient.m_disconnected, 1);
    ASSERT_TRUE(Pump([&] { return atServer.m_disconnected == 1; }));
    EXPECT_FALSE(serverEnd.Connection()->IsConnected());

    // The recorders were declared after the ends and are destroyed before them, so the connections
    // are closed while the recorders still exist.
    clientEnd.Close();
    serverEnd.Close();
}

// Plays a misbehaving remote side: accepts a socket and sends a fixed first message, or
// drops the socket at once.
class RawPeer : public IncomingXSocketListener, public XSocketListener
{
public:
    RawPeer(const Bytes& firstMessage, bool dropAtOnce) : m_firstMessage(firstMessage), m_dropAtOnce(dropAtOnce) {}
    ~RawPeer()
    {
        // The registration is given up before the socket it was made on.
        m_receipt = nullptr;
        m_socket = nullptr;
    }

    void OnNewConnection(const ref_ptr<XSocket>& socket) override
    {
        if (m_dropAtOnce)
        {
            return; // nobody keeps the socket: it is closed
        }
        // Stored first, because SendFirst goes through m_socket. A socket that is already
        // connected gets its message here; one that is still connecting gets it from OnConnected.
        m_socket = socket;
        m_receipt = socket->RegisterListener(this);
        if (socket->IsConnected())
        {
            SendFirst();
        }
    }

    void OnConnected(const ref_ptr<XSocket>&) override { SendFirst(); }
    void OnConnectionFailed(const ref_ptr<XSocket>&, FailureReason) override {}
    void OnDisconnected(const ref_ptr<XSocket>&) override {}
    void OnMessageReceived(const ref_ptr<XSocket>&, const unsigned char* data, unsigned int size) override
    {
        // Copied, since the test looks at the bytes after this callback has returned.
        m_received.push_back(Bytes(data, data + size));
    }
    void OnMessageReceivedAsync(const ref_ptr<XSocket>&, const unsigned char*, unsigned int) override {}

    std::vector<Bytes> m_received;

private:
    void SendFirst()
    {
        // The bytes go to the socket as they are, with no NetworkConnection to put a preamble in
        // front, so a case controls even the first byte.
        m_socket->Send(m_firstMessage.data(), static_cast<unsigned int>(m_firstMessage.size()),
                       MessagePriority::Immediate, MessageReliability::ReliableOrdered, MessageChannel::Default);
    }

    Bytes m_firstMessage;
    bool m_dropAtOnce;
    ref_ptr<XSocket> m_socket;
    ref_ptr<Receipt> m_receipt;
};

TEST_F(ConnectionTest, BadHandshakesFailWithoutHarm)
{
    struct Case
    {
        const char* name;
        Bytes firstMessage;
        bool dropAtOnce;
        HandshakeResult expected;
        // Null when the case makes no demand on the log.
        const char* logged;
    };
    // The client below uses token 7, so a good first message would be 144, 0, 0, 0, 7: the
    // preamble, then the token in four bytes, highest first. Each row that sends breaks one thing:
    // 145 in front, a body of two bytes, no body, or token 8.
    const Case cases[] = {
        {"wrong preamble", {145, 0, 0, 0, 7}, false, HandshakeResult::Rejected,
         "Invalid handshake preamble. Got 145. Expected 144"},
        {"short body", {144, 0, 7}, false, HandshakeResult::Rejected, nullptr},
        {"preamble only", {144}, false, HandshakeResult::Rejected, nullptr},
        {"wrong token", {144, 0, 0, 0, 8}, false, HandshakeResult::Rejected, nullptr},
        {"closed before answering", {}, true, HandshakeResult::ConnectionFailed, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Leaves only this case's lines for the count of exactly one below.
        log.Writer().Clear();
        const unsigned short casePort = Korvix::Test::FindFreeUdpPort();
        RawPeer peer(c.firstMessage, c.dropAtOnce);
        ref_ptr<Receipt> accept = server->AcceptConnections(casePort, 1, &peer);
        ConnectionEnd clientEnd(new TokenHandshakeLogic(7, 7));
        clientEnd.Open(client, casePort);

        // Waits for any result, not for success, as failure is the outcome wanted here. Comparing
        // the whole list afterwards also shows that it was reported just once.
        ASSERT_TRUE(Pump([&] { return !clientEnd.Results().empty(); }));
        EXPECT_EQ(clientEnd.Results(), (std::vector<HandshakeResult>{c.expected}));
        EXPECT_FALSE(clientEnd.Connection()->IsConnected());
        if (c.logged != nullptr)
        {
            EXPECT_EQ(log.Writer().Count(c.logged), 1u);
        }
        // A peer that drops the socket never registers as its listener and so records nothing.
        if (!c.dropAtOnce)
        {
            // What this side sent: the preamble and its logic's body.
            ASSERT_TRUE(Pump([&] { return !peer.m_received.empty(); }));
            EXPECT_EQ(peer.m_received[0], (Bytes{144, 0, 0, 0, 7}));
        }
        clientEnd.Close();
        // Ends the accepting while `peer`, which it calls back, still exists.
        accept = nullptr;
    }
}

// On every message, sends a reply on the same connection from the network thread, as the
// tunnel bridge does. Holds the connection while it is registered.
class NetworkThreadEcho : public NetworkConnectionListener
{
public:
    explicit NetworkThreadEcho(const ref_ptr<NetworkConnection>& connection) : m_connection(connection) {}

    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
    {
        ref_ptr<NetworkOutMessage> reply = connection->CreateMessage(154);
        reply->Write(message.ReadInt32());
        connection->Send(reply);
        // Counted only after Send has returned, so a reply can be on its way while not yet in the
        // count.
        ++m_echoed;
    }

    ref_ptr<NetworkConnection> m_connection;
    // Written on the network thread and read on the test's thread.
    std::atomic<int> m_echoed{0};
};

TEST_F(ConnectionTest, NetworkThreadSendsRacingADisconnectAreDropped)
{
    ConnectionEnd serverEnd(new TokenHandshakeLogic(1, 1));
    ConnectionEnd clientEnd(new TokenHandshakeLogic(1, 1));
    RecordingConnectionListener atServer;
    serverEnd.Connection()->AddListener(154, &atServer);
    NetworkThreadEcho echo(clientEnd.Connection());
    clientEnd.Connection()->AddListenerAsync(153, &echo);

    serverEnd.Listen(server, port);
    clientEnd.Open(client, port);
    ASSERT_TRUE(Pump([&] { return serverEnd.Succeeded() && clientEnd.Succeeded(); }));

    const int kBurst = 400;
    // Far more than the 20 echoes awaited below, so up to 380 messages can still be outstanding
    // when the disconnect comes.
    for (int i = 0; i < kBurst; ++i)
    {
        ref_ptr<NetworkOutMessage> msg = serverEnd.Connection()->CreateMessage(153);
        msg->Write(i);
        serverEnd.Connection()->Send(msg);
    }

    // Drop the socket while the network thread is busy echoing.
    ASSERT_TRUE(Pump([&] { return echo.m_echoed >= 20; }));
    clientEnd.Connection()->Disconnect();
    EXPECT_FALSE(clientEnd.Connection()->IsConnected());
    const int echoedAtDisconnect = echo.m_echoed;
    ASSERT_TRUE(Pump([&] { return atServer.m_disconnected == 1; }));
    // One more is allowed for a callback that was already running when the count was read. If 57
    // was read, that callback may make it 58; 59 would mean that a further message was delivered.
    EXPECT_LE(echo.m_echoed.load(), echoedAtDisconnect + 1) << "no deliveries after the socket was dropped";
    // At most, not equal: replies caught by the disconnect may never arrive.
    EXPECT_LE(atServer.MessageCount(), echo.m_echoed.load());

    // The same connection object takes a new socket and works again.
    clientEnd.Open(client, port);
    // Results add up over the life of an end, and the first handshake left one at each, so the
    // second is awaited by number.
    ASSERT_TRUE(Pump([&] { return clientEnd.Results().size() == 2 && serverEnd.Results().size() == 2; }));
    ASSERT_TRUE(clientEnd.Connection()->IsConnected());
    // Echoes from the first connection are already counted, so the new message is measured against
    // this.
    const int before = atServer.MessageCount();
    ref_ptr<NetworkOutMessage> msg = clientEnd.Connection()->CreateMessage(154);
    msg->Write(-1);
    clientEnd.Connection()->Send(msg);
    ASSERT_TRUE(Pump([&] { return atServer.MessageCount() == before + 1; }));

    // `echo` is destroyed before the ends, being declared later, so it leaves the connection's
    // list first.
    clientEnd.Connection()->RemoveListenerAsync(153, &echo);
    clientEnd.Close();
    serverEnd.Close();
}

} // namespace
