// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Transport/TunnelBridge.h"
#include "Private/Transport/TunnelConnection.h"
#include "Public/NetworkHandshake.h"
#include "Public/User.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Kept as int because the log writer's Count takes the severity as a number.
const int kWarning = static_cast<int>(LogSeverity::Warning);
const int kError = static_cast<int>(LogSeverity::Error);
const char kNotConnected[] = "Trying to send a message to a remote host that is not connected";

// An in-memory socket: records what is sent on it and lets the test play the socket
// manager's part (status changes, deliveries on either thread's path).
class FakeSocket : public XSocket
{
public:
    // One recorded send. The parameters are stored as ints so that tests can compare them with the
    // plain numbers in the message headers, such as priority 3 with a header byte of 3.
    struct Sent
    {
        Bytes bytes;
        int priority;
        int reliability;
        int channel;
    };

    // Connected unless told otherwise, so fixtures can send at once. Tests of the connecting phase
    // pass Connecting and then call Connect() or Fail().
    explicit FakeSocket(Status status = Connected) : m_status(status), m_listener(nullptr) {}

    // A fixed value that the handshake tests expect to get back in the completion callback.
    uint64_t GetID() const override { return 4242; }
    bool Send(const unsigned char* data, unsigned int size, MessagePriority priority, MessageReliability reliability,
              MessageChannel channel) override
    {
        EXPECT_EQ(m_status, Connected) << "send on a socket that is not connected";
        // Copies the bytes during the call, so a sender that reuses its buffer for the next
        // message can't change what was recorded.
        m_sent.push_back(Sent{Bytes(data, data + size), priority, reliability, channel});
        return true;
    }
    // The listener's owner keeps the receipt, which is tied to UnregisterListener. Once the owner
    // lets go, Listener() is null, and tests use that to see that a connection or handshake has
    // released the socket.
    ref_ptr<Receipt> RegisterListener(XSocketListener* listener) override
    {
        // An owner has to give up its old registration before another listener takes the socket.
        EXPECT_EQ(m_listener, nullptr) << "a socket has one listener at a time";
        m_listener = listener;
        return CreateRegistrationReceipt(ref_ptr<FakeSocket>(this), &FakeSocket::UnregisterListener, listener);
    }
    Status GetStatus() const override { return m_status; }
    bool IsConnected() const override { return m_status == Connected; }
    const std::string& GetRemoteSystemName() const override { return m_name; }
    unsigned short GetRemoteSystemPort() const override { return 1; }

    void Connect()
    {
        // The status changes before the callback, because a listener may send from inside
        // OnConnected, as the handshake does, and Send expects a connected socket.
        m_status = Connected;
        if (m_listener != nullptr)
        {
            m_listener->OnConnected(this);
        }
    }
    void Fail()
    {
        m_status = Disconnected;
        if (m_listener != nullptr)
        {
            m_listener->OnConnectionFailed(this, XSocketListener::AttemptFailed);
        }
    }
    void Drop()
    {
        m_status = Disconnected;
        if (m_listener != nullptr)
        {
            m_listener->OnDisconnected(this);
        }
    }
    // Like the socket manager: the network thread's path first, then the host thread's.
    void Deliver(const Bytes& bytes)
    {
        if (m_listener != nullptr)
        {
            m_listener->OnMessageReceivedAsync(this, bytes.data(), static_cast<unsigned int>(bytes.size()));
        }
        // Checked again because the first callback may have made the listener unregister.
        if (m_listener != nullptr)
        {
            m_listener->OnMessageReceived(this, bytes.data(), static_cast<unsigned int>(bytes.size()));
        }
    }

    XSocketListener* Listener() const { return m_listener; }
    const std::vector<Sent>& SentMessages() const { return m_sent; }
    void ClearSent() { m_sent.clear(); }

private:
    // Clears the slot whichever listener is named, which is enough because there is at most one.
    void UnregisterListener(XSocketListener* listener) { m_listener = nullptr; }

    Status m_status;
    // Not owned. It stays valid because the listener's owner unregisters through the receipt
    // before going away.
    XSocketListener* m_listener;
    std::string m_name = "fake";
    std::vector<Sent> m_sent;
};

// Records what a connection tells it.
class RecordingListener : public NetworkConnectionListener
{
public:
    void OnConnected(const ref_ptr<NetworkConnection>&) override { m_events.push_back("connected"); }
    void OnConnectFailed(const ref_ptr<NetworkConnection>&) override { m_events.push_back("failed"); }
    void OnDisconnected(const ref_ptr<NetworkConnection>&) override { m_events.push_back("disconnected"); }
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
    {
        // Takes only what is still unread, so the recorded body leaves out the identifier. A
        // listener handed a message that another has already read to its end would record an empty
        // body.
        Bytes body(message.GetUnreadBitsCount() / 8);
        message.ReadArray(body.data(), static_cast<unsigned int>(body.size()));
        m_messages.push_back(body);
        m_events.push_back("message");
        if (m_onMessage)
        {
            // Runs after the message is recorded, so a callback that removes this listener doesn't
            // lose the record.
            m_onMessage();
        }
    }

    std::vector<std::string> m_events;
    std::vector<Bytes> m_messages;
    // Optional; lets a test note the calling order or change the listener lists in the middle of a
    // delivery.
    std::function<void()> m_onMessage;
};

ref_ptr_ts<NetworkMessagePool> MakePool()
{
    return ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(4));
}

// Builds the identifier followed by the raw body. WriteArray adds no length, so {1, 2, 3} under
// 200 is sent as 200, 1, 2, 3.
ref_ptr<NetworkOutMessage> MakeMessage(const ref_ptr<NetworkConnection>& connection, unsigned char id,
                                       const Bytes& body)
{
    ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(id);
    msg->WriteArray(body.data(), static_cast<unsigned int>(body.size()));
    return msg;
}

// The first argument is taken by value, so it can be extended without changing the caller's bytes.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ref_ptr<User> MakeUser(int id)
{
    return ref_ptr<User>(new Korvix::Test::StubUser(id, "someone"));
}

// ---------------------------------------------------------------------------------------
// Envelopes written by a connection

struct ConnectionFixture : public ::testing::Test
{
    ConnectionFixture() : socket(new FakeSocket()), connection(new NetworkConnectionImpl(MakePool()))
    {
        // The socket is already connected, so tests can send without further steps.
        connection->SetSocket(socket);
    }

    // Declared first and so destroyed last: anything the connection logs while it is torn down
    // still finds this logger.
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<FakeSocket> socket;
    ref_ptr<NetworkConnectionImpl> connection;
};

typedef ConnectionFixture ConnectionEnvelopeTest;

TEST_F(ConnectionEnvelopeTest, BroadcastPrefixesHeaderAndSendsWithSameParameters)
{
    connection->Broadcast(MakeMessage(connection, 200, {1, 2, 3}), MessagePriority::Low,
                          MessageReliability::ReliableOrdered, MessageChannel::Rooms);

    ASSERT_EQ(socket->SentMessages().size(), 1u);
    const FakeSocket::Sent& sent = socket->SentMessages()[0];
    // 135 marks a broadcast; 3, 3 and 5 are priority Low, ReliableOrdered and channel Rooms; the
    // rest is the inner message with its own identifier 200. The same three values must also be
    // used for the send itself, as the next checks show.
    EXPECT_EQ(sent.bytes, (Bytes{135, 3, 3, 5, 200, 1, 2, 3}));
    EXPECT_EQ(sent.priority, 3);
    EXPECT_EQ(sent.reliability, 3);
    EXPECT_EQ(sent.channel, 5);
}

TEST_F(ConnectionEnvelopeTest, SendToHeaderCarriesUserLittleEndianAndRoleByte)
{
    struct Case
    {
        int userID;
        ClientRole role;
        // The ID's four bytes go lowest first, so 0x01020304 becomes 4, 3, 2, 1 and -1 becomes
        // four times 255. The fifth byte is the role, with Unspecified sent as 255.
        Bytes idAndRole; // bytes 4 to 8
    };
    const Case cases[] = {
        {7, ClientRole::Unspecified, {7, 0, 0, 0, 255}},
        {7, ClientRole::Primary, {7, 0, 0, 0, 0}},
        {0x01020304, ClientRole::Secondary, {4, 3, 2, 1, 1}},
        {-1, ClientRole::Primary, {255, 255, 255, 255, 0}},
    };
    for (const Case& c : cases)
    {
        // Drops the previous case's message, so index 0 below is the current one.
        socket->ClearSent();
        connection->SendTo(MakeUser(c.userID), c.role, MakeMessage(connection, 151, {9}), MessagePriority::Medium,
                           MessageReliability::ReliableOrdered, MessageChannel::Default);
        ASSERT_EQ(socket->SentMessages().size(), 1u);
        // The full header has 12 bytes: the type, three parameters, four for the user, one for the
        // role and three zeros. The inner message starts at index 12.
        const Bytes expected = Concat(Concat({136, 2, 3, 0}, c.idAndRole), {0, 0, 0, 151, 9});
        EXPECT_EQ(socket->SentMessages()[0].bytes, expected) << "user " << c.userID;
    }
}

// With its identifier the large body makes an inner message of 2000 bytes, and the 4-byte header
// brings the envelope to 2004. The small broadcast after it must have exactly 14 bytes, with
// nothing left over from the large one.
TEST_F(ConnectionEnvelopeTest, EnvelopeLargerThanScratchBufferIsWhole)
{
    Bytes big(1999);
    for (size_t i = 0; i < big.size(); ++i)
    {
        // Neighbouring bytes differ, and the pattern repeats only after 256, so a shifted or
        // repeated block would be noticed.
        big[i] = static_cast<unsigned char>(i * 7);
    }
    connection->Broadcast(MakeMessage(connection, 160, big));
    connection->Broadcast(MakeMessage(connection, 161, {1, 2, 3, 4, 5, 6, 7, 8, 9}));

    ASSERT_EQ(socket->SentMessages().size(), 2u);
    // The calls above leave the parameters out, so 2, 3, 0 are the defaults: Medium,
    // ReliableOrdered and the Default channel.
    EXPECT_EQ(socket->SentMessages()[0].bytes, Concat({135, 2, 3, 0, 160}, big));
    EXPECT_EQ(socket->SentMessages()[1].bytes, (Bytes{135, 2, 3, 0, 161, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Feeds what the connection wrote to ReadEnvelope, which ties writer and reader to one layout.
TEST_F(ConnectionEnvelopeTest, WrittenEnvelopesReadBack)
{
    connection->Broadcast(MakeMessage(connection, 170, {1, 2}), MessagePriority::Immediate,
                          MessageReliability::ReliableOrdered, MessageChannel::Audio);
    connection->SendTo(MakeUser(-5), ClientRole::Secondary, MakeMessage(connection, 171, {3}));
    ASSERT_EQ(socket->SentMessages().size(), 2u);

    EnvelopeView view;
    const Bytes& broadcast = socket->SentMessages()[0].bytes;
    ASSERT_EQ(ReadEnvelope(broadcast.data(), static_cast<unsigned int>(broadcast.size()), view),
              EnvelopeStatus::Valid);
    EXPECT_EQ(view.m_type, 135);
    EXPECT_EQ(view.m_params.m_priority, MessagePriority::Immediate);
    EXPECT_EQ(view.m_params.m_channel, MessageChannel::Audio);
    EXPECT_EQ(Bytes(view.m_inner, view.m_inner + view.m_innerSize), (Bytes{170, 1, 2}));

    const Bytes& sendTo = socket->SentMessages()[1].bytes;
    ASSERT_EQ(ReadEnvelope(sendTo.data(), static_cast<unsigned int>(sendTo.size()), view), EnvelopeStatus::Valid);
    EXPECT_EQ(view.m_type, 136);
    // A negative ID has to keep its sign through the four header bytes.
    EXPECT_EQ(view.m_targetUserID, -5);
    EXPECT_EQ(view.m_targetRole, 1);
    EXPECT_EQ(Bytes(view.m_inner, view.m_inner + view.m_innerSize), (Bytes{171, 3}));
}

// Pins the limits: priority up to 3, reliability up to 4, channel up to 31. A send-to of 11 bytes
// is cut in its header and Malformed, while 12 bytes are a whole header with nothing behind it and
// so Empty. Bad parameters win over a missing inner message: {135, 9, 3, 0} is Malformed, not
// Empty.
TEST(EnvelopeReadTest, BadEnvelopesAreRefused)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        EnvelopeStatus expected;
    };
    const Case cases[] = {
        {"empty", {}, EnvelopeStatus::Malformed},
        {"not an envelope", {140, 2, 3, 0, 151}, EnvelopeStatus::Malformed},
        {"broadcast cut in its header", {135, 2, 3}, EnvelopeStatus::Malformed},
        {"send-to cut in its header", {136, 2, 3, 0, 7, 0, 0, 0, 1, 0, 0}, EnvelopeStatus::Malformed},
        {"broadcast without inner message", {135, 2, 3, 0}, EnvelopeStatus::Empty},
        {"send-to without inner message", {136, 2, 3, 0, 7, 0, 0, 0, 1, 0, 0, 0}, EnvelopeStatus::Empty},
        {"priority 4", {135, 4, 3, 0, 151}, EnvelopeStatus::Malformed},
        {"reliability 5", {135, 2, 5, 0, 151}, EnvelopeStatus::Malformed},
        {"channel 32", {136, 2, 3, 32, 7, 0, 0, 0, 1, 0, 0, 0, 151}, EnvelopeStatus::Malformed},
        {"bad parameters without inner message", {135, 9, 3, 0}, EnvelopeStatus::Malformed},
        {"largest valid parameters", {135, 3, 4, 31, 151}, EnvelopeStatus::Valid},
        {"one-byte inner message", {136, 0, 0, 0, 7, 0, 0, 0, 255, 0, 0, 0, 151}, EnvelopeStatus::Valid},
    };
    for (const Case& c : cases)
    {
        EnvelopeView view;
        EXPECT_EQ(ReadEnvelope(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), view), c.expected)
            << c.name;
    }
}

TEST(ConnectionSendTest, SendWithoutSocketLogsAndStillReturnsMessage)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<NetworkConnectionImpl> connection(new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(
        new NetworkMessagePool(0))));

    // With an empty pool, the message handed out is the one that came back last.
    struct Case
    {
        const char* name;
        std::function<void(const ref_ptr<NetworkOutMessage>&)> send;
        const char* error;
    };
    // Covers the ways a send can fail. The missing user has its own message, which must be logged
    // even though this connection has no socket either.
    const Case cases[] = {
        {"send", [&](const ref_ptr<NetworkOutMessage>& m) { connection->Send(m); }, kNotConnected},
        {"broadcast", [&](const ref_ptr<NetworkOutMessage>& m) { connection->Broadcast(m); }, kNotConnected},
        {"send-to",
         [&](const ref_ptr<NetworkOutMessage>& m) { connection->SendTo(MakeUser(3), ClientRole::Primary, m); },
         kNotConnected},
        {"send-to without user",
         [&](const ref_ptr<NetworkOutMessage>& m) { connection->SendTo(nullptr, ClientRole::Primary, m); },
         "SendTo needs a target user"},
    };
    for (const Case& c : cases)
    {
        log.Writer().Clear();
        ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(150);
        // Kept only to compare addresses after the reference is gone; it is not used to reach the
        // message.
        NetworkOutMessage* raw = msg.get();
        c.send(msg);
        // Gives up the test's own reference first, since the message can't go back to the pool
        // while somebody holds it.
        msg = nullptr;
        EXPECT_EQ(log.Writer().Count(c.error, kError), 1u) << c.name;
        EXPECT_EQ(connection->CreateMessage(150).get(), raw) << c.name << ": message not returned to the pool";
    }
}

// ---------------------------------------------------------------------------------------
// Listeners and connection events of a connection

typedef ConnectionFixture ConnectionListenerTest;

// Both listeners record {5, 6}, so the read position has to return to the start of the body
// between calls; otherwise a, called second, would find nothing left.
TEST_F(ConnectionListenerTest, LastRegisteredHearsFirstAndEachReadsFromBodyStart)
{
    RecordingListener a;
    RecordingListener b;
    std::vector<std::string> order;
    a.m_onMessage = [&] { order.push_back("a"); };
    b.m_onMessage = [&] { order.push_back("b"); };
    connection->AddListener(140, &a);
    connection->AddListener(140, &b);

    socket->Deliver({140, 5, 6});
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(a.m_messages, (std::vector<Bytes>{{5, 6}}));
    EXPECT_EQ(b.m_messages, (std::vector<Bytes>{{5, 6}}));

    // No list for 141, and a time-stamped packet: dropped without a call.
    socket->Deliver({141, 1});
    socket->Deliver({27, 0, 0, 0, 0, 0, 0, 0, 0, 140});
    EXPECT_EQ(a.m_messages.size(), 1u);
}

// 16 and 134 lead to one shared list, so the second registration adds nothing and the drop is
// heard once. The list serves events only: the delivered message with identifier 16 reaches
// nobody.
TEST_F(ConnectionListenerTest, LowIdentifiersAreFiledUnderConnectionEvents)
{
    RecordingListener listener;
    connection->AddListener(16, &listener);
    connection->AddListener(134, &listener); // the same list: no second registration

    socket->Deliver({16, 1});
    socket->Drop();
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"disconnected"}));
}

// Calls run from the last registered to the first: c, b, a. When c removes itself and a, the list
// shrinks from three to one while it is being walked. b must still get both messages, and a must
// get none.
TEST_F(ConnectionListenerTest, ListenersRemovedDuringDeliveryAreNeverOverrun)
{
    RecordingListener a;
    RecordingListener b;
    RecordingListener c;
    connection->AddListener(140, &a);
    connection->AddListener(140, &b);
    connection->AddListener(140, &c);
    // c, called first, removes itself and a; the delivery must not run past the list.
    c.m_onMessage = [&] {
        connection->RemoveListener(140, &c);
        connection->RemoveListener(140, &a);
    };

    socket->Deliver({140});
    EXPECT_EQ(c.m_messages.size(), 1u);
    EXPECT_EQ(a.m_messages.size(), 0u);

    socket->Deliver({140});
    EXPECT_EQ(b.m_messages.size(), 2u);
    EXPECT_EQ(c.m_messages.size(), 1u);
}

// Deliver() takes both paths, yet each listener ends with one message, so a listener is served
// only on the path it registered for. Connection events reach the asynchronous list too, unlike in
// the tunnel tests below.
TEST_F(ConnectionListenerTest, AsyncListenersGetMessagesOnTheirPathAndEventsToo)
{
    RecordingListener host;
    RecordingListener async;
    connection->AddListener(140, &host);
    connection->AddListenerAsync(140, &async);

    socket->Deliver({140, 1});
    EXPECT_EQ(host.m_messages.size(), 1u);
    EXPECT_EQ(async.m_messages.size(), 1u);

    socket->Drop();
    EXPECT_EQ(async.m_events.back(), "disconnected");

    connection->RemoveListenerAsync(140, &async);
    connection->RemoveListenerAsync(200, &async); // no list: nothing happens
}

TEST_F(ConnectionListenerTest, AsyncPacketFromReplacedSocketIsDropped)
{
    RecordingListener async;
    connection->AddListenerAsync(140, &async);
    ref_ptr<FakeSocket> newSocket(new FakeSocket());
    connection->SetSocket(newSocket);

    // The old socket no longer reaches the connection at all; a packet it was delivering
    // during the swap arrives from a socket that is not the current one.
    ASSERT_EQ(socket->Listener(), nullptr);
    const Bytes packet{140, 1};
    // Calls the connection through its listener base, as a socket does, and passes the old socket
    // as the source. The connection has to compare that source with its current socket before it
    // hands the packet on.
    static_cast<XSocketListener*>(connection.get())
        ->OnMessageReceivedAsync(socket, packet.data(), static_cast<unsigned int>(packet.size()));
    EXPECT_EQ(async.m_messages.size(), 0u);

    newSocket->Deliver(packet);
    EXPECT_EQ(async.m_messages.size(), 1u);
}

TEST(ConnectionEventTest, EventsFollowTheSocket)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<NetworkConnectionImpl> connection(new NetworkConnectionImpl(MakePool()));
    RecordingListener listener;
    // 140 and 149 have lists of their own, so each connection event below is expected twice.
    connection->AddListener(140, &listener);
    connection->AddListener(149, &listener); // one call per registration

    ref_ptr<FakeSocket> socket(new FakeSocket(XSocket::Connecting));
    connection->SetSocket(socket);
    // Taking a socket that is still connecting is no event; "connected" comes only when the socket
    // reports it.
    EXPECT_TRUE(listener.m_events.empty());
    EXPECT_FALSE(connection->IsConnected());

    socket->Connect();
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"connected", "connected"}));

    listener.m_events.clear();
    connection->Disconnect();
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"disconnected", "disconnected"}));
    // Disconnect lets go of the socket as well as reporting, so the connection can take another
    // one.
    EXPECT_FALSE(connection->GetSocket());
    EXPECT_EQ(socket->Listener(), nullptr);
    EXPECT_EQ(log.Writer().Count("Intentionally closing connection"), 1u);

    // A connecting socket dropped with SetSocket(null) goes silently; Disconnect on one
    // that is connecting reports a disconnection.
    listener.m_events.clear();
    ref_ptr<FakeSocket> second(new FakeSocket(XSocket::Connecting));
    connection->SetSocket(second);
    // Must release the registration too: the socket is handed over again below, and it accepts one
    // listener at a time.
    connection->SetSocket(nullptr);
    EXPECT_TRUE(listener.m_events.empty());
    EXPECT_EQ(second->Listener(), nullptr);

    connection->SetSocket(second);
    connection->Disconnect();
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"disconnected", "disconnected"}));
    connection->Disconnect(); // without a socket: nothing
    EXPECT_EQ(listener.m_events.size(), 2u);
}

// A listener that reconnects from inside the failure callback, as a connection's owner does.
class ReconnectingListener : public NetworkConnectionListener
{
public:
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override
    {
        ++m_failures;
        // The failed socket has to be gone before the callback runs; if it were cleared
        // afterwards, the socket set on the next line would be lost.
        EXPECT_FALSE(connection->GetSocket());
        connection->SetSocket(m_next);
    }
    void OnConnected(const ref_ptr<NetworkConnection>&) override { ++m_connects; }

    ref_ptr<FakeSocket> m_next;
    int m_failures = 0;
    int m_connects = 0;
};

TEST(ConnectionEventTest, FailureCallbackMayHandOverANewSocket)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<NetworkConnectionImpl> connection(new NetworkConnectionImpl(MakePool()));
    ReconnectingListener listener;
    // Already connected, so handing it over raises OnConnected at once, inside the failure
    // callback.
    listener.m_next = new FakeSocket(XSocket::Connected);
    connection->AddListener(134, &listener);
    // Taken before any socket is set and compared at the end: the GUID belongs to the connection
    // and outlives its sockets.
    const unsigned long long guid = connection->GetConnectionGUID();

    ref_ptr<FakeSocket> first(new FakeSocket(XSocket::Connecting));
    connection->SetSocket(first);
    // One call runs the whole chain: the socket fails, the listener is told, it sets the next
    // socket, and the connection reports connected before Fail() returns.
    first->Fail();

    EXPECT_EQ(listener.m_failures, 1);
    EXPECT_EQ(listener.m_connects, 1);
    // Checked after the callbacks have returned, so the rest of the failure handling must leave
    // the new socket in place.
    EXPECT_EQ(connection->GetSocket().get(), listener.m_next.get());
    EXPECT_EQ(connection->GetConnectionGUID(), guid);
    EXPECT_NE(ref_ptr<NetworkConnectionImpl>(new NetworkConnectionImpl(MakePool()))->GetConnectionGUID(), guid);
}

// ---------------------------------------------------------------------------------------
// Tunnel connection over an in-memory carrier

struct TunnelFixture : public ::testing::Test
{
    TunnelFixture()
        : socket(new FakeSocket()),
          carrier(new NetworkConnectionImpl(MakePool())),
          tunnel(new TunnelConnection(carrier))
    {
        // The tunnel is built before the carrier gets its socket. The connected carrier does not
        // make the tunnel connected; that takes RemoteConnected().
        carrier->SetSocket(socket);
        tunnel->AddListener(151, &listener);
        tunnel->AddListenerAsync(151, &asyncListener);
    }

    // Plays the far side's control message: 142 is the identifier, and the type after it is 0 for
    // connected and 1 for disconnected.
    void RemoteConnected() { socket->Deliver({142, 0}); }

    Korvix::Test::ScopedTestLogger log;
    ref_ptr<FakeSocket> socket;
    ref_ptr<NetworkConnectionImpl> carrier;
    ref_ptr<TunnelConnection> tunnel;
    RecordingListener listener;
    RecordingListener asyncListener;
};

typedef TunnelFixture TunnelFrameTest;

TEST_F(TunnelFrameTest, FramesCarryHeaderThenInnerForm)
{
    RemoteConnected();
    ASSERT_TRUE(tunnel->IsConnected());

    tunnel->Send(MakeMessage(tunnel, 160, {1, 2, 3, 4, 5, 6, 7, 8, 9}), MessagePriority::Medium,
                 MessageReliability::ReliableOrdered, MessageChannel::Rooms);
    tunnel->Broadcast(MakeMessage(tunnel, 161, {1}), MessagePriority::Low, MessageReliability::ReliableOrdered,
                      MessageChannel::Default);
    tunnel->SendTo(MakeUser(7), ClientRole::Secondary, MakeMessage(tunnel, 162, {2}), MessagePriority::Immediate,
                   MessageReliability::ReliableOrdered, MessageChannel::Audio);

    const std::vector<FakeSocket::Sent>& sent = socket->SentMessages();
    ASSERT_EQ(sent.size(), 3u);
    // A frame is 141, the three send parameters, and then the inner message as it is. The carrier
    // sends it with those same parameters, here channel 5.
    EXPECT_EQ(sent[0].bytes, (Bytes{141, 2, 3, 5, 160, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(sent[0].channel, 5);
    // A broadcast goes inside the frame as a complete envelope, so the parameters appear twice:
    // once after 141 for the tunnel and once after 135 for the envelope.
    EXPECT_EQ(sent[1].bytes, (Bytes{141, 3, 3, 0, 135, 3, 3, 0, 161, 1}));
    EXPECT_EQ(sent[1].priority, 3);
    // Four bytes of frame header, then the 12-byte send-to header for user 7 with role 1, then the
    // message 162, 2.
    EXPECT_EQ(sent[2].bytes, (Bytes{141, 0, 3, 3, 136, 0, 3, 3, 7, 0, 0, 0, 1, 0, 0, 0, 162, 2}));
    EXPECT_EQ(sent[2].priority, 0);
    EXPECT_EQ(sent[2].channel, 3);

    // A large frame, then a small one through the same buffer.
    socket->ClearSent();
    Bytes big(1999, 0xAB);
    tunnel->Send(MakeMessage(tunnel, 163, big));
    tunnel->Send(MakeMessage(tunnel, 164, {1}));
    ASSERT_EQ(socket->SentMessages().size(), 2u);
    EXPECT_EQ(socket->SentMessages()[0].bytes, Concat({141, 2, 3, 0, 163}, big));
    EXPECT_EQ(socket->SentMessages()[1].bytes, (Bytes{141, 2, 3, 0, 164, 1}));
}

// Walks one tunnel through its states in order, and the later steps depend on the earlier ones.
// The carrier is connected from the start, so the refused send shows that the tunnel keeps a state
// of its own.
TEST_F(TunnelFrameTest, ConnectedOnlyBetweenRemoteConnectedAndItsEnd)
{
    EXPECT_FALSE(tunnel->IsConnected());
    tunnel->Send(MakeMessage(tunnel, 151, {1}));
    EXPECT_TRUE(socket->SentMessages().empty());
    EXPECT_EQ(log.Writer().Count(kNotConnected, kError), 1u);

    // Data before RemoteConnected reaches nobody on either path.
    socket->Deliver({141, 2, 3, 0, 151, 1});
    EXPECT_TRUE(listener.m_messages.empty());
    EXPECT_TRUE(asyncListener.m_messages.empty());

    RemoteConnected();
    RemoteConnected();
    // A repeated RemoteConnected is reported again, not swallowed, so listeners must cope with two
    // "connected" events in a row.
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"connected", "connected"}));
    EXPECT_TRUE(asyncListener.m_events.empty()) << "asynchronous lists never hear tunnel events";

    socket->Deliver({141, 2, 3, 0, 151, 1, 2});
    EXPECT_EQ(listener.m_messages, (std::vector<Bytes>{{1, 2}}));
    EXPECT_EQ(asyncListener.m_messages, (std::vector<Bytes>{{1, 2}}));

    listener.m_events.clear();
    tunnel->Disconnect();
    EXPECT_FALSE(tunnel->IsConnected());
    // Disconnecting the tunnel locally tells nobody, unlike Disconnect on a NetworkConnectionImpl,
    // which reports it.
    EXPECT_TRUE(listener.m_events.empty());

    // A local Disconnect is not final: the next control message connects the same tunnel again.
    RemoteConnected();
    socket->Deliver({142, 1});
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"connected", "disconnected"}));

    // Carrier lost while the tunnel is not connected: nobody hears anything.
    listener.m_events.clear();
    socket->Drop();
    EXPECT_TRUE(listener.m_events.empty());
}

// When the carrier goes, no control message can arrive any more, so the tunnel has to take the
// loss as its own end.
TEST_F(TunnelFrameTest, CarrierLossEndsAConnectedTunnelOnce)
{
    RemoteConnected();
    listener.m_events.clear();
    socket->Drop();
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"disconnected"}));
    EXPECT_FALSE(tunnel->IsConnected());
}

// The tunnel was never connected, yet it passes on each failed attempt of its carrier. The second
// attempt also shows that it keeps listening after the first.
TEST(TunnelEventTest, CarrierFailureIsToldOncePerFailure)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<NetworkConnectionImpl> carrier(new NetworkConnectionImpl(MakePool()));
    ref_ptr<TunnelConnection> tunnel(new TunnelConnection(carrier));
    RecordingListener listener;
    tunnel->AddListener(151, &listener);

    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // A fresh socket per attempt, since the carrier has let go of the failed one.
        ref_ptr<FakeSocket> socket(new FakeSocket(XSocket::Connecting));
        carrier->SetSocket(socket);
        socket->Fail();
    }
    EXPECT_EQ(listener.m_events, (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(TunnelFrameTest, BadFramesAreDroppedWithAWarning)
{
    RemoteConnected();
    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"identifier only", {141}},
        {"cut in the header", {141, 2, 3}},
        {"header without inner message", {141, 2, 3, 0}},
        {"priority 4", {141, 4, 3, 0, 151, 1}},
        {"reliability 5", {141, 2, 5, 0, 151, 1}},
        {"channel 32", {141, 2, 3, 32, 151, 1}},
        {"control without type", {142}},
    };
    for (const Case& c : cases)
    {
        log.Writer().Clear();
        socket->Deliver(c.bytes);
        // Deliver() shows the frame to the host path and the asynchronous path, but only one
        // warning may result.
        EXPECT_EQ(log.Writer().Count("Dropped", kWarning), 1u) << c.name;
    }
    EXPECT_TRUE(listener.m_messages.empty());
    EXPECT_TRUE(asyncListener.m_messages.empty());

    // Unknown control types are ignored, and the tunnel still works.
    socket->Deliver({142, 7});
    // Carries the largest accepted parameters, 3, 4 and 31, one below each refused value above.
    socket->Deliver({141, 3, 4, 31, 151, 9});
    EXPECT_EQ(listener.m_messages, (std::vector<Bytes>{{9}}));
    EXPECT_TRUE(tunnel->IsConnected());
}

TEST_F(TunnelFrameTest, ReadTunnelFrameChecksHeader)
{
    TunnelFrameView frame;
    const Bytes good{141, 3, 4, 31, 200};
    ASSERT_TRUE(ReadTunnelFrame(good.data(), static_cast<unsigned int>(good.size()), frame));
    EXPECT_EQ(frame.m_params.m_priority, 3);
    EXPECT_EQ(frame.m_params.m_reliability, 4);
    EXPECT_EQ(frame.m_params.m_channel, 31);
    // Five bytes less the 4-byte header leave one, the smallest inner message a frame may carry.
    EXPECT_EQ(frame.m_innerSize, 1u);
    EXPECT_EQ(frame.m_inner[0], 200);

    // Well formed except for the identifier, so only the check for 141 can refuse it.
    const Bytes notData{142, 2, 3, 0, 200};
    EXPECT_FALSE(ReadTunnelFrame(notData.data(), static_cast<unsigned int>(notData.size()), frame));
    // The size has to be tested before the first byte is read, because there is no data behind the
    // pointer.
    EXPECT_FALSE(ReadTunnelFrame(nullptr, 0, frame));
}

// ---------------------------------------------------------------------------------------
// Bridge between two in-memory connections

struct BridgeFixture : public ::testing::Test
{
    BridgeFixture()
        : sessionSocket(new FakeSocket()),
          pairedSocket(new FakeSocket()),
          session(new NetworkConnectionImpl(MakePool())),
          paired(new NetworkConnectionImpl(MakePool()))
    {
        // Both connections are up before a test creates its bridge, so the bridge finds two
        // connected ends in its constructor.
        session->SetSocket(sessionSocket);
        paired->SetSocket(pairedSocket);
    }

    Korvix::Test::ScopedTestLogger log;
    ref_ptr<FakeSocket> sessionSocket;
    ref_ptr<FakeSocket> pairedSocket;
    ref_ptr<NetworkConnectionImpl> session;
    ref_ptr<NetworkConnectionImpl> paired;
};

typedef BridgeFixture TunnelBridgeTest;

// Follows one bridge from greeting to goodbye. An end is told "connected" only when both are
// there, and the end that remains is told when the other leaves.
TEST_F(TunnelBridgeTest, TellsBothEndsWhetherTheOtherIsThere)
{
    ref_ptr<TunnelBridge> bridge(new TunnelBridge(session, paired));
    const Bytes connected{142, 0};
    const Bytes disconnected{142, 1};
    // The constructor itself sends the greeting, so there is one message before anything else
    // happens.
    ASSERT_EQ(sessionSocket->SentMessages().size(), 1u);
    EXPECT_EQ(sessionSocket->SentMessages()[0].bytes, connected);
    EXPECT_EQ(pairedSocket->SentMessages()[0].bytes, connected);

    // The paired device goes: the session side learns it; the paired side returns.
    sessionSocket->ClearSent();
    pairedSocket->Drop();
    ASSERT_EQ(sessionSocket->SentMessages().size(), 1u);
    EXPECT_EQ(sessionSocket->SentMessages()[0].bytes, disconnected);

    ref_ptr<FakeSocket> again(new FakeSocket());
    // The bridge watches the connection, not the socket, so a new socket on the same connection is
    // enough to greet both ends again.
    paired->SetSocket(again);
    EXPECT_EQ(sessionSocket->SentMessages().back().bytes, connected);
    EXPECT_EQ(again->SentMessages().back().bytes, connected);

    // Going away while both are up says goodbye on both.
    sessionSocket->ClearSent();
    again->ClearSent();
    // Drops the last reference, so the destructor runs here. It has to send its goodbyes while
    // both connections are still usable.
    bridge = nullptr;
    EXPECT_EQ(sessionSocket->SentMessages().back().bytes, disconnected);
    EXPECT_EQ(again->SentMessages().back().bytes, disconnected);

    // Gone means gone: frames are no longer relayed.
    sessionSocket->ClearSent();
    again->ClearSent();
    // The connections live on without the bridge, so it must have removed its listeners from them;
    // otherwise this frame would call into a destroyed object.
    again->Deliver({141, 2, 3, 0, 151});
    EXPECT_TRUE(sessionSocket->SentMessages().empty());
}

TEST_F(TunnelBridgeTest, RelaysFramesByteForByteWithTheirOwnParameters)
{
    ref_ptr<TunnelBridge> bridge(new TunnelBridge(session, paired));
    // Removes the greetings, so the counts below cover relayed frames only.
    sessionSocket->ClearSent();
    pairedSocket->ClearSent();

    // A frame with parameters 3, 4, 31 around a send-to envelope for user 7, role 0, with message
    // 200, 1, 2 inside. The bridge needs only the first four bytes: they give the parameters for
    // sending on, and the whole frame is passed along unopened.
    const Bytes fromSecondary{141, 3, 4, 31, 136, 3, 4, 31, 7, 0, 0, 0, 0, 0, 0, 0, 200, 1, 2};
    pairedSocket->Deliver(fromSecondary);
    ASSERT_EQ(sessionSocket->SentMessages().size(), 1u);
    EXPECT_EQ(sessionSocket->SentMessages()[0].bytes, fromSecondary);
    EXPECT_EQ(sessionSocket->SentMessages()[0].priority, 3);
    EXPECT_EQ(sessionSocket->SentMessages()[0].reliability, 4);
    EXPECT_EQ(sessionSocket->SentMessages()[0].channel, 31);

    const Bytes fromServer{141, 0, 3, 0, 151};
    sessionSocket->Deliver(fromServer);
    ASSERT_EQ(pairedSocket->SentMessages().size(), 1u);
    EXPECT_EQ(pairedSocket->SentMessages()[0].bytes, fromServer);
}

TEST_F(TunnelBridgeTest, DropsFramesItCannotForward)
{
    ref_ptr<TunnelBridge> bridge(new TunnelBridge(session, paired));
    sessionSocket->ClearSent();

    // Two frames cut in the header, one without an inner message, and one each with priority,
    // reliability and channel out of range. Checking here keeps a value such as 200 from being
    // used as a send parameter.
    const Bytes bad[] = {{141}, {141, 2, 3}, {141, 2, 3, 0}, {141, 200, 3, 0, 151}, {141, 2, 9, 0, 151},
                         {141, 2, 3, 99, 151}};
    for (const Bytes& frame : bad)
    {
        log.Writer().Clear();
        pairedSocket->Deliver(frame);
        EXPECT_EQ(log.Writer().Count("Dropped a malformed tunnel data frame", kWarning), 1u) << frame.size();
    }
    EXPECT_TRUE(sessionSocket->SentMessages().empty());

    // The session connection is gone: each frame from the paired side is reported.
    sessionSocket->Drop();
    // Cleared after the drop, so the count covers the two frames only.
    log.Writer().Clear();
    pairedSocket->Deliver({141, 2, 3, 0, 151});
    pairedSocket->Deliver({141, 2, 3, 0, 152});
    // Two warnings for two frames: the bridge doesn't fall silent after the first. The text must
    // match the logged line letter for letter.
    EXPECT_EQ(log.Writer().Count("Received a tunnel message but the receipient is not connected", kWarning), 2u);
}

// ---------------------------------------------------------------------------------------
// Handshake over an in-memory socket

class FixedLogic : public HandshakeLogic
{
public:
    explicit FixedLogic(int expected) : m_expected(expected) {}
    // Writes the int with its highest byte first, so 5 follows the preamble as 0, 0, 0, 5, the
    // opposite order to the user ID in an envelope.
    void CreateOutgoingMessage(const ref_ptr<NetworkOutMessage>& message) const override { message->Write(m_expected); }
    // Accepts whatever it reads when it is the expected value, without checking whether
    // the read succeeded: the handshake must catch a short body itself.
    bool ValidateIncomingMessage(NetworkInMessage& message) const override
    {
        return message.ReadInt32() == m_expected;
    }

private:
    int m_expected;
};

// Stands in for the code that starts a handshake: it holds the only lasting reference and stores
// what the callback reports.
class HandshakeOwner
{
public:
    void Start(const ref_ptr<XSocket>& socket, int expected)
    {
        // With a connected socket the constructor already sends this side's message, before
        // m_handshake is assigned. The handshake then registers as the socket's listener and
        // answers through OnComplete.
        m_handshake = new NetworkHandshake(socket, new FixedLogic(expected),
                                           CreateCallback3(this, &HandshakeOwner::OnComplete));
    }
    void OnComplete(const ref_ptr<XSocket>& socket, unsigned long long socketID, HandshakeResult result)
    {
        // This may destroy the handshake while it is still calling, so the handshake must not
        // depend on its owner's reference after the callback.
        m_handshake = nullptr; // erased inside the callback, as owners do
        m_socket = socket;
        m_socketID = socketID;
        m_results.push_back(result);
    }

    ref_ptr<NetworkHandshake> m_handshake;
    ref_ptr<XSocket> m_socket;
    unsigned long long m_socketID = 0;
    std::vector<HandshakeResult> m_results;
};

TEST(HandshakeFrameTest, OutcomeFollowsThePeersMessage)
{
    struct Case
    {
        const char* name;
        Bytes peerMessage;
        HandshakeResult expected;
        const char* logged;
    };
    // The expected value is 0, which makes the short cases matter: a failed read gives 0, the
    // logic accepts it, and only the handshake's own length check can reject it. The refused body
    // differs in its last byte, so it reads as 1. A null log text means the log is not checked.
    const Case cases[] = {
        {"accepted", {144, 0, 0, 0, 0}, HandshakeResult::Success, nullptr},
        {"wrong preamble", {145, 0, 0, 0, 0}, HandshakeResult::Rejected, "Invalid handshake preamble. Got 145. Expected 144"},
        {"refused body", {144, 0, 0, 0, 1}, HandshakeResult::Rejected, nullptr},
        {"short body read as zero", {144, 0, 0}, HandshakeResult::Rejected, "shorter than expected"},
        {"preamble only", {144}, HandshakeResult::Rejected, "shorter than expected"},
    };
    for (const Case& c : cases)
    {
        Korvix::Test::ScopedTestLogger log;
        ref_ptr<FakeSocket> socket(new FakeSocket(XSocket::Connected));
        HandshakeOwner owner;
        owner.Start(socket, 0);

        // Connected already: this side's message went out in the constructor.
        ASSERT_EQ(socket->SentMessages().size(), 1u) << c.name;
        EXPECT_EQ(socket->SentMessages()[0].bytes, (Bytes{144, 0, 0, 0, 0}));
        // Handshake messages go out with priority 0, which is Immediate.
        EXPECT_EQ(socket->SentMessages()[0].priority, 0);

        socket->Deliver(c.peerMessage);
        ASSERT_EQ(owner.m_results.size(), 1u) << c.name;
        EXPECT_EQ(owner.m_results[0], c.expected) << c.name;
        // The ID is reported on rejection too, so an owner can tell which attempt ended although
        // it gets no socket.
        EXPECT_EQ(owner.m_socketID, 4242u) << c.name;
        EXPECT_EQ(owner.m_socket.get(), c.expected == HandshakeResult::Success ? socket.get() : nullptr) << c.name;
        // The registration is gone after any outcome, so a connection can take over the accepted
        // socket.
        EXPECT_EQ(socket->Listener(), nullptr) << c.name;
        if (c.logged != nullptr)
        {
            EXPECT_TRUE(log.Writer().Contains(c.logged)) << c.name;
        }
    }
}

// A connecting socket gets nothing until it reports connected; this side's message then goes out
// once. Losing the socket while waiting for the peer's answer ends the handshake with
// ConnectionFailed.
TEST(HandshakeFrameTest, WaitsForConnectionAndReportsLoss)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<FakeSocket> socket(new FakeSocket(XSocket::Connecting));
    HandshakeOwner owner;
    owner.Start(socket, 5);
    EXPECT_TRUE(socket->SentMessages().empty());

    socket->Connect();
    ASSERT_EQ(socket->SentMessages().size(), 1u);
    EXPECT_EQ(socket->SentMessages()[0].bytes, (Bytes{144, 0, 0, 0, 5}));

    socket->Drop();
    ASSERT_EQ(owner.m_results, (std::vector<HandshakeResult>{HandshakeResult::ConnectionFailed}));
    EXPECT_FALSE(owner.m_socket);
    EXPECT_EQ(owner.m_socketID, 4242u);

    // Dropped before completion: no callback, and the socket is free for another listener.
    ref_ptr<FakeSocket> other(new FakeSocket(XSocket::Connecting));
    HandshakeOwner quitter;
    quitter.Start(other, 5);
    // Destroying the handshake early has to unregister it. The failure on the socket afterwards
    // then finds no listener, and the owner hears nothing.
    quitter.m_handshake = nullptr;
    EXPECT_EQ(other->Listener(), nullptr);
    other->Fail();
    EXPECT_TRUE(quitter.m_results.empty());
}

} // namespace
