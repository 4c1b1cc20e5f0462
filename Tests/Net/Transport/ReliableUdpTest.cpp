// ctest: labels=net,tsan
//
// The reliable-UDP layer over ENet, driven the way the socket manager drives it: each
// endpoint runs its peer's update cycle on a network thread of its own and waits on
// its wake-up event between cycles, while the test thread sends and closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Transport/SendBatch.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

namespace
{

using namespace RakNet;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Korvix::Test::FindFreeUdpPort;

const milliseconds kDeadline(10000);

void SendRawDatagram(unsigned short port, const std::string& bytes)
{
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(sender);
}

struct Received
{
    std::vector<unsigned char> data;
    SystemAddress address;
    RakNetGUID guid;
    bool local;

    unsigned char Id() const { return data.empty() ? 0 : data[0]; }
};

// One peer with its own network thread: update cycle, drain, wait on the event.
class Endpoint
{
public:
    explicit Endpoint(unsigned short maxIncoming = 0, unsigned int maxConnections = 8)
        : m_peer(RakPeerInterface::GetInstance()), m_event(new SignaledEvent())
    {
        m_event->InitEvent();
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt)
        {
            const unsigned short port = FindFreeUdpPort();
            SocketDescriptor descriptor(port, nullptr);
            if (m_peer->Startup(maxConnections, &descriptor, 1, m_event) == RAKNET_STARTED)
            {
                m_port = port;
            }
        }
        m_peer->SetMaximumIncomingConnections(maxIncoming);
        m_thread = std::thread([this]() { Run(); });
    }

    ~Endpoint()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_paused = false;
        }
        m_pauseChanged.notify_all();
        m_event->SetEvent();
        m_thread.join();
        RakPeerInterface::DestroyInstance(m_peer);
    }

    RakPeerInterface* operator->() { return m_peer; }
    unsigned short Port() const { return m_port; }
    SystemAddress Address() const { return SystemAddress("127.0.0.1", m_port); }
    RakNetSmartPtr<SignaledEvent>& Event() { return m_event; }

    // Stops running update cycles, as a process that hangs would.
    void Pause(bool paused)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_paused = paused;
        }
        m_pauseChanged.notify_all();
        m_event->SetEvent();
    }

    // Waits until `predicate` holds over everything received so far.
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& predicate,
                 milliseconds timeout = kDeadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, timeout, [&]() { return predicate(m_received); });
    }

    bool WaitForId(unsigned char id, size_t count = 1, milliseconds timeout = kDeadline)
    {
        return WaitFor([&](const std::vector<Received>& all) { return CountOf(all, id) >= count; }, timeout);
    }

    std::vector<Received> Snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    size_t Count(unsigned char id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountOf(m_received, id);
    }

    Received First(unsigned char id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Received& packet : m_received)
        {
            if (packet.Id() == id)
            {
                return packet;
            }
        }
        return Received();
    }

    uint32_t SendBytes(const std::vector<unsigned char>& bytes, const AddressOrGUID& target, char channel = 0,
                       PacketPriority priority = MEDIUM_PRIORITY)
    {
        return m_peer->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), priority,
                            RELIABLE_ORDERED, channel, target, false);
    }

    static size_t CountOf(const std::vector<Received>& all, unsigned char id)
    {
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [id](const Received& packet) { return packet.Id() == id; }));
    }

private:
    void Run()
    {
        BitStream scratch(1492);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            if (m_paused)
            {
                m_pauseChanged.wait(lock);
                continue;
            }
            lock.unlock();
            m_peer->RunUpdateCycle(scratch);
            std::vector<Received> batch;
            for (Packet* packet = m_peer->Receive(); packet != nullptr; packet = m_peer->Receive())
            {
                batch.push_back({std::vector<unsigned char>(packet->data, packet->data + packet->length),
                                 packet->systemAddress, packet->guid, packet->wasGeneratedLocally});
                m_peer->DeallocatePacket(packet);
            }
            lock.lock();
            if (!batch.empty())
            {
                m_received.insert(m_received.end(), batch.begin(), batch.end());
                m_arrived.notify_all();
            }
            lock.unlock();
            m_event->WaitOnEvent(10);
            lock.lock();
        }
    }

    RakPeerInterface* m_peer;
    RakNetSmartPtr<SignaledEvent> m_event;
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_pauseChanged;
    std::vector<Received> m_received;
    bool m_stop = false;
    bool m_paused = false;
    std::thread m_thread;
};

std::vector<unsigned char> Message(unsigned char id, size_t size, unsigned int seed = 0)
{
    std::vector<unsigned char> bytes(size);
    bytes[0] = id;
    for (size_t i = 1; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>((i * 31u + seed) & 0xFFu);
    }
    return bytes;
}

// Connects `client` to `server` and waits for both notices.
bool Connect(Endpoint& client, Endpoint& server)
{
    const size_t acceptedBefore = client.Count(ID_CONNECTION_REQUEST_ACCEPTED);
    const size_t incomingBefore = server.Count(ID_NEW_INCOMING_CONNECTION);
    return client->Connect("127.0.0.1", server.Port(), nullptr, 0) == CONNECTION_ATTEMPT_STARTED &&
           client.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED, acceptedBefore + 1) &&
           server.WaitForId(ID_NEW_INCOMING_CONNECTION, incomingBefore + 1);
}

TEST(ReliableUdp, ConnectAcceptGuidsAndExternalAddress)
{
    Endpoint server(4);
    Endpoint client;
    ASSERT_NE(0, server.Port());
    ASSERT_TRUE(Connect(client, server));

    const Received accepted = client.First(ID_CONNECTION_REQUEST_ACCEPTED);
    const Received incoming = server.First(ID_NEW_INCOMING_CONNECTION);
    EXPECT_EQ(server.Address(), accepted.address);
    EXPECT_EQ(client.Address(), incoming.address);
    EXPECT_TRUE(accepted.local);
    EXPECT_EQ(1u, accepted.data.size());

    // Every connection has a GUID of its own, on each side.
    std::set<uint64_t> guids = {accepted.guid.g, incoming.guid.g,
                                client->GetGuidFromSystemAddress(UNASSIGNED_SYSTEM_ADDRESS).g,
                                server->GetGuidFromSystemAddress(UNASSIGNED_SYSTEM_ADDRESS).g};
    EXPECT_EQ(4u, guids.size());
    EXPECT_EQ(0u, guids.count(UNASSIGNED_RAKNET_GUID.g));
    EXPECT_EQ(incoming.guid, server->GetGuidFromSystemAddress(incoming.address));
    EXPECT_EQ(incoming.address, server->GetSystemAddressFromGuid(incoming.guid));
    EXPECT_EQ(IS_CONNECTED, server->GetConnectionState(incoming.guid));
    EXPECT_EQ(IS_CONNECTED, client->GetConnectionState(accepted.address));

    // The server's address as the client dialled it.
    EXPECT_EQ(server.Address(), server->GetExternalID(incoming.address));
    EXPECT_EQ(UNASSIGNED_SYSTEM_ADDRESS, server->GetExternalID(SystemAddress("127.0.0.2", 9)));

    // A second attempt at the same endpoint is refused at once.
    EXPECT_EQ(ALREADY_CONNECTED_TO_ENDPOINT, client->Connect("127.0.0.1", server.Port(), nullptr, 0));

    // Messages both ways, addressed by address and by GUID.
    EXPECT_NE(0u, client.SendBytes(Message(140, 10), accepted.address));
    EXPECT_NE(0u, server.SendBytes(Message(141, 10), incoming.guid));
    ASSERT_TRUE(server.WaitForId(140));
    ASSERT_TRUE(client.WaitForId(141));
    EXPECT_EQ(incoming.guid, server.First(140).guid);
    EXPECT_EQ(Message(141, 10), client.First(141).data);
}

TEST(ReliableUdp, StartupRefusesWhatItCannotServe)
{
    Endpoint running;
    struct Case
    {
        const char* name;
        unsigned int maxConnections;
        unsigned int descriptorCount;
        unsigned short port;
        short family;
        StartupResult expected;
    };
    const Case cases[] = {
        {"no descriptor", 4, 0, 0, AF_INET, INVALID_SOCKET_DESCRIPTORS},
        {"no connections", 0, 1, 0, AF_INET, INVALID_MAX_CONNECTIONS},
        {"too many connections", 0xFFFFFFFFu, 1, 0, AF_INET, INVALID_MAX_CONNECTIONS},
        {"IPv6", 4, 1, 0, AF_INET6, SOCKET_FAMILY_NOT_SUPPORTED},
        {"port in use", 4, 1, running.Port(), AF_INET, SOCKET_PORT_ALREADY_IN_USE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RakPeerInterface* peer = RakPeerInterface::GetInstance();
        SocketDescriptor descriptor(c.port, nullptr);
        descriptor.socketFamily = c.family;
        EXPECT_EQ(c.expected, peer->Startup(c.maxConnections, &descriptor, c.descriptorCount,
                                            RakNetSmartPtr<SignaledEvent>()));
        BitStream scratch;
        EXPECT_FALSE(peer->RunUpdateCycle(scratch));
        RakPeerInterface::DestroyInstance(peer);
    }
    SocketDescriptor again;
    EXPECT_EQ(RAKNET_ALREADY_STARTED, running->Startup(4, &again, 1, RakNetSmartPtr<SignaledEvent>()));
}

TEST(ReliableUdp, ConnectionsOverTheMaximumAreRefused)
{
    struct Case
    {
        unsigned short maxIncoming;
        int clients;
    };
    const Case cases[] = {{0, 1}, {2, 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "max incoming " << c.maxIncoming);
        Endpoint server(c.maxIncoming);
        std::vector<std::unique_ptr<Endpoint>> clients;
        for (int i = 0; i < c.clients; ++i)
        {
            clients.emplace_back(new Endpoint());
            ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, (*clients.back())->Connect("127.0.0.1", server.Port(), nullptr, 0));
        }
        size_t accepted = 0;
        size_t refused = 0;
        for (auto& client : clients)
        {
            ASSERT_TRUE(client->WaitFor([](const std::vector<Received>& all) {
                return Endpoint::CountOf(all, ID_CONNECTION_REQUEST_ACCEPTED) +
                           Endpoint::CountOf(all, ID_NO_FREE_INCOMING_CONNECTIONS) > 0;
            }));
            accepted += client->Count(ID_CONNECTION_REQUEST_ACCEPTED);
            refused += client->Count(ID_NO_FREE_INCOMING_CONNECTIONS);
        }
        EXPECT_EQ(c.maxIncoming, accepted);
        EXPECT_EQ(c.clients - c.maxIncoming, static_cast<int>(refused));
        ASSERT_TRUE(server.WaitForId(ID_NEW_INCOMING_CONNECTION, accepted, milliseconds(accepted ? 10000 : 0)));
        EXPECT_EQ(accepted, server.Count(ID_NEW_INCOMING_CONNECTION));

        if (accepted == 0)
        {
            continue;
        }
        // A slot that frees up is offered again.
        Endpoint* leaving = nullptr;
        for (auto& client : clients)
        {
            if (client->Count(ID_CONNECTION_REQUEST_ACCEPTED) == 1)
            {
                leaving = client.get();
            }
        }
        (*leaving)->CloseConnection(server.Address(), true);
        ASSERT_TRUE(server.WaitForId(ID_DISCONNECTION_NOTIFICATION));
        Endpoint late;
        EXPECT_TRUE(Connect(late, server));
    }
}

TEST(ReliableUdp, ClosingDeliversQueuedDataAndTellsTheRemote)
{
    enum class How
    {
        ClientCloses,
        ServerCloses,
        ClientShutsDown,
    };
    const How cases[] = {How::ClientCloses, How::ServerCloses, How::ClientShutsDown};
    for (How how : cases)
    {
        SCOPED_TRACE(static_cast<int>(how));
        Endpoint server(1);
        Endpoint client;
        ASSERT_TRUE(Connect(client, server));
        const SystemAddress clientAddress = server.First(ID_NEW_INCOMING_CONNECTION).address;

        Endpoint& closer = how == How::ServerCloses ? server : client;
        Endpoint& remote = how == How::ServerCloses ? client : server;
        const SystemAddress remoteAddress = how == How::ServerCloses ? clientAddress : server.Address();

        if (how == How::ClientShutsDown)
        {
            closer->Shutdown(0);
            ASSERT_TRUE(remote.WaitForId(ID_DISCONNECTION_NOTIFICATION));
            EXPECT_EQ(IS_NOT_CONNECTED, remote->GetConnectionState(clientAddress));
            continue;
        }

        // Queued, not yet sent (medium priority goes out on the next cycle), then closed.
        const int kCount = 300;
        for (int i = 0; i < kCount; ++i)
        {
            ASSERT_NE(0u, closer.SendBytes(Message(150, 1024, static_cast<unsigned>(i)), remoteAddress));
        }
        ASSERT_NE(0u, closer.SendBytes(Message(151, 1 << 20), remoteAddress));
        closer->CloseConnection(remoteAddress, true);
        EXPECT_EQ(IS_DISCONNECTING, closer->GetConnectionState(remoteAddress));
        EXPECT_EQ(0u, closer.SendBytes(Message(150, 10), remoteAddress));

        ASSERT_TRUE(remote.WaitForId(ID_DISCONNECTION_NOTIFICATION));
        const std::vector<Received> got = remote.Snapshot();
        std::vector<unsigned char> order;
        int seen = 0;
        for (const Received& packet : got)
        {
            if (packet.Id() == 150)
            {
                EXPECT_EQ(Message(150, 1024, static_cast<unsigned>(seen)), packet.data);
                ++seen;
            }
            if (packet.Id() == 150 || packet.Id() == 151 || packet.Id() == ID_DISCONNECTION_NOTIFICATION)
            {
                order.push_back(packet.Id());
            }
        }
        EXPECT_EQ(kCount, seen);
        ASSERT_EQ(static_cast<size_t>(kCount + 2), order.size());
        EXPECT_EQ(151, order[kCount]);
        EXPECT_EQ(ID_DISCONNECTION_NOTIFICATION, order.back());

        // The closing side hears nothing back and forgets the connection.
        ASSERT_TRUE(closer.WaitFor([&](const std::vector<Received>&) {
            return closer->GetConnectionState(remoteAddress) == IS_NOT_CONNECTED;
        }));
        EXPECT_EQ(0u, closer.Count(ID_DISCONNECTION_NOTIFICATION));
        EXPECT_EQ(0u, closer.Count(ID_CONNECTION_LOST));
    }
}

TEST(ReliableUdp, SilentRemoteIsLostAfterTheTimeoutAndNotBefore)
{
    // Below ENet's default ping interval (500 ms), so pings must come more often.
    const TimeMS kShortTimeoutMs = 400;
    Endpoint server(1);
    Endpoint client;
    server->SetTimeoutTime(kShortTimeoutMs, UNASSIGNED_SYSTEM_ADDRESS);
    client->SetTimeoutTime(kShortTimeoutMs, UNASSIGNED_SYSTEM_ADDRESS);
    ASSERT_TRUE(Connect(client, server));
    const SystemAddress clientAddress = server.First(ID_NEW_INCOMING_CONNECTION).address;

    // An idle but live connection survives several time-outs: pings keep it alive.
    std::this_thread::sleep_for(milliseconds(3 * kShortTimeoutMs));
    ASSERT_NE(0u, client.SendBytes(Message(140, 8), server.Address()));
    ASSERT_TRUE(server.WaitForId(140));
    EXPECT_EQ(0u, server.Count(ID_CONNECTION_LOST));
    EXPECT_EQ(0u, client.Count(ID_CONNECTION_LOST));

    // ENet on its own reports a silent remote late (its retransmission back-off
    // doubles); the layer reports it about one time-out after the last sign of life,
    // which comes at most one ping interval before the silence starts.
    const TimeMS kTimeoutMs = 3000;
    server->SetTimeoutTime(kTimeoutMs, clientAddress);
    client.Pause(true);
    const Clock::time_point silentFrom = Clock::now();
    ASSERT_TRUE(server.WaitForId(ID_CONNECTION_LOST));
    const long took = static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - silentFrom).count());
    EXPECT_GE(took, static_cast<long>(kTimeoutMs) - 700);
    // Generous, for a loaded machine: this catches a loss left to the 15 s default, not
    // how close to the time-out the report comes (Bench/LostConnectionBench measures
    // that against raw ENet).
    EXPECT_LT(took, 2 * static_cast<long>(kTimeoutMs));
    EXPECT_EQ(0u, server.Count(ID_DISCONNECTION_NOTIFICATION));
    EXPECT_EQ(IS_NOT_CONNECTED, server->GetConnectionState(clientAddress));
    EXPECT_EQ(0u, server.SendBytes(Message(140, 8), clientAddress));
    client.Pause(false);
}

TEST(ReliableUdp, ConnectionAttemptGivesUpAfterItsAttempts)
{
    Endpoint client;
    const unsigned short nobody = FindFreeUdpPort();
    unsigned short nobodyElse = FindFreeUdpPort();
    while (nobodyElse == nobody)
    {
        nobodyElse = FindFreeUdpPort();
    }
    // An attempt with the default budget (about 6 s) runs alongside, started first: the
    // one of four attempts 100 ms apart must give up before it, however a loaded machine
    // stretches both.
    ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, client->Connect("127.0.0.1", nobodyElse, nullptr, 0));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, client->Connect("127.0.0.1", nobody, nullptr, 0, nullptr, 0, 4, 100));
    EXPECT_EQ(IS_CONNECTING, client->GetConnectionState(SystemAddress("127.0.0.1", nobody)));
    ASSERT_TRUE(client.WaitForId(ID_CONNECTION_ATTEMPT_FAILED));
    const long took = static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    EXPECT_GE(took, 350);
    EXPECT_EQ(SystemAddress("127.0.0.1", nobody), client.First(ID_CONNECTION_ATTEMPT_FAILED).address)
        << "the attempt with the default budget gave up first";
    EXPECT_EQ(IS_NOT_CONNECTED, client->GetConnectionState(SystemAddress("127.0.0.1", nobody)));

    EXPECT_EQ(CANNOT_RESOLVE_DOMAIN_NAME, client->Connect("no-such-host.invalid", 20602, nullptr, 0));
    EXPECT_EQ(INVALID_PARAMETER, client->Connect("127.0.0.1", 0, nullptr, 0));
}

TEST(ReliableUdp, EachChannelKeepsItsOwnOrder)
{
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));

    const unsigned char channels[] = {0, 3, 4, 5, 31};
    const PacketPriority priorities[] = {IMMEDIATE_PRIORITY, HIGH_PRIORITY, MEDIUM_PRIORITY, LOW_PRIORITY};
    const int kPerChannel = 200;
    for (int sequence = 0; sequence < kPerChannel; ++sequence)
    {
        for (unsigned char channel : channels)
        {
            std::vector<unsigned char> bytes = {140, channel, static_cast<unsigned char>(sequence >> 8),
                                                static_cast<unsigned char>(sequence & 0xFF)};
            ASSERT_NE(0u, client.SendBytes(bytes, server.Address(), static_cast<char>(channel),
                                           priorities[(sequence + channel) % 4]));
        }
    }
    const size_t total = sizeof(channels) * kPerChannel;
    ASSERT_TRUE(server.WaitForId(140, total));

    std::map<unsigned char, int> next;
    for (const Received& packet : server.Snapshot())
    {
        if (packet.Id() != 140)
        {
            continue;
        }
        const int sequence = (packet.data[2] << 8) | packet.data[3];
        EXPECT_EQ(next[packet.data[1]], sequence) << "channel " << static_cast<int>(packet.data[1]);
        next[packet.data[1]] = sequence + 1;
    }
    for (unsigned char channel : channels)
    {
        EXPECT_EQ(kPerChannel, next[channel]);
    }
}

// Everything `client` sent before this call has been read by `server`'s cycles and
// recorded: an unconnected ping is read after whatever reached the socket before it, and
// the second pong comes from a cycle that began after the first one's packets were kept.
void AfterEverythingSentSoFar(Endpoint& server)
{
    Endpoint prober;
    for (size_t pongs = 1; pongs <= 2; ++pongs)
    {
        ASSERT_TRUE(prober->Ping("127.0.0.1", server.Port(), false));
        ASSERT_TRUE(prober.WaitForId(ID_UNCONNECTED_PONG, pongs));
    }
}

TEST(ReliableUdp, DeferredSendsLeaveWithTheFlushInOrder)
{
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));
    // No cycle of the client's own: its cycle would send what is queued.
    client.Pause(true);

    const int kCount = 5;
    {
        const RakPeerInterface::FlushDeferral deferral(true);
        for (int sequence = 0; sequence < kCount; ++sequence)
        {
            ASSERT_NE(0u, client.SendBytes({140, static_cast<unsigned char>(sequence)}, server.Address()));
        }
        const RakPeerInterface::FlushDeferral nested(true);
        ASSERT_NE(0u, client.SendBytes({141, 0}, server.Address()));
    }
    AfterEverythingSentSoFar(server);
    EXPECT_EQ(0u, server.Count(140));
    EXPECT_EQ(0u, server.Count(141));

    // Immediate priority is never held back, and its flush takes the queue along.
    {
        const RakPeerInterface::FlushDeferral deferral(true);
        ASSERT_NE(0u, client.SendBytes({142, 0}, server.Address(), 0, IMMEDIATE_PRIORITY));
    }
    ASSERT_TRUE(server.WaitForId(142));
    ASSERT_TRUE(server.WaitForId(140, kCount));
    ASSERT_TRUE(server.WaitForId(141));

    // Once the deferral has ended a send leaves at once again.
    ASSERT_NE(0u, client.SendBytes({143, 0}, server.Address()));
    ASSERT_TRUE(server.WaitForId(143));

    // An inner setting ends where its scope does; Flush sends what is left.
    {
        const RakPeerInterface::FlushDeferral deferral(true);
        {
            const RakPeerInterface::FlushDeferral inner(false);
        }
        ASSERT_NE(0u, client.SendBytes({144, 0}, server.Address()));
    }
    AfterEverythingSentSoFar(server);
    EXPECT_EQ(0u, server.Count(144));
    client->Flush();
    ASSERT_TRUE(server.WaitForId(144));

    std::vector<unsigned char> order;
    for (const Received& packet : server.Snapshot())
    {
        if (packet.Id() >= 140 && packet.Id() <= 144)
        {
            order.push_back(packet.Id() == 140 ? packet.data[1] : packet.Id());
        }
    }
    const std::vector<unsigned char> expected = {0, 1, 2, 3, 4, 141, 142, 143, 144};
    EXPECT_EQ(expected, order);
    client.Pause(false);
}

// A socket's send inside a batch, as the socket manager's socket makes it.
uint32_t SendInBatch(const Korvix::ref_ptr_proxy<Korvix::Peer>& peer, unsigned char id, const SystemAddress& to)
{
    const RakPeerInterface::FlushDeferral deferral(Korvix::SendBatch::Add(peer));
    const unsigned char bytes[] = {id, 0};
    Korvix::Peer& endpoint = *peer.get();
    return endpoint->Send(reinterpret_cast<const char*>(bytes), sizeof(bytes), MEDIUM_PRIORITY, RELIABLE_ORDERED, 0,
                          to, false);
}

TEST(ReliableUdp, ABatchFlushesItsEndpointsWhenItEnds)
{
    Endpoint server(1);
    // Driven from this thread alone: once connected it runs no cycle, so only a flush
    // sends anything.
    Korvix::ref_ptr_proxy<Korvix::Peer> client(new Korvix::Peer());
    RakNetSmartPtr<SignaledEvent> event(new SignaledEvent());
    event->InitEvent();
    SocketDescriptor any(0, nullptr);
    Korvix::Peer& endpoint = *client.get();
    ASSERT_EQ(RAKNET_STARTED, endpoint->Startup(1, &any, 1, event));
    ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, endpoint->Connect("127.0.0.1", server.Port(), nullptr, 0));
    BitStream scratch(1492);
    bool accepted = false;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (!accepted && Clock::now() < deadline)
    {
        endpoint->RunUpdateCycle(scratch);
        for (Packet* packet = endpoint->Receive(); packet != nullptr; packet = endpoint->Receive())
        {
            accepted = accepted || packet->data[0] == ID_CONNECTION_REQUEST_ACCEPTED;
            endpoint->DeallocatePacket(packet);
        }
        if (!accepted)
        {
            event->WaitOnEvent(10);
        }
    }
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(server.WaitForId(ID_NEW_INCOMING_CONNECTION));

    // Without a batch the send leaves at once.
    ASSERT_NE(0u, SendInBatch(client, 140, server.Address()));
    ASSERT_TRUE(server.WaitForId(140));

    {
        const Korvix::SendBatch batch;
        ASSERT_NE(0u, SendInBatch(client, 141, server.Address()));
        {
            const Korvix::SendBatch nested;
            ASSERT_NE(0u, SendInBatch(client, 142, server.Address()));
        }
        AfterEverythingSentSoFar(server);
        EXPECT_EQ(0u, server.Count(141));
        EXPECT_EQ(0u, server.Count(142));
    }
    ASSERT_TRUE(server.WaitForId(141));
    ASSERT_TRUE(server.WaitForId(142));

    // The batch holds its endpoints: one let go of inside it is flushed, then ends (and
    // tells the remote) when the batch does.
    {
        const Korvix::SendBatch batch;
        ASSERT_NE(0u, SendInBatch(client, 143, server.Address()));
        client = nullptr;
    }
    ASSERT_TRUE(server.WaitForId(ID_DISCONNECTION_NOTIFICATION));
}

TEST(ReliableUdp, MessagesUpTo32MiBArriveWholeAndLargerAreRefused)
{
    Korvix::Test::ScopedTestLogger log;
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));

    const size_t sizes[] = {1, 1400, 1401, 100000, kMaximumMessageSize};
    for (size_t size : sizes)
    {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> bytes = Message(140, size, static_cast<unsigned>(size));
        const size_t before = server.Count(140);
        ASSERT_NE(0u, client.SendBytes(bytes, server.Address()));
        ASSERT_TRUE(server.WaitForId(140, before + 1, milliseconds(60000)));
        EXPECT_TRUE(server.Snapshot().back().data == bytes);
    }

    const std::vector<unsigned char> tooLarge(kMaximumMessageSize + 1, 140);
    EXPECT_EQ(0u, client.SendBytes(tooLarge, server.Address()));
    EXPECT_EQ(1u, log.Writer().Count("over the limit of 33554432 bytes", 2));
}

TEST(ReliableUdp, RefusedSendsAreLoggedAndDropped)
{
    Korvix::Test::ScopedTestLogger log;
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));
    const std::vector<unsigned char> bytes = Message(140, 16);
    const char* data = reinterpret_cast<const char*>(bytes.data());

    struct Case
    {
        const char* name;
        const char* data;
        int length;
        int priority;
        int reliability;
        int channel;
        SystemAddress target;
        const char* logged;
    };
    const Case cases[] = {
        {"unknown target", data, 16, MEDIUM_PRIORITY, RELIABLE_ORDERED, 0, SystemAddress("127.0.0.1", 9),
         "no connection to 127.0.0.1|9"},
        {"channel 32", data, 16, MEDIUM_PRIORITY, RELIABLE_ORDERED, 32, server.Address(), "out of range"},
        {"priority 4", data, 16, 4, RELIABLE_ORDERED, 0, server.Address(), "out of range"},
        {"reliability 5", data, 16, MEDIUM_PRIORITY, 5, 0, server.Address(), "out of range"},
        {"no bytes", data, 0, MEDIUM_PRIORITY, RELIABLE_ORDERED, 0, server.Address(), "no data"},
        {"null data", nullptr, 16, MEDIUM_PRIORITY, RELIABLE_ORDERED, 0, server.Address(), "no data"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Writer().Clear();
        EXPECT_EQ(0u, client->Send(c.data, c.length, static_cast<PacketPriority>(c.priority),
                                   static_cast<PacketReliability>(c.reliability), static_cast<char>(c.channel),
                                   c.target, false));
        EXPECT_EQ(1u, log.Writer().Count(c.logged));
    }

    // A peer that has just gone.
    const RakNetGUID gone = server.First(ID_NEW_INCOMING_CONNECTION).guid;
    client->CloseConnection(server.Address(), true);
    ASSERT_TRUE(server.WaitForId(ID_DISCONNECTION_NOTIFICATION));
    log.Writer().Clear();
    EXPECT_EQ(0u, server.SendBytes(bytes, gone));
    EXPECT_EQ(1u, log.Writer().Count("Send refused"));
}

TEST(ReliableUdp, PeerMessagesBelowTheUserRangeAreDropped)
{
    Korvix::Test::ScopedTestLogger log;
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));

    // Forged notices, a short time-stamped packet and the last reserved identifier,
    // then an application message on the same ordered channel.
    const std::vector<std::vector<unsigned char>> forged = {
        {ID_CONNECTION_REQUEST_ACCEPTED}, {ID_DISCONNECTION_NOTIFICATION}, {ID_TIMESTAMP, 1, 2}, {133, 0}, {1}};
    for (const std::vector<unsigned char>& bytes : forged)
    {
        ASSERT_NE(0u, client.SendBytes(bytes, server.Address()));
    }
    ASSERT_NE(0u, client.SendBytes(Message(140, 4), server.Address()));
    ASSERT_TRUE(server.WaitForId(140));

    const std::vector<Received> got = server.Snapshot();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(ID_NEW_INCOMING_CONNECTION, got[0].Id());
    EXPECT_EQ(140, got[1].Id());
    EXPECT_EQ(1u, log.Writer().Count("reserved identifier", 1));
    EXPECT_EQ(IS_CONNECTED, server->GetConnectionState(got[1].guid));
}

TEST(ReliableUdp, UnconnectedPingIsAnsweredWithTheResponse)
{
    Endpoint responder(0);
    Endpoint pinger;
    std::string response(128, '\0');
    response.replace(0, 7, "gwhost1");
    response.push_back('\0'); // role
    responder->SetOfflinePingResponse(response.data(), static_cast<unsigned int>(response.size()));

    // Malformed datagrams with the layer's prefix, and plain junk, change nothing.
    SendRawDatagram(responder.Port(), std::string("\x7FGW", 3));
    SendRawDatagram(responder.Port(), std::string("\x7FGW-PING\x01", 9));
    SendRawDatagram(responder.Port(), std::string("\x7FGW-PONG", 8));
    SendRawDatagram(responder.Port(), std::string(3000, 'x'));

    // Asked to answer only with a free incoming slot, a responder with none stays silent;
    // the second ping, sent later, is answered, so exactly one pong arrives.
    ASSERT_TRUE(pinger->Ping("127.0.0.1", responder.Port(), true));
    ASSERT_TRUE(pinger->Ping("127.0.0.1", responder.Port(), false));
    ASSERT_TRUE(pinger.WaitForId(ID_UNCONNECTED_PONG));
    ASSERT_TRUE(pinger->Ping("127.0.0.1", responder.Port(), false));
    ASSERT_TRUE(pinger.WaitForId(ID_UNCONNECTED_PONG, 2));
    EXPECT_EQ(2u, pinger.Count(ID_UNCONNECTED_PONG));

    const Received pong = pinger.First(ID_UNCONNECTED_PONG);
    ASSERT_EQ(134u, pong.data.size());
    EXPECT_EQ(response, std::string(pong.data.begin() + 5, pong.data.end()));
    EXPECT_EQ(responder.Address(), pong.address);
    EXPECT_EQ(UNASSIGNED_RAKNET_GUID, pong.guid);
    EXPECT_TRUE(responder.Snapshot().empty());

    // With no response set the pong is the identifier and the time alone.
    Endpoint bare(0);
    ASSERT_TRUE(pinger->Ping("127.0.0.1", bare.Port(), false));
    ASSERT_TRUE(pinger.WaitForId(ID_UNCONNECTED_PONG, 3));
    EXPECT_EQ(5u, pinger.Snapshot().back().data.size());

    RakPeerInterface* idle = RakPeerInterface::GetInstance();
    EXPECT_FALSE(idle->Ping("127.0.0.1", bare.Port(), false));
    RakPeerInterface::DestroyInstance(idle);
}

double ThreadCpuMs()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

TEST(ReliableUdp, PacketsLeftWaitingAskForTheNextCycleUnlessTheOwnerStopsTaking)
{
    // An owner that takes a few packets per pass, as the socket manager takes at most 50
    // per peer, and otherwise waits long on the event.
    RakNetSmartPtr<SignaledEvent> event(new SignaledEvent());
    event->InitEvent();
    RakPeerInterface* server = RakPeerInterface::GetInstance();
    unsigned short port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt)
    {
        SocketDescriptor descriptor(FindFreeUdpPort(), nullptr);
        if (server->Startup(4, &descriptor, 1, event) == RAKNET_STARTED)
        {
            port = descriptor.port;
        }
    }
    ASSERT_NE(0, port);
    server->SetMaximumIncomingConnections(1);
    BitStream scratch;
    size_t taken = 0;
    auto pass = [&](size_t maxTaken, int waitMs) {
        server->RunUpdateCycle(scratch);
        for (size_t i = 0; i < maxTaken; ++i)
        {
            Packet* packet = server->Receive();
            if (packet == nullptr)
            {
                break;
            }
            taken += packet->data[0] == 140 ? 1 : 0;
            server->DeallocatePacket(packet);
        }
        event->WaitOnEvent(waitMs);
    };

    Endpoint client;
    ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, client->Connect("127.0.0.1", port, nullptr, 0));
    const Clock::time_point connectBy = Clock::now() + kDeadline;
    while (client.Count(ID_CONNECTION_REQUEST_ACCEPTED) == 0 && Clock::now() < connectBy)
    {
        pass(100, 10);
    }
    ASSERT_EQ(1u, client.Count(ID_CONNECTION_REQUEST_ACCEPTED));

    const size_t kCount = 500;
    for (size_t i = 0; i < kCount; ++i)
    {
        ASSERT_NE(0u, client.SendBytes(Message(140, 8), SystemAddress("127.0.0.1", port)));
    }
    // Ten per pass with five-second waits: without the layer's own wake-ups the fifty
    // passes would take over four minutes, far beyond the deadline.
    const Clock::time_point start = Clock::now();
    while (taken < kCount && Clock::now() - start < std::chrono::seconds(60))
    {
        pass(10, 5000);
    }
    EXPECT_EQ(kCount, taken);

    // An owner that takes nothing (its own queue is full) is not woken over and over.
    for (size_t i = 0; i < 50; ++i)
    {
        ASSERT_NE(0u, client.SendBytes(Message(140, 8), SystemAddress("127.0.0.1", port)));
    }
    const double cpuBefore = ThreadCpuMs();
    const Clock::time_point idleFrom = Clock::now();
    int passes = 0;
    while (Clock::now() - idleFrom < milliseconds(300))
    {
        pass(0, 50);
        ++passes;
    }
    // Woken over and over, it would spin through the whole 300 ms and make thousands of
    // passes; the bounds leave a loaded, sanitized run plenty of room.
    EXPECT_LT(ThreadCpuMs() - cpuBefore, 150);
    EXPECT_LT(passes, 100);
    RakPeerInterface::DestroyInstance(server);
}

TEST(ReliableUdp, WakeUpEventWakesOnDatagramOrSetAndOtherwiseSleeps)
{
    // Two started peers share one event, as a socket manager's peers do; nobody runs
    // their update cycles here, so the only readers of the event are the waits below.
    RakNetSmartPtr<SignaledEvent> event(new SignaledEvent());
    event->InitEvent();
    RakPeerInterface* peers[2] = {RakPeerInterface::GetInstance(), RakPeerInterface::GetInstance()};
    unsigned short ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
    {
        for (int attempt = 0; attempt < 20 && ports[i] == 0; ++attempt)
        {
            SocketDescriptor descriptor(FindFreeUdpPort(), nullptr);
            if (peers[i]->Startup(4, &descriptor, 1, event) == RAKNET_STARTED)
            {
                ports[i] = descriptor.port;
            }
        }
        ASSERT_NE(0, ports[i]);
    }

    struct Waited
    {
        double wallMs;
        double cpuMs;
    };
    auto timedWait = [&](int timeoutMs, const std::function<void()>& wake) {
        std::atomic<bool> waiting(false);
        Waited result = {0, 0};
        std::thread waiter([&]() {
            const double cpuBefore = ThreadCpuMs();
            const Clock::time_point before = Clock::now();
            waiting = true;
            event->WaitOnEvent(timeoutMs);
            result.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            result.cpuMs = ThreadCpuMs() - cpuBefore;
        });
        while (!waiting)
        {
            std::this_thread::yield();
        }
        if (wake)
        {
            // Long enough that a waiter that spins instead of blocking burns far more
            // processor time than the bounds below allow.
            std::this_thread::sleep_for(milliseconds(300));
            wake();
        }
        waiter.join();
        return result;
    };

    // Nothing happens: the wait lasts its time and burns (next to) no processor.
    const Waited idle = timedWait(300, nullptr);
    EXPECT_GE(idle.wallMs, 290);
    EXPECT_LT(idle.cpuMs, 150);

    // A wake ends the wait long before its minute is up: each check only tells a woken
    // wait from one that ran out, whatever the machine's load.
    const int kLongWaitMs = 60000;
    const Waited byDatagram = timedWait(kLongWaitMs, [&]() { SendRawDatagram(ports[1], "anything"); });
    EXPECT_LT(byDatagram.wallMs, kLongWaitMs / 2);
    EXPECT_LT(byDatagram.cpuMs, 150);

    // Drain that datagram so that the socket no longer reads as ready.
    BitStream scratch;
    peers[1]->RunUpdateCycle(scratch);
    const Waited bySet = timedWait(kLongWaitMs, [&]() { event->SetEvent(); });
    EXPECT_LT(bySet.wallMs, kLongWaitMs / 2);

    // A peer that shuts down leaves the wait list (and wakes the wait).
    const Waited byShutdown = timedWait(kLongWaitMs, [&]() { peers[0]->Shutdown(0); });
    EXPECT_LT(byShutdown.wallMs, kLongWaitMs / 2);
    const Waited afterShutdown = timedWait(200, nullptr);
    EXPECT_GE(afterShutdown.wallMs, 190);

    for (RakPeerInterface* peer : peers)
    {
        RakPeerInterface::DestroyInstance(peer);
    }
}

} // namespace
