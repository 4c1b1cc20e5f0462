// ctest: labels=net,tsan
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Public/Logger.h"
#include "Public/XSocket.h"
#include "Public/XSocketManager.h"
#include "Private/Transport/Message.h"
#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/SendBatch.h"
#include "Private/Utils/Platform.h"
#include "Private/Transport/XSocketImpl.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Server/Core/PortProbe.h"
#include "Support/PumpUntil.h"
#include "Support/ScopedTransportLimits.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

using Bytes = std::vector<unsigned char>;
using Korvix::Test::PumpUntil;

const int kError = static_cast<int>(LogSeverity::Error);
const int kWarning = static_cast<int>(LogSeverity::Warning);

// Records what one socket tells its listener. Host-thread calls go to plain members;
// the network thread's deliveries go to a locked list and may run a hook.
class RecordingListener : public XSocketListener
{
public:
    void OnConnected(const ref_ptr<XSocket>& socket) override { ++connected; }
    void OnConnectionFailed(const ref_ptr<XSocket>& socket, FailureReason reason) override
    {
        ++failed;
        lastReason = reason;
    }
    void OnDisconnected(const ref_ptr<XSocket>& socket) override
    {
        ++disconnected;
        if (onDisconnected)
        {
            onDisconnected(socket);
        }
    }
    void OnMessageReceived(const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size) override
    {
        messages.emplace_back(data, data + size);
        // The network work hands a packet to the asynchronous path before queuing it.
        asyncSeenFirst = asyncSeenFirst && AsyncCount() >= messages.size();
        if (onMessage)
        {
            onMessage(socket, messages.back());
        }
    }
    void OnMessageReceivedAsync(const ref_ptr<XSocket>& socket, const unsigned char* data,
                                unsigned int size) override
    {
        {
            std::lock_guard<std::mutex> lock(m_asyncMutex);
            m_async.emplace_back(data, data + size);
        }
        if (onAsync)
        {
            onAsync(socket, data, size);
        }
    }

    size_t AsyncCount() const
    {
        std::lock_guard<std::mutex> lock(m_asyncMutex);
        return m_async.size();
    }
    std::vector<Bytes> Async() const
    {
        std::lock_guard<std::mutex> lock(m_asyncMutex);
        return m_async;
    }

    int connected = 0;
    int failed = 0;
    int disconnected = 0;
    FailureReason lastReason = Other;
    std::vector<Bytes> messages;
    bool asyncSeenFirst = true;
    std::function<void(const ref_ptr<XSocket>&)> onDisconnected;
    std::function<void(const ref_ptr<XSocket>&, const Bytes&)> onMessage;
    // Set before the socket can carry messages; runs on the network thread.
    std::function<void(const ref_ptr<XSocket>&, const unsigned char*, unsigned int)> onAsync;

private:
    mutable std::mutex m_asyncMutex;
    std::vector<Bytes> m_async;
};

// A socket, its listener and the registration, released in that order.
struct Endpoint
{
    ~Endpoint() { Drop(); }

    void Attach(const ref_ptr<XSocket>& s)
    {
        socket = s;
        receipt = s->RegisterListener(&listener);
    }
    void Drop()
    {
        receipt = nullptr;
        socket = nullptr;
    }
    void Send(const Bytes& bytes)
    {
        socket->Send(bytes.data(), static_cast<unsigned int>(bytes.size()), MessagePriority::Medium,
                     MessageReliability::ReliableOrdered, MessageChannel::Default);
    }

    RecordingListener listener;
    ref_ptr<XSocket> socket;
    ref_ptr<Receipt> receipt;
};

// Keeps every accepted socket, with a listener registered at once (as a handshake would),
// unless told to keep none.
class Acceptor : public IncomingXSocketListener
{
public:
    void OnNewConnection(const ref_ptr<XSocket>& socket) override
    {
        ++offered;
        if (!keep)
        {
            return;
        }
        endpoints.emplace_back(new Endpoint());
        endpoints.back()->listener.onAsync = onAsync;
        endpoints.back()->listener.onMessage = onMessage;
        endpoints.back()->Attach(socket);
    }

    void OnListenFailed(unsigned short port) override { failedPorts.push_back(port); }

    Endpoint& Last() { return *endpoints.back(); }

    int offered = 0;
    std::vector<unsigned short> failedPorts;
    bool keep = true;
    std::function<void(const ref_ptr<XSocket>&, const unsigned char*, unsigned int)> onAsync;
    std::function<void(const ref_ptr<XSocket>&, const Bytes&)> onMessage;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
};

using Driver = XSocketManagerImpl::Driver;

// Two socket managers in one process over loopback: a server that listens on a free port
// and a client that connects to it. The client's manager has its network thread; the
// server's is of the kind ServerDriver names.
class SocketManagerTest : public ::testing::Test
{
protected:
    virtual Driver ServerDriver() const { return Driver::NetworkThread; }

    void SetUp() override
    {
        port = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(0, port);
        server = new XSocketManagerImpl(ServerDriver());
        client = XSocketManager::Create();
    }

    void TearDown() override
    {
        // Sockets and receipts first: the managers end when the last of them goes.
        acceptor.endpoints.clear();
        clientEnd.reset();
        acceptReceipt = nullptr;
        server = nullptr;
        client = nullptr;
    }

    bool Pump(std::function<bool()> done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        return PumpUntil({server.get(), client.get()}, done, timeout);
    }

    void Listen(unsigned short maxConnections = 4)
    {
        acceptReceipt = server->AcceptConnections(port, maxConnections, &acceptor);
    }

    // Opens a client socket and waits until both ends are connected.
    void ConnectPair(const std::string& host = "127.0.0.1")
    {
        clientEnd.reset(new Endpoint());
        clientEnd->Attach(client->OpenConnection(host, port));
        ASSERT_TRUE(Pump([&]() {
            return clientEnd->listener.connected == 1 && acceptor.endpoints.size() == 1 &&
                   acceptor.Last().socket->IsConnected();
        }));
    }

    Endpoint& ServerEnd() { return acceptor.Last(); }

    Korvix::Test::ScopedTestLogger log;
    unsigned short port = 0;
    ref_ptr<XSocketManager> server;
    ref_ptr<XSocketManager> client;
    Acceptor acceptor;
    ref_ptr<Receipt> acceptReceipt;
    std::unique_ptr<Endpoint> clientEnd;
};

// The same behaviour whoever does the server's network work: its own network thread, or
// the test's thread inside Update.
class SocketManagerDriverTest : public SocketManagerTest, public ::testing::WithParamInterface<Driver>
{
protected:
    Driver ServerDriver() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Drivers, SocketManagerDriverTest, ::testing::Values(Driver::NetworkThread, Driver::Owner),
                         [](const ::testing::TestParamInfo<Driver>& info) {
                             return info.param == Driver::Owner ? "Owner" : "NetworkThread";
                         });

TEST_P(SocketManagerDriverTest, OpensAcceptsAndCarriesMessagesBothWays)
{
    Listen();
    clientEnd.reset(new Endpoint());
    clientEnd->Attach(client->OpenConnection("localhost", port));
    XSocket& outgoing = *clientEnd->socket;

    // Returned at once, still connecting, under the name it was opened with.
    EXPECT_EQ(XSocket::Connecting, outgoing.GetStatus());
    EXPECT_FALSE(outgoing.IsConnected());
    EXPECT_EQ("localhost", outgoing.GetRemoteSystemName());
    EXPECT_EQ(port, outgoing.GetRemoteSystemPort());

    ASSERT_TRUE(Pump([&]() {
        return clientEnd->listener.connected == 1 && acceptor.endpoints.size() == 1 &&
               ServerEnd().socket->IsConnected();
    }));
    EXPECT_EQ(XSocket::Connected, outgoing.GetStatus());
    EXPECT_EQ("127.0.0.1", outgoing.GetRemoteSystemName());
    EXPECT_EQ(port, outgoing.GetRemoteSystemPort());

    XSocket& incoming = *ServerEnd().socket;
    EXPECT_EQ("127.0.0.1", incoming.GetRemoteSystemName());
    EXPECT_NE(0, incoming.GetRemoteSystemPort());
    EXPECT_GT(incoming.GetID(), outgoing.GetID());
    EXPECT_EQ("127.0.0.1", server->GetLocalAddressForRemoteClient(ServerEnd().socket));
    EXPECT_EQ("", server->GetLocalAddressForRemoteClient(ref_ptr<XSocket>()));

    const Bytes toServer = {140, 1, 2, 3};
    const Bytes toClient = {149, 0, 255};
    clientEnd->Send(toServer);
    ServerEnd().Send(toClient);
    ASSERT_TRUE(Pump([&]() {
        return ServerEnd().listener.messages.size() == 1 && clientEnd->listener.messages.size() == 1;
    }));

    EXPECT_EQ(toServer, ServerEnd().listener.messages[0]);
    EXPECT_EQ(std::vector<Bytes>{toServer}, ServerEnd().listener.Async());
    EXPECT_TRUE(ServerEnd().listener.asyncSeenFirst);
    EXPECT_EQ(toClient, clientEnd->listener.messages[0]);
    EXPECT_EQ(0u, log.Writer().Count("", kError));
}

TEST_P(SocketManagerDriverTest, ABatchSendsEverythingItsPassQueuedInOrder)
{
    Listen();
    ConnectPair();

    // Both directions in one batch (two endpoints to flush), with a nested batch that
    // joins the outer one.
    {
        const SendBatch batch;
        clientEnd->Send({140, 0});
        ServerEnd().Send({149, 0});
        {
            const SendBatch nested;
            clientEnd->Send({140, 1});
            ServerEnd().Send({149, 1});
        }
        clientEnd->Send({140, 2});
    }
    ASSERT_TRUE(Pump([&]() {
        return ServerEnd().listener.messages.size() == 3 && clientEnd->listener.messages.size() == 2;
    }));
    EXPECT_EQ((std::vector<Bytes>{{140, 0}, {140, 1}, {140, 2}}), ServerEnd().listener.messages);
    EXPECT_EQ((std::vector<Bytes>{{149, 0}, {149, 1}}), clientEnd->listener.messages);

    // Everything of the sending side released inside the batch: the batch keeps its
    // endpoint until it has flushed, and the remote hears the connection close.
    {
        const SendBatch batch;
        clientEnd->Send({140, 3});
        clientEnd.reset();
        client = nullptr;
    }
    ASSERT_TRUE(PumpUntil({server.get()}, [&]() { return ServerEnd().listener.disconnected == 1; }));
    EXPECT_EQ(0u, log.Writer().Count("", kError));
}

TEST_P(SocketManagerDriverTest, ReleasedListenerLeavesTheConnectionOpen)
{
    Listen();
    ConnectPair();

    // Another holder keeps the socket: only the listener goes.
    ServerEnd().receipt = nullptr;
    clientEnd->Send({140, 1});
    ASSERT_TRUE(Pump([&]() { return log.Writer().Count("XSocket received message with no listener", kError) == 1; }));
    EXPECT_TRUE(ServerEnd().socket->IsConnected());
    EXPECT_TRUE(ServerEnd().listener.messages.empty());
    EXPECT_TRUE(ServerEnd().listener.Async().empty());

    // A new registration hears what follows.
    RecordingListener second;
    ref_ptr<Receipt> secondReceipt = ServerEnd().socket->RegisterListener(&second);
    clientEnd->Send({141, 2});
    ASSERT_TRUE(Pump([&]() { return second.messages.size() == 1; }));
    EXPECT_EQ((Bytes{141, 2}), second.messages[0]);
    EXPECT_EQ(1u, second.AsyncCount());
    EXPECT_EQ(1u, log.Writer().Count("XSocket received message with no listener", kError));
    secondReceipt = nullptr;
}

enum class DropSide
{
    Client,         // the client drops its outgoing socket
    Server,         // the server drops the accepted socket
    AcceptorKeepsNone, // the server's listener keeps no reference to a new socket
};

// Names the side in test listings instead of dumping its bytes.
void PrintTo(DropSide side, std::ostream* os)
{
    *os << (side == DropSide::Client ? "Client" : side == DropSide::Server ? "Server" : "AcceptorKeepsNone");
}

class SocketDropTest : public SocketManagerTest, public ::testing::WithParamInterface<std::tuple<DropSide, Driver>>
{
protected:
    DropSide Side() const { return std::get<0>(GetParam()); }
    Driver ServerDriver() const override { return std::get<1>(GetParam()); }
};

TEST_P(SocketDropTest, DroppingTheLastReferenceClosesTheConnection)
{
    Listen();
    if (Side() == DropSide::AcceptorKeepsNone)
    {
        acceptor.keep = false;
        clientEnd.reset(new Endpoint());
        clientEnd->Attach(client->OpenConnection("127.0.0.1", port));
        ASSERT_TRUE(Pump([&]() { return clientEnd->socket->GetStatus() == XSocket::Disconnected; }));
        EXPECT_EQ(1, acceptor.offered);
        EXPECT_EQ(1, clientEnd->listener.disconnected + clientEnd->listener.failed);
        return;
    }

    ConnectPair();
    Endpoint& dropping = Side() == DropSide::Client ? *clientEnd : ServerEnd();
    Endpoint& remaining = Side() == DropSide::Client ? ServerEnd() : *clientEnd;

    // The remaining side lets go of everything inside the callback; the socket must
    // outlive the call all the same.
    remaining.listener.onDisconnected = [&remaining](const ref_ptr<XSocket>& socket) {
        remaining.Drop();
        EXPECT_EQ(XSocket::Disconnected, socket->GetStatus());
    };
    dropping.Drop();

    ASSERT_TRUE(Pump([&]() { return remaining.listener.disconnected == 1; }));
    EXPECT_FALSE(remaining.socket);
    EXPECT_EQ(0u, log.Writer().Count("", kError));
}

INSTANTIATE_TEST_SUITE_P(Sides, SocketDropTest,
                         ::testing::Combine(::testing::Values(DropSide::Client, DropSide::Server,
                                                              DropSide::AcceptorKeepsNone),
                                            ::testing::Values(Driver::NetworkThread, Driver::Owner)));

TEST_P(SocketManagerDriverTest, DroppedAcceptReceiptRefusesNewConnectionsOnly)
{
    Listen();
    ConnectPair();
    acceptReceipt = nullptr;

    // The existing connection keeps working, and keeps the port open.
    clientEnd->Send({140, 7});
    ASSERT_TRUE(Pump([&]() { return ServerEnd().listener.messages.size() == 1; }));

    Endpoint late;
    late.Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(Pump([&]() { return late.listener.failed == 1; }));
    EXPECT_EQ(XSocket::Disconnected, late.socket->GetStatus());
    EXPECT_EQ(1u, acceptor.endpoints.size());
    EXPECT_FALSE(IsUdpPortFree(port));

    // Once the last accepted socket is gone, the listening peer goes too.
    late.Drop();
    clientEnd->Drop();
    acceptor.endpoints.clear();
    EXPECT_TRUE(Pump([&]() { return IsUdpPortFree(port); }, std::chrono::milliseconds(3000)));
}

TEST_P(SocketManagerDriverTest, APortLetGoCanBeListenedOnAgainAtOnce)
{
    // As a primary does when its secondary leaves and it listens for the next one: the
    // listening peer loses its receipt and its last socket, and the port is asked for again
    // in the same breath.
    Listen();
    ConnectPair();
    acceptReceipt = nullptr;
    acceptor.endpoints.clear();
    Listen();

    // The old connection was closed with a notice, and the new listener takes connections.
    ASSERT_TRUE(Pump([&]() { return clientEnd->listener.disconnected == 1; }));
    Endpoint next;
    next.Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(Pump([&]() {
        return next.listener.connected == 1 && acceptor.endpoints.size() == 1 && ServerEnd().socket->IsConnected();
    }));
    next.Send({140, 9});
    ASSERT_TRUE(Pump([&]() { return ServerEnd().listener.messages.size() == 1; }));
    EXPECT_EQ(0u, log.Writer().Count("", kError));
    next.Drop();
}

TEST_P(SocketManagerDriverTest, UnresolvableNameFailsToConnect)
{
    clientEnd.reset(new Endpoint());
    clientEnd->Attach(client->OpenConnection("no-such-host.invalid", 4000));
    ASSERT_TRUE(Pump([&]() { return clientEnd->listener.failed == 1; }));

    EXPECT_EQ(XSocketListener::AttemptFailed, clientEnd->listener.lastReason);
    EXPECT_EQ(XSocket::Disconnected, clientEnd->socket->GetStatus());
    EXPECT_EQ(0, clientEnd->listener.connected);
    EXPECT_EQ(1u, log.Writer().Count("Failed to begin connection attempt for no-such-host.invalid.  Error code: ",
                                      kError));
}

TEST_P(SocketManagerDriverTest, PortInUseIsLoggedAndReportedToItsListener)
{
    // Occupy the port with a plain socket.
    const Korvix::Test::HeldUdpPort held(port);
    ASSERT_TRUE(held.IsHeld());

    const std::string expected = "Failed to create incoming connection on port " + std::to_string(port) + ".  Error code: ";
    const std::vector<std::function<ref_ptr<Receipt>()>> registrations = {
        [&]() { return server->AcceptConnections(port, 4, &acceptor); },
        [&]() { return server->AcceptDiscoveryPings(port, SystemRole::Server); },
    };
    size_t attempts = 0;
    for (const std::function<ref_ptr<Receipt>()>& registration : registrations)
    {
        ++attempts;
        ref_ptr<Receipt> receipt = registration();
        EXPECT_TRUE(receipt);
        EXPECT_TRUE(Pump([&]() { return log.Writer().Count(expected, kError) == attempts; }));
        if (attempts == 1)
        {
            // The line is written before the failure is queued for Update: the listener
            // must have heard before its receipt goes.
            EXPECT_TRUE(Pump([&]() { return !acceptor.failedPorts.empty(); }));
        }
        receipt = nullptr;
    }
    // The accepting listener hears of its port once, from Update.
    EXPECT_EQ(acceptor.failedPorts, std::vector<unsigned short>{port});

    // A listener whose receipt is gone before the failure arrives is not called; the
    // second listener's failure, reported after the first's, marks that it had its chance.
    Acceptor released;
    Acceptor marker;
    server->AcceptConnections(port, 4, &released);
    const ref_ptr<Receipt> markerReceipt = server->AcceptConnections(port, 4, &marker);
    EXPECT_TRUE(Pump([&]() { return !marker.failedPorts.empty(); }));
    EXPECT_TRUE(released.failedPorts.empty());
    EXPECT_EQ(acceptor.failedPorts.size(), 1u);
}

TEST_P(SocketManagerDriverTest, DiscoveryPingIsAnsweredWithTheSystemDescription)
{
    for (SystemRole role : {SystemRole::Server, SystemRole::SecondaryClient})
    {
        const unsigned short discoveryPort = Korvix::Test::FindFreeUdpPort();
        ref_ptr<Receipt> receipt = server->AcceptDiscoveryPings(discoveryPort, role);

        // A peer of our own, as the discovery client has, driven from this thread.
        ref_ptr_proxy<Peer> pinger(new Peer(0));
        Peer& library = *pinger.get();
        RakNet::SocketDescriptor descriptor;
        ASSERT_EQ(RakNet::RAKNET_STARTED,
                  library->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()));
        RakNet::BitStream scratch(1492);
        Bytes pong;
        int round = 0;
        ASSERT_TRUE(PumpUntil({server.get()}, [&]() {
            // The responder starts with the network work: ask again every 20 rounds.
            if (round++ % 20 == 0)
            {
                library->Ping("127.0.0.1", discoveryPort, false);
            }
            library->RunUpdateCycle(scratch);
            PacketWrapper packet(pinger, library->Receive());
            for (; packet.IsValid(); packet = library->Receive())
            {
                if (packet->data[0] == RakNet::ID_UNCONNECTED_PONG)
                {
                    pong.assign(packet->data, packet->data + packet->length);
                }
            }
            return !pong.empty();
        }));

        // [28][4-byte time][129-byte description]
        ASSERT_EQ(134u, pong.size());
        Bytes expectedName(128, 0);
        const std::string hostName = Platform::GetLocalMachineNetworkName();
        std::memcpy(expectedName.data(), hostName.data(), std::min<size_t>(hostName.size(), 128));
        EXPECT_EQ(expectedName, Bytes(pong.begin() + 5, pong.begin() + 5 + 128));
        EXPECT_EQ(static_cast<unsigned char>(role), pong[5 + 128]);
        receipt = nullptr;
    }
}

TEST_P(SocketManagerDriverTest, PacketsBelowTheSystemRangeNeverReachASocket)
{
    Listen();
    ConnectPair();

    // Forged library notices (accepted, failed, new connection, closed, lost), a stamped
    // packet too short for its ID, a stamped own message, and plain low identifiers.
    const std::vector<Bytes> forged = {
        {0}, {16}, {17}, {19}, {21}, {22}, {26}, {27, 1, 2}, {27, 0, 0, 0, 0, 0, 0, 0, 0, 140}, {100, 1}, {133},
    };
    for (const Bytes& packet : forged)
    {
        clientEnd->Send(packet);
    }
    const Bytes marker = {140, 42};
    clientEnd->Send(marker);

    // Reliable and ordered: anything delivered would have arrived before the marker.
    ASSERT_TRUE(Pump([&]() { return ServerEnd().listener.messages.size() == 1; }));
    EXPECT_EQ(marker, ServerEnd().listener.messages[0]);
    EXPECT_EQ(std::vector<Bytes>{marker}, ServerEnd().listener.Async());
    EXPECT_EQ(XSocket::Connected, ServerEnd().socket->GetStatus());
    EXPECT_EQ(0, ServerEnd().listener.disconnected + ServerEnd().listener.connected + ServerEnd().listener.failed);
}

TEST_P(SocketManagerDriverTest, SendRacingADisconnectIsDroppedNotFatal)
{
    // The server relays every message back from the network thread, as a tunnel does.
    std::atomic<int> relayed(0);
    acceptor.onAsync = [&relayed](const ref_ptr<XSocket>& socket, const unsigned char* data, unsigned int size) {
        if (socket->IsConnected())
        {
            socket->Send(data, size, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                         MessageChannel::Default);
        }
        ++relayed;
    };
    Listen();
    ConnectPair();

    const Bytes payload(64, 140);
    for (int i = 0; i < 50; ++i)
    {
        clientEnd->Send(payload);
    }
    // The client goes while its messages are still being relayed.
    clientEnd->Drop();

    // Meanwhile the server's host thread keeps sending until it hears of the disconnect.
    ASSERT_TRUE(Pump([&]() {
        if (ServerEnd().socket->GetStatus() == XSocket::Connected)
        {
            ServerEnd().Send(payload);
        }
        return ServerEnd().listener.disconnected == 1;
    }));
    EXPECT_EQ(50, relayed.load());

    // After the disconnect, a send is a logged drop.
    log.Writer().Clear();
    ServerEnd().Send(payload);
    EXPECT_EQ(1u, log.Writer().Count("Failed to send message to 127.0.0.1", kWarning));
}

TEST_F(SocketManagerTest, DeliversEverythingInOrderAtMost200PerUpdate)
{
    std::atomic<int> arrived(0);
    acceptor.onAsync = [&arrived](const ref_ptr<XSocket>&, const unsigned char*, unsigned int) { ++arrived; };
    Listen();
    ConnectPair();

    const int kCount = 520;
    for (int i = 0; i < kCount; ++i)
    {
        clientEnd->Send({140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
    }
    // Let everything reach the server's network thread (in passes of at most 50 per peer)
    // before its host thread takes any of it.
    ASSERT_TRUE(PumpUntil({client.get()}, [&]() { return arrived.load() == kCount; }));

    std::vector<size_t> perUpdate;
    std::vector<Bytes>& received = ServerEnd().listener.messages;
    while (received.size() < static_cast<size_t>(kCount) && perUpdate.size() < 10)
    {
        const size_t before = received.size();
        server->Update();
        perUpdate.push_back(received.size() - before);
    }
    EXPECT_EQ((std::vector<size_t>{200, 200, 120}), perUpdate);
    ASSERT_EQ(static_cast<size_t>(kCount), received.size());
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_EQ((Bytes{140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)}), received[i]);
    }
}

// --- A manager driven by its owner ------------------------------------------------------

class OwnerDrivenSocketManagerTest : public SocketManagerTest
{
protected:
    Driver ServerDriver() const override { return Driver::Owner; }
    XSocketManagerImpl& Owner() { return static_cast<XSocketManagerImpl&>(*server); }
};

// Wakes a wait on `manager` once `timeout` has passed without Cancel, and says whether it
// had to: a wait that should have returned by itself would otherwise hang the test.
class WakeWatchdog
{
public:
    WakeWatchdog(XSocketManagerImpl& manager, std::chrono::milliseconds timeout)
        : m_thread([this, &manager, timeout]() {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_condition.wait_for(lock, timeout, [this]() { return m_cancelled; }))
              {
                  m_fired = true;
                  manager.Wake();
              }
          })
    {
    }
    ~WakeWatchdog() { Cancel(); }

    // True when the watchdog had to wake the wait.
    bool Cancel()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cancelled = true;
        }
        m_condition.notify_one();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_cancelled = false;
    bool m_fired = false;
    std::thread m_thread;
};

TEST_F(OwnerDrivenSocketManagerTest, UpdateReadsAndDeliversInOrderAtMost200AndTheRestWithoutAWait)
{
    Listen();
    ConnectPair();

    // One flush on loopback: every message is at the server's socket when the batch ends,
    // and nothing of them has been read, for nobody but Update reads there.
    const int kCount = 520;
    {
        const SendBatch batch;
        for (int i = 0; i < kCount; ++i)
        {
            clientEnd->Send({140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
        }
    }

    std::vector<size_t> perUpdate;
    std::vector<Bytes>& received = ServerEnd().listener.messages;
    while (received.size() < static_cast<size_t>(kCount) && perUpdate.size() < 10)
    {
        const size_t before = received.size();
        server->Update();
        perUpdate.push_back(received.size() - before);
        if (received.size() < static_cast<size_t>(kCount))
        {
            // What the update left behind is not waited for.
            WakeWatchdog watchdog(Owner(), std::chrono::seconds(10));
            Owner().WaitForWork(-1);
            EXPECT_FALSE(watchdog.Cancel()) << "the wait did not return by itself";
        }
    }
    EXPECT_EQ((std::vector<size_t>{200, 200, 120}), perUpdate);
    ASSERT_EQ(static_cast<size_t>(kCount), received.size());
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_EQ((Bytes{140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)}), received[i]);
    }
    EXPECT_EQ(static_cast<size_t>(kCount), ServerEnd().listener.AsyncCount());
    EXPECT_TRUE(ServerEnd().listener.asyncSeenFirst);
}

// Drives an owner-driven manager as a server's thread does: each pass runs what was handed
// to it, then updates the manager inside a send batch, then waits for work without a limit
// of its own. Everything of the server's side runs on this thread; the test reads it
// through Call.
class OwnerThread
{
public:
    explicit OwnerThread(XSocketManagerImpl& manager) : m_manager(manager), m_thread([this]() { Run(); }) {}
    ~OwnerThread() { Stop(); }

    // Runs `task` on the owner's thread and returns its result.
    template <typename T>
    T Call(const std::function<T()>& task)
    {
        std::packaged_task<T()> packaged(task);
        std::future<T> result = packaged.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.emplace_back([&packaged]() { packaged(); });
        }
        m_manager.Wake();
        return result.get();
    }
    void Call(const std::function<void()>& task) { Call<bool>([&task]() { task(); return true; }); }

    // Ends the loop from this thread.
    void Stop()
    {
        m_stop.store(true);
        m_manager.Wake();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    int Passes() const { return m_passes.load(); }

private:
    void Run()
    {
        while (!m_stop.load())
        {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                tasks.swap(m_tasks);
            }
            for (const std::function<void()>& task : tasks)
            {
                task();
            }
            {
                const SendBatch batch;
                m_manager.Update();
            }
            ++m_passes;
            m_manager.WaitForWork(-1);
        }
    }

    XSocketManagerImpl& m_manager;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_passes{0};
    std::thread m_thread;
};

TEST_F(OwnerDrivenSocketManagerTest, AnOwnerThatOnlyWaitsForWorkAnswersEveryMessageAtOnceAndRestsWhenIdle)
{
    // The server echoes every message from its owner's pass.
    acceptor.onMessage = [](const ref_ptr<XSocket>& socket, const Bytes& bytes) {
        socket->Send(bytes.data(), static_cast<unsigned int>(bytes.size()), MessagePriority::Medium,
                     MessageReliability::ReliableOrdered, MessageChannel::Default);
    };
    OwnerThread owner(Owner());
    owner.Call([&]() { Listen(); });
    const std::function<size_t()> accepted = [&]() { return acceptor.endpoints.size(); };

    clientEnd.reset(new Endpoint());
    clientEnd->Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(PumpUntil({client.get()}, [&]() {
        return clientEnd->listener.connected == 1 && owner.Call(accepted) == 1;
    }));

    // One message at a time: each answer comes from the pass that the message woke.
    for (int i = 0; i < 50; ++i)
    {
        clientEnd->Send({140, static_cast<unsigned char>(i)});
        ASSERT_TRUE(PumpUntil({client.get()}, [&]() { return clientEnd->listener.messages.size() == size_t(i) + 1; }))
            << "no answer to message " << i;
        EXPECT_EQ((Bytes{140, static_cast<unsigned char>(i)}), clientEnd->listener.messages.back());
    }

    // Idle with the connection open: the owner sleeps, apart from the transport's pings.
    const int passesBefore = owner.Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(owner.Passes() - passesBefore, 20) << "passes of an idle owner in half a second";

    // The remote's close wakes the owner too.
    clientEnd->Drop();
    EXPECT_TRUE(PumpUntil({client.get()}, [&]() {
        return owner.Call<int>([&]() { return acceptor.Last().listener.disconnected; }) == 1;
    }));
    owner.Call([&]() {
        acceptor.endpoints.clear();
        acceptReceipt = nullptr;
    });
    owner.Stop();
    EXPECT_EQ(0u, log.Writer().Count("", kError));
}

TEST_F(OwnerDrivenSocketManagerTest, TheWaitEndsWhenTheManagersOwnWorkFallsDue)
{
    OwnerThread owner(Owner());

    // A port let go is closed a moment later, with nothing arriving meanwhile.
    owner.Call([&]() { Listen(); });
    EXPECT_FALSE(IsUdpPortFree(port));
    owner.Call([&]() { acceptReceipt = nullptr; });
    EXPECT_TRUE(PumpUntil({}, [&]() { return IsUdpPortFree(port); }, std::chrono::milliseconds(3000)));

    // A connection attempt to a port where nobody answers fails by the transport's timer.
    const Korvix::Test::HeldUdpPort silent(port);
    ASSERT_TRUE(silent.IsHeld());
    Endpoint attempt;
    owner.Call([&]() { attempt.Attach(server->OpenConnection("127.0.0.1", port)); });
    EXPECT_TRUE(PumpUntil({}, [&]() { return owner.Call<int>([&]() { return attempt.listener.failed; }) == 1; },
                          std::chrono::milliseconds(20000)));
    owner.Call([&]() { attempt.Drop(); });
    owner.Stop();
}

TEST_P(SocketManagerDriverTest, ManagerOutlivesItsOwnerWhileSocketsRemain)
{
    Listen();
    ConnectPair();

    // The owner lets go; the socket's registration keeps the manager and its thread.
    XSocketManager* orphan = client.get();
    client = nullptr;
    ServerEnd().Send({140, 5});
    ASSERT_TRUE(PumpUntil({server.get(), orphan}, [&]() { return clientEnd->listener.messages.size() == 1; }));

    // The last socket takes the manager with it; the remote hears the close.
    clientEnd->Drop();
    ASSERT_TRUE(PumpUntil({server.get()}, [&]() { return ServerEnd().listener.disconnected == 1; }));
}

// Returns once the peer listening on `port` has read everything that reached its socket
// before the call: it answers an unconnected ping in the update cycle that reads it, and it
// reads its socket only when everything read before has been handed to its queues, so the
// second answer comes after all of that.
bool ReadEverythingSentSoFar(unsigned short port)
{
    ref_ptr_proxy<Peer> prober(new Peer(0));
    Peer& library = *prober.get();
    RakNet::SocketDescriptor descriptor;
    if (library->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) !=
        RakNet::RAKNET_STARTED)
    {
        return false;
    }
    RakNet::BitStream scratch(1492);
    for (int ping = 0; ping < 2; ++ping)
    {
        bool answered = false;
        if (!library->Ping("127.0.0.1", port, false) || !PumpUntil({}, [&]() {
                library->RunUpdateCycle(scratch);
                PacketWrapper packet(prober, library->Receive());
                for (; packet.IsValid(); packet = library->Receive())
                {
                    answered = answered || packet->data[0] == RakNet::ID_UNCONNECTED_PONG;
                }
                return answered;
            }))
        {
            return false;
        }
    }
    return true;
}

TEST_F(SocketManagerTest, MessagesWaitingForTheHostCountAgainstTheirConnectionsBound)
{
    RakNet::RakPeerInterface::Limits limits = RakNet::RakPeerInterface::kDefaultLimits;
    limits.receivedMessages = 600; // below what the hand-over to the host holds
    const Korvix::Test::ScopedTransportLimits bounds(limits);
    Listen();
    Endpoint other;
    other.Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(Pump([&]() { return other.listener.connected == 1 && acceptor.endpoints.size() == 1; }));
    clientEnd.reset(new Endpoint());
    clientEnd->Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(Pump([&]() { return clientEnd->listener.connected == 1 && acceptor.endpoints.size() == 2; }));
    Endpoint& otherAtServer = *acceptor.endpoints[0];
    Endpoint& flooderAtServer = *acceptor.endpoints[1];
    const std::string flooderAddress =
        "127.0.0.1|" + std::to_string(flooderAtServer.socket->GetRemoteSystemPort());

    // The server's host thread takes nothing for now; its network thread reads on and
    // hands what it reads over, where it still counts.
    for (int i = 0; i < 5; ++i)
    {
        other.Send({141, static_cast<unsigned char>(i)});
    }
    for (int i = 0; i < 700; ++i)
    {
        clientEnd->Send({140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
    }
    ASSERT_TRUE(PumpUntil({client.get()}, [&]() { return clientEnd->listener.disconnected == 1; }));

    // Once the host thread takes again: nothing of the flooder's but its close, and all of
    // the other connection's messages.
    ASSERT_TRUE(Pump([&]() {
        return flooderAtServer.listener.disconnected == 1 && otherAtServer.listener.messages.size() == 5;
    }));
    EXPECT_TRUE(flooderAtServer.listener.messages.empty());
    EXPECT_EQ(1u, log.Writer().Count("Closed the connection with " + flooderAddress, kError));
    other.Send({141, 5});
    ASSERT_TRUE(Pump([&]() { return otherAtServer.listener.messages.size() == 6; }));
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ((Bytes{141, static_cast<unsigned char>(i)}), otherAtServer.listener.messages[i]);
    }
    EXPECT_TRUE(otherAtServer.socket->IsConnected());
    EXPECT_EQ(1u, log.Writer().Count("Closed the connection with"));
}

TEST_F(SocketManagerTest, ANewConnectionIsNotServedAfterAnotherOnesBacklog)
{
    std::atomic<int> handedOver(0);
    acceptor.onAsync = [&handedOver](const ref_ptr<XSocket>&, const unsigned char*, unsigned int) { ++handedOver; };
    Listen();
    ConnectPair();
    Endpoint& flooderAtServer = ServerEnd();

    // A backlog: the hand-over to the server's host thread fills up, the rest waits in the
    // transport.
    const int kBacklog = 20000;
    for (int i = 0; i < kBacklog; ++i)
    {
        clientEnd->Send({140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
    }
    ASSERT_TRUE(PumpUntil({client.get()}, [&]() {
        return handedOver.load() == XSocketManagerImpl::kMaxMessagesHandedOver;
    }));

    // A newcomer connects and says one thing, which the server's transport has read.
    Endpoint late;
    late.Attach(client->OpenConnection("127.0.0.1", port));
    ASSERT_TRUE(PumpUntil({client.get()}, [&]() { return late.listener.connected == 1; }));
    late.Send({141, 0});
    ASSERT_TRUE(ReadEverythingSentSoFar(port));

    // The host thread takes again: the newcomer is served after at most what the hand-over
    // held and one update more, not after the whole backlog.
    ASSERT_TRUE(Pump([&]() {
        return acceptor.endpoints.size() == 2 && acceptor.Last().listener.messages.size() == 1;
    }));
    EXPECT_LE(flooderAtServer.listener.messages.size(),
              static_cast<size_t>(XSocketManagerImpl::kMaxMessagesHandedOver +
                                  XSocketManagerImpl::kMaxMessagesPerUpdate));

    // And the backlog arrives whole and in order.
    ASSERT_TRUE(Pump([&]() { return flooderAtServer.listener.messages.size() == static_cast<size_t>(kBacklog); }));
    for (int i = 0; i < kBacklog; ++i)
    {
        ASSERT_EQ((Bytes{140, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)}),
                  flooderAtServer.listener.messages[i]);
    }
}

TEST_P(SocketManagerDriverTest, BytesWaitingToSendCountUntilTheRemoteHasThem)
{
    Listen();
    ConnectPair();
    EXPECT_EQ(0u, clientEnd->socket->GetBytesWaitingToSend());

    // 4 MiB leave in windows of at most 64 KiB, each waiting for its acknowledgement.
    const Bytes large(4 * 1024 * 1024, 140);
    clientEnd->Send(large);
    EXPECT_GT(clientEnd->socket->GetBytesWaitingToSend(), 0u);
    EXPECT_LE(clientEnd->socket->GetBytesWaitingToSend(), large.size());
    ASSERT_TRUE(Pump([&]() { return ServerEnd().listener.messages.size() == 1; }));
    ASSERT_TRUE(Pump([&]() { return clientEnd->socket->GetBytesWaitingToSend() == 0; }));
}

TEST(LocalAddressesTest, EveryAddressIsParsedFromTheLibraryText)
{
    Korvix::Test::ScopedTestLogger log;
    for (const IPAddressV4& address : XSocketManager::GetLocalMachineAddresses())
    {
        // 0.0.0.0 would mean the text did not parse; loopback is not listed.
        EXPECT_NE("0.0.0.0", address.ToString());
        EXPECT_NE(127, address[0]);
    }
    EXPECT_EQ(0u, log.Writer().Count("Failed to load IP Address string"));
}

// --- Socket dispatch, without a network --------------------------------------------------

ref_ptr<const Message> MakeMessage(const Bytes& bytes)
{
    ref_ptr<Message> message(new Message());
    message->SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return message;
}

struct DispatchCase
{
    unsigned char id;
    XSocket::Status status;
    int connected;
    int failed;
    int disconnected;
    XSocketListener::FailureReason reason;
};

TEST(SocketDispatchTest, LibraryNoticesSetStatusAndTellTheListener)
{
    const XSocket::Status kUnchanged = XSocket::Connecting;
    const std::vector<DispatchCase> cases = {
        {16, XSocket::Connected, 1, 0, 0, XSocketListener::Other},
        {17, XSocket::Disconnected, 0, 1, 0, XSocketListener::AttemptFailed},
        {18, XSocket::Disconnected, 0, 1, 0, XSocketListener::AlreadyConnected},
        {20, XSocket::Disconnected, 0, 1, 0, XSocketListener::NoFreeConnections},
        {21, XSocket::Disconnected, 0, 0, 1, XSocketListener::Other},
        {22, XSocket::Disconnected, 0, 0, 1, XSocketListener::Other},
        {19, kUnchanged, 0, 0, 0, XSocketListener::Other},
        {23, kUnchanged, 0, 0, 0, XSocketListener::Other},
        {25, kUnchanged, 0, 0, 0, XSocketListener::Other},
        {26, kUnchanged, 0, 0, 0, XSocketListener::Other},
        {28, kUnchanged, 0, 0, 0, XSocketListener::Other},
        {133, kUnchanged, 0, 0, 0, XSocketListener::Other},
    };
    for (const DispatchCase& c : cases)
    {
        Korvix::Test::ScopedTestLogger log;
        ref_ptr<XSocketImpl> socket(new XSocketImpl(1, "peer", 20602));
        RecordingListener listener;
        ref_ptr<Receipt> receipt = socket->RegisterListener(&listener);

        socket->OnReceiveMessage(MakeMessage({c.id}));
        socket->OnReceiveMessageAsync(MakeMessage({c.id}));

        SCOPED_TRACE(static_cast<int>(c.id));
        EXPECT_EQ(c.status, socket->GetStatus());
        EXPECT_EQ(c.connected, listener.connected);
        EXPECT_EQ(c.failed, listener.failed);
        EXPECT_EQ(c.disconnected, listener.disconnected);
        if (c.failed != 0)
        {
            EXPECT_EQ(c.reason, listener.lastReason);
        }
        EXPECT_TRUE(listener.messages.empty());
        EXPECT_EQ(0u, listener.AsyncCount());
        EXPECT_EQ(c.id == 26 ? 1u : 0u,
                  log.Writer().Count("Connection attempt rejected because it was too soon after the last connection",
                                     static_cast<int>(LogSeverity::Info)));
    }
}

TEST(SocketDispatchTest, OwnMessagesReachTheListenerWhole)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<XSocketImpl> socket(new XSocketImpl(1, "peer", 20602));
    EXPECT_EQ(socket->GetID() + 1, ref_ptr<XSocketImpl>(new XSocketImpl(1, "other", 1))->GetID());

    // Without a listener: the host thread logs the loss once, the network thread is silent.
    const Bytes own = {140, 9, 8, 7};
    socket->OnReceiveMessage(MakeMessage(own));
    socket->OnReceiveMessageAsync(MakeMessage(own));
    EXPECT_EQ(1u, log.Writer().Count("XSocket received message with no listener", kError));

    RecordingListener listener;
    ref_ptr<Receipt> receipt = socket->RegisterListener(&listener);
    const Bytes stamped = {27, 0, 0, 0, 0, 0, 0, 0, 1, 150, 3};
    for (const Bytes& packet : {own, stamped})
    {
        socket->OnReceiveMessageAsync(MakeMessage(packet));
        socket->OnReceiveMessage(MakeMessage(packet));
    }
    EXPECT_EQ((std::vector<Bytes>{own, stamped}), listener.messages);
    EXPECT_EQ((std::vector<Bytes>{own, stamped}), listener.Async());
    EXPECT_EQ(XSocket::Connecting, socket->GetStatus());

    // A socket that is not connected drops a send with a warning.
    socket->Send(own.data(), static_cast<unsigned int>(own.size()), MessagePriority::Medium,
                 MessageReliability::ReliableOrdered, MessageChannel::Default);
    EXPECT_EQ(1u, log.Writer().Count("Failed to send message to peer", kWarning));

    // The receipt holds the socket; releasing it unregisters, and a new listener may come.
    ref_ptr<Receipt> again;
    receipt = nullptr;
    again = socket->RegisterListener(&listener);
    EXPECT_TRUE(again);
}

TEST(SocketDispatchDeathTest, SecondListenerIsAProgrammingError)
{
    EXPECT_DEATH(
        {
            ref_ptr<XSocketImpl> socket(new XSocketImpl(1, "peer", 20602));
            RecordingListener first;
            RecordingListener second;
            ref_ptr<Receipt> receipt = socket->RegisterListener(&first);
            socket->RegisterListener(&second);
        },
        "m_listener == NULL");
}

} // namespace
} // namespace Korvix
