// ctest: labels=net,tsan
//
// The reliable-UDP layer over ENet, driven the way the socket manager drives it: each
// endpoint runs its peer's update cycle on a network thread of its own and waits on
// its wake-up event between cycles, while the test thread sends and closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <enet/enet.h>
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
#include <utility>
#include <vector>

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/Peer.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Transport/SendBatch.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Support/PumpUntil.h"
#include "Support/ScopedTransportLimits.h"
#include "Support/TestLog.h"
#include "Support/UdpRelay.h"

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
    // What the thread does with the packets its peer received.
    enum class Taking
    {
        All,  // takes and gives back everything after each cycle
        None, // runs cycles but takes nothing: the backlog stays in the layer
        Hold, // takes everything but gives nothing back: the backlog is the owner's
        // takes and gives back everything, and answers each message 140 with a 141 of
        // the same bytes, as a server session's pass does: the cycle and the answers
        // under one flush deferral, one flush after them
        Answer,
    };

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
        ReleaseHeld();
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

    void SetTaking(Taking taking)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_taking = taking;
        }
        m_event->SetEvent();
    }

    // In Answer mode, how long each pass takes at least before its flush, as the work of
    // a busy server session would make it.
    void SetPassLength(milliseconds length)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_passLength = length;
    }

    // Of the packets kept in Hold mode from one connection: how many read as discarded,
    // and how many in all.
    std::pair<size_t, size_t> HeldFrom(const RakNetGUID& guid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::pair<size_t, size_t> counts(0, 0);
        for (const Packet* packet : m_held)
        {
            if (packet->guid == guid)
            {
                counts.first += RakPeerInterface::IsPacketDiscarded(packet) ? 1 : 0;
                ++counts.second;
            }
        }
        return counts;
    }

    void ReleaseHeld()
    {
        std::vector<Packet*> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (Packet* packet : held)
        {
            RakPeerInterface::ReleasePacket(packet);
        }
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
            const Taking taking = m_taking;
            const milliseconds passLength = m_passLength;
            lock.unlock();
            std::vector<Received> batch;
            std::vector<Packet*> kept;
            {
                const RakPeerInterface::FlushDeferral deferral(taking == Taking::Answer);
                m_peer->RunUpdateCycle(scratch);
                for (Packet* packet = taking == Taking::None ? nullptr : m_peer->Receive(); packet != nullptr;
                     packet = m_peer->Receive())
                {
                    batch.push_back({std::vector<unsigned char>(packet->data, packet->data + packet->length),
                                     packet->systemAddress, packet->guid, packet->wasGeneratedLocally});
                    if (taking == Taking::Answer && packet->length > 0 && packet->data[0] == 140)
                    {
                        std::vector<unsigned char> answer(packet->data, packet->data + packet->length);
                        answer[0] = 141;
                        SendBytes(answer, packet->guid);
                    }
                    if (taking == Taking::Hold)
                    {
                        kept.push_back(packet);
                    }
                    else
                    {
                        m_peer->DeallocatePacket(packet);
                    }
                }
            }
            if (taking == Taking::Answer)
            {
                if (passLength.count() > 0 && !batch.empty())
                {
                    std::this_thread::sleep_for(passLength); // the pass's work
                }
                m_peer->Flush();
            }
            lock.lock();
            m_held.insert(m_held.end(), kept.begin(), kept.end());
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
    std::vector<Packet*> m_held;
    Taking m_taking = Taking::All;
    milliseconds m_passLength{0};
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

bool Eventually(const std::function<bool()>& condition)
{
    return Korvix::Test::PumpUntil({}, condition, kDeadline);
}

// `exchanges` closed-loop exchanges with a server in Answer mode: the client sends a 140
// and waits for its 141 before the next. Returns the datagrams the client received
// meanwhile, or -1 when an exchange failed.
long long DatagramsPerExchanges(Endpoint& client, Endpoint& server, int exchanges)
{
    const size_t answeredBefore = client.Count(141);
    const RakPeerInterface::DatagramCountsForTesting before = client->GetDatagramCountsForTesting();
    for (int exchange = 0; exchange < exchanges; ++exchange)
    {
        if (client.SendBytes(Message(140, 16, static_cast<unsigned int>(exchange)), server.Address()) == 0 ||
            !client.WaitForId(141, answeredBefore + static_cast<size_t>(exchange) + 1))
        {
            return -1;
        }
    }
    return static_cast<long long>(client->GetDatagramCountsForTesting().received - before.received);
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

TEST(ReliableUdp, TheRetransmissionTimeOutComesBackDownAfterTheRemoteWasBusy)
{
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));
    const auto roundTrip = [&client, &server]() { return client->GetRoundTripForTesting(server.Address()); };

    // The server stops taking its datagrams in for a while, as a busy owner does: what
    // the client sent meanwhile is acknowledged late, and its retransmissions with it.
    server.Pause(true);
    ASSERT_NE(0u, client.SendBytes(Message(140, 8), server.Address()));
    std::this_thread::sleep_for(milliseconds(80)); // the length of the busy spell
    server.Pause(false);
    ASSERT_TRUE(server.WaitForId(140));
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (roundTrip().roundTripMs < 9 && Clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    ASSERT_GE(roundTrip().roundTripMs, 9);

    // Quick round trips again. ENet's own estimate, in whole milliseconds, would stop
    // falling at 8 ms (its variance at 3), so that a lost datagram waited at least 20 ms
    // for its retransmission; each message here adds a sample or more.
    size_t sent = 1;
    RakPeerInterface::RoundTripForTesting now = roundTrip();
    while ((now.roundTripMs > 3 || now.varianceMs > 3) && Clock::now() < deadline)
    {
        ASSERT_NE(0u, client.SendBytes(Message(140, 8), server.Address()));
        ASSERT_TRUE(server.WaitForId(140, ++sent));
        now = roundTrip();
    }
    EXPECT_LE(now.roundTripMs, 3) << "after " << sent << " messages";
    EXPECT_LE(now.varianceMs, 3) << "after " << sent << " messages";
}

// ENet acknowledges what it reads before the owner has seen it. Under a flush deferral
// the acknowledgement waits for the owner's flush and goes in the datagram of its
// answer: one datagram per exchange instead of two, for the remote to receive and the
// machine to carry.
TEST(ReliableUdp, AnOwnersAnswerCarriesTheAcknowledgementOfWhatItAnswers)
{
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));
    server.SetTaking(Endpoint::Taking::Answer);

    const int kExchanges = 100;
    const long long received = DatagramsPerExchanges(client, server, kExchanges);
    ASSERT_GE(received, 0);

    // Every answer arrived, in order and whole.
    int next = 0;
    for (const Received& packet : client.Snapshot())
    {
        if (packet.Id() == 141)
        {
            std::vector<unsigned char> expected = Message(140, 16, static_cast<unsigned int>(next++));
            expected[0] = 141;
            EXPECT_EQ(expected, packet.data);
        }
    }
    EXPECT_EQ(kExchanges, next);
    // One datagram per exchange, and some for ENet's pings and for the passes after one
    // that a busy machine stretched (the next test); two per exchange without the
    // deferral.
    EXPECT_LE(received, kExchanges + kExchanges / 2);
    EXPECT_GE(received, kExchanges);

    // What the owner does not answer is acknowledged by its flush all the same: nothing
    // stays in flight to be resent.
    ASSERT_NE(0u, client.SendBytes(Message(142, 16), server.Address()));
    ASSERT_TRUE(server.WaitForId(142));
    EXPECT_TRUE(Eventually([&]() { return client->GetBytesWaitingToSend(server.Address()) == 0; }));
}

// The remote counts the time an acknowledgement waits into its round-trip time, and so
// into the time after which it resends what it thinks lost. An owner whose passes take
// long acknowledges at once again, as ENet does.
TEST(ReliableUdp, AnOwnerWhosePassesTakeLongAcknowledgesAtOnce)
{
    Endpoint server(1);
    Endpoint client;
    ASSERT_TRUE(Connect(client, server));
    server.SetPassLength(milliseconds(8));
    server.SetTaking(Endpoint::Taking::Answer);

    const int kExchanges = 20;
    // The acknowledgement and the answer apart, but for the first exchange: no pass had
    // been timed before it.
    EXPECT_GE(DatagramsPerExchanges(client, server, kExchanges), 2 * kExchanges - 1);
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

// A message whose four bytes after the identifier carry a sequence number; `size` bytes
// in all (at least five).
std::vector<unsigned char> Numbered(unsigned char id, uint32_t sequence, size_t size)
{
    std::vector<unsigned char> bytes = Message(id, std::max<size_t>(size, 5), sequence);
    bytes[1] = static_cast<unsigned char>(sequence >> 24);
    bytes[2] = static_cast<unsigned char>(sequence >> 16);
    bytes[3] = static_cast<unsigned char>(sequence >> 8);
    bytes[4] = static_cast<unsigned char>(sequence);
    return bytes;
}

uint32_t SequenceOf(const Received& packet)
{
    return packet.data.size() < 5 ? UINT32_MAX
                                  : (static_cast<uint32_t>(packet.data[1]) << 24) | (packet.data[2] << 16) |
                                        (packet.data[3] << 8) | packet.data[4];
}

uint32_t SendWith(Endpoint& from, const std::vector<unsigned char>& bytes, const AddressOrGUID& to,
                  PacketReliability reliability, char channel = 0)
{
    return from->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), MEDIUM_PRIORITY,
                      reliability, channel, to, false);
}

// A server with two clients connected to it, and the GUIDs the server knows them by.
struct ServerAndTwoClients
{
    bool Connected()
    {
        if (!Connect(first, server) || !Connect(second, server))
        {
            return false;
        }
        firstGuid = server->GetGuidFromSystemAddress(first.Address());
        secondGuid = server->GetGuidFromSystemAddress(second.Address());
        return true;
    }

    Endpoint server{4};
    Endpoint first;
    Endpoint second;
    RakNetGUID firstGuid;
    RakNetGUID secondGuid;
};

TEST(ReliableUdp, AConnectionOverItsReceiveBoundIsClosedWhileTheOthersGoOn)
{
    using Taking = Endpoint::Taking;
    const uint32_t kAnyCount = 1u << 30;
    const uint64_t kAnyBytes = 1ull << 40;
    struct Case
    {
        const char* name;
        uint32_t maxMessages;
        uint64_t maxBytes;
        size_t size;
        PacketReliability reliability;
        Taking taking;
    };
    const Case cases[] = {
        {"message bound, reliable, left in the layer", 400, kAnyBytes, 8, RELIABLE_ORDERED, Taking::None},
        {"message bound, unreliable, left in the layer", 400, kAnyBytes, 8, UNRELIABLE, Taking::None},
        {"byte bound, reliable, left in the layer", kAnyCount, 256 * 1024, 3000, RELIABLE_ORDERED, Taking::None},
        {"byte bound, unreliable sequenced, left in the layer", kAnyCount, 256 * 1024, 1000, UNRELIABLE_SEQUENCED,
         Taking::None},
        {"message bound, taken and not given back", 400, kAnyBytes, 8, RELIABLE_ORDERED, Taking::Hold},
        {"byte bound, taken and not given back", kAnyCount, 256 * 1024, 3000, RELIABLE_ORDERED, Taking::Hold},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Korvix::Test::ScopedTestLogger log;
        RakPeerInterface::Limits limits = RakPeerInterface::kDefaultLimits;
        limits.receivedMessages = c.maxMessages;
        limits.receivedBytes = c.maxBytes;
        const Korvix::Test::ScopedTransportLimits bounds(limits);

        ServerAndTwoClients endpoints;
        ASSERT_TRUE(endpoints.Connected());
        Endpoint& server = endpoints.server;
        Endpoint& other = endpoints.first;
        Endpoint& flooder = endpoints.second;
        const RakNetGUID otherGuid = endpoints.firstGuid;
        const RakNetGUID flooderGuid = endpoints.secondGuid;
        server.SetTaking(c.taking);

        // A backlog of half the bound builds up.
        const uint64_t cost = c.size + limits.receivedPacketOverhead;
        const uint32_t half = static_cast<uint32_t>(std::min<uint64_t>(c.maxMessages, c.maxBytes / cost) / 2);
        uint32_t sent = 0;
        for (; sent < half; ++sent)
        {
            ASSERT_NE(0u, SendWith(flooder, Numbered(140, sent, c.size), server.Address(), c.reliability));
        }
        ASSERT_TRUE(Eventually([&]() {
            return server->GetBacklogForTesting(flooderGuid).receivedMessages >= static_cast<long long>(half / 2);
        }));

        // Meanwhile a new connection completes, and another one's messages wait beside
        // the backlog.
        Endpoint newcomer;
        ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, newcomer->Connect("127.0.0.1", server.Port(), nullptr, 0));
        ASSERT_TRUE(newcomer.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED));
        const uint32_t kOtherCount = 5;
        for (uint32_t i = 0; i < kOtherCount; ++i)
        {
            ASSERT_NE(0u, other.SendBytes(Numbered(141, i, 16), server.Address()));
        }
        ASSERT_TRUE(Eventually(
            [&]() { return server->GetBacklogForTesting(otherGuid).receivedMessages == kOtherCount; }));

        // Over the bound: closed, and the remote is told.
        const Clock::time_point floodUntil = Clock::now() + kDeadline;
        while (flooder.Count(ID_DISCONNECTION_NOTIFICATION) == 0 && Clock::now() < floodUntil)
        {
            for (int i = 0; i < 20; ++i, ++sent)
            {
                SendWith(flooder, Numbered(140, sent, c.size), server.Address(), c.reliability);
            }
            flooder.WaitForId(ID_DISCONNECTION_NOTIFICATION, 1, milliseconds(1));
        }
        ASSERT_EQ(1u, flooder.Count(ID_DISCONNECTION_NOTIFICATION));

        // Until the owner has the notice it may still send to the flooder: refused, with
        // no line beyond the closure's (written once the closing cycle lets go of the
        // peer's lock), and the connection reads as going.
        ASSERT_TRUE(Eventually([&]() { return log.Writer().Count("Closed the connection with") == 1; }));
        EXPECT_EQ(0u, server.SendBytes(Numbered(142, 0, 8), flooderGuid));
        EXPECT_EQ(0u, server.SendBytes(Numbered(142, 1, 8), flooder.Address()));
        EXPECT_EQ(IS_DISCONNECTING, server->GetConnectionState(AddressOrGUID(flooderGuid)));
        EXPECT_EQ(1u, log.Writer().Count(flooder.Address().ToString(true)));

        // The owner takes what is left: nothing of the flooder's backlog, then its close.
        server.SetTaking(Taking::All);
        ASSERT_TRUE(server.WaitFor([&](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Received& packet) {
                return packet.guid == flooderGuid && packet.Id() == ID_CONNECTION_LOST;
            });
        }));
        std::vector<unsigned char> flooderNotices;
        size_t flooderData = 0;
        std::vector<uint32_t> otherSequence;
        for (const Received& packet : server.Snapshot())
        {
            if (packet.guid == flooderGuid)
            {
                if (packet.local)
                {
                    flooderNotices.push_back(packet.Id());
                }
                else
                {
                    ++flooderData;
                }
            }
            else if (packet.guid == otherGuid && packet.Id() == 141)
            {
                otherSequence.push_back(SequenceOf(packet));
            }
        }
        EXPECT_EQ((std::vector<unsigned char>{ID_NEW_INCOMING_CONNECTION, ID_CONNECTION_LOST}), flooderNotices);
        if (c.taking == Taking::None)
        {
            EXPECT_EQ(0u, flooderData);
        }
        else
        {
            // What the owner took and kept reads as discarded, the notice excepted.
            const std::pair<size_t, size_t> held = server.HeldFrom(flooderGuid);
            EXPECT_EQ(flooderData, held.first);
            EXPECT_EQ(flooderData + 1, held.second);
            EXPECT_EQ(0u, server.HeldFrom(otherGuid).first);
        }
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), otherSequence);
        EXPECT_EQ(1u, log.Writer().Count("Closed the connection with"));
        EXPECT_EQ(1u, log.Writer().Count(std::string("Closed the connection with ") + flooder.Address().ToString(true),
                                         static_cast<int>(Korvix::LogSeverity::Error)));

        // The others go on.
        ASSERT_NE(0u, other.SendBytes(Numbered(141, kOtherCount, 16), server.Address()));
        ASSERT_NE(0u, newcomer.SendBytes(Numbered(142, 0, 16), server.Address()));
        ASSERT_TRUE(server.WaitForId(141, kOtherCount + 1));
        ASSERT_TRUE(server.WaitForId(142));
        EXPECT_EQ(IS_CONNECTED, server->GetConnectionState(otherGuid));
        EXPECT_EQ(IS_NOT_CONNECTED, flooder->GetConnectionState(server.Address()));
        server.ReleaseHeld();
    }
}

TEST(ReliableUdp, ConnectionsTakeTurnsAndEachKeepsItsOrder)
{
    Endpoint server(4);
    Endpoint busy;
    ASSERT_TRUE(Connect(busy, server));
    const RakNetGUID busyGuid = server->GetGuidFromSystemAddress(busy.Address());
    server.SetTaking(Endpoint::Taking::None);

    // A backlog on one connection, on two channels.
    const uint32_t kBacklog = 3000;
    for (uint32_t i = 0; i < kBacklog; ++i)
    {
        ASSERT_NE(0u, busy.SendBytes(Numbered(140, i, 8), server.Address(), static_cast<char>(i % 2 == 0 ? 0 : 3)));
    }
    // What this test looks at is the order in which the owner takes the backlog, not how
    // fast it builds up: datagrams that a loaded machine drops on loopback come again
    // after ENet's growing retransmission times, so the backlog gets more time.
    ASSERT_TRUE(Korvix::Test::PumpUntil(
        {}, [&]() { return server->GetBacklogForTesting(busyGuid).receivedMessages == kBacklog; }, 3 * kDeadline))
        << server->GetBacklogForTesting(busyGuid).receivedMessages << " of " << kBacklog << " arrived";

    // Then a connection that says three things and leaves.
    Endpoint late;
    ASSERT_TRUE(late->Connect("127.0.0.1", server.Port(), nullptr, 0) == CONNECTION_ATTEMPT_STARTED &&
                late.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED));
    const RakNetGUID lateGuid = server->GetGuidFromSystemAddress(late.Address());
    for (uint32_t i = 0; i < 3; ++i)
    {
        ASSERT_NE(0u, late.SendBytes(Numbered(141, i, 8), server.Address()));
    }
    late->CloseConnection(server.Address(), true);
    ASSERT_TRUE(Eventually([&]() { return server->GetConnectionState(lateGuid) == IS_NOT_CONNECTED; }));

    // The owner takes one packet at a time: the newcomer's notices and messages come
    // among the first few, not after the backlog, and each connection keeps its order.
    std::vector<Received> taken;
    for (Packet* packet = server->Receive(); packet != nullptr; packet = server->Receive())
    {
        taken.push_back({std::vector<unsigned char>(packet->data, packet->data + packet->length),
                         packet->systemAddress, packet->guid, packet->wasGeneratedLocally});
        server->DeallocatePacket(packet);
    }
    std::vector<std::pair<unsigned char, uint32_t>> fromLate;
    size_t lastOfLate = 0;
    std::map<unsigned char, uint32_t> nextOfBusy = {{0, 0}, {3, 1}};
    for (size_t i = 0; i < taken.size(); ++i)
    {
        const Received& packet = taken[i];
        if (packet.guid == lateGuid)
        {
            fromLate.emplace_back(packet.Id(), packet.local ? 0 : SequenceOf(packet));
            lastOfLate = i;
        }
        else if (packet.guid == busyGuid)
        {
            const uint32_t sequence = SequenceOf(packet);
            const unsigned char channel = sequence % 2 == 0 ? 0 : 3;
            EXPECT_EQ(nextOfBusy[channel], sequence);
            nextOfBusy[channel] = sequence + 2;
        }
    }
    const std::vector<std::pair<unsigned char, uint32_t>> expected = {
        {ID_NEW_INCOMING_CONNECTION, 0}, {141, 0}, {141, 1}, {141, 2}, {ID_DISCONNECTION_NOTIFICATION, 0}};
    EXPECT_EQ(expected, fromLate);
    EXPECT_LT(lastOfLate, 12u);
    EXPECT_EQ(kBacklog, nextOfBusy[0]);
    EXPECT_EQ(kBacklog + 1, nextOfBusy[3]);
}

TEST(ReliableUdp, ARemoteThatStopsReadingHoldsBackItsOwnDataOnly)
{
    struct Case
    {
        const char* name;
        bool resumes;
    };
    const Case cases[] = {{"it resumes and gets everything in order", true},
                          {"it stays silent and is closed", false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Korvix::Test::ScopedTestLogger log;
        RakPeerInterface::Limits limits = RakPeerInterface::kDefaultLimits;
        if (!c.resumes)
        {
            // Long enough that the sends below, which cross the bound early, all go in
            // before it trips, also in a sanitizer build on a busy machine.
            limits.waitingBytes = 1024 * 1024;
            limits.waitingMs = 3000;
        }
        const Korvix::Test::ScopedTransportLimits bounds(limits);
        ServerAndTwoClients endpoints;
        ASSERT_TRUE(endpoints.Connected());
        Endpoint& server = endpoints.server;
        Endpoint& slow = endpoints.first;
        Endpoint& fast = endpoints.second;
        const RakNetGUID slowGuid = endpoints.firstGuid;
        const RakNetGUID fastGuid = endpoints.secondGuid;
        slow.Pause(true);

        // 4 MiB for the remote that reads nothing, on two channels: it waits in the
        // layer, and ENet's queue, which every send walks, stays short.
        const uint32_t kSlowCount = 1024;
        const size_t kSize = 4096;
        for (uint32_t i = 0; i < kSlowCount; ++i)
        {
            ASSERT_NE(0u, server.SendBytes(Numbered(140, i, kSize), slowGuid, static_cast<char>(i % 2 == 0 ? 0 : 3)));
        }
        EXPECT_EQ(kSlowCount * kSize, server->GetBytesWaitingToSend(slowGuid));
        const RakPeerInterface::BacklogForTesting backlog = server->GetBacklogForTesting(slowGuid);
        EXPECT_GT(backlog.heldBackBytes, static_cast<long long>(3 * 1024 * 1024));
        // Without the layer holding back, ENet would hold some 3,000 commands (three
        // fragments per message).
        EXPECT_LT(backlog.enetQueuedCommands, 400);

        // The other remote is served all the while, in order.
        const uint32_t kFastCount = 200;
        for (uint32_t i = 0; i < kFastCount; ++i)
        {
            ASSERT_NE(0u, server.SendBytes(Numbered(141, i, 1000), fastGuid));
        }
        ASSERT_TRUE(fast.WaitForId(141, kFastCount));
        uint32_t next = 0;
        for (const Received& packet : fast.Snapshot())
        {
            if (packet.Id() == 141)
            {
                EXPECT_EQ(next++, SequenceOf(packet));
            }
        }
        ASSERT_TRUE(Eventually([&]() { return server->GetBytesWaitingToSend(fastGuid) == 0; }));

        if (c.resumes)
        {
            slow.Pause(false);
            ASSERT_TRUE(slow.WaitForId(140, kSlowCount, milliseconds(60000)));
            std::map<unsigned char, uint32_t> nextOnChannel = {{0, 0}, {3, 1}};
            for (const Received& packet : slow.Snapshot())
            {
                if (packet.Id() == 140)
                {
                    const uint32_t sequence = SequenceOf(packet);
                    uint32_t& expected = nextOnChannel[sequence % 2 == 0 ? 0 : 3];
                    EXPECT_EQ(expected, sequence);
                    EXPECT_TRUE(packet.data == Numbered(140, sequence, kSize));
                    expected = sequence + 2;
                }
            }
            ASSERT_TRUE(Eventually([&]() { return server->GetBytesWaitingToSend(slowGuid) == 0; }));
            EXPECT_EQ(0u, log.Writer().Count("Closed the connection"));
            continue;
        }

        ASSERT_TRUE(server.WaitFor([&](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Received& packet) {
                return packet.guid == slowGuid && packet.Id() == ID_CONNECTION_LOST;
            });
        }));
        EXPECT_EQ(1u, log.Writer().Count("Closed the connection with"));
        EXPECT_EQ(1u, log.Writer().Count(std::string("Closed the connection with ") + slow.Address().ToString(true),
                                         static_cast<int>(Korvix::LogSeverity::Error)));
        EXPECT_EQ(IS_CONNECTED, server->GetConnectionState(fastGuid));
        ASSERT_NE(0u, server.SendBytes(Numbered(141, kFastCount, 1000), fastGuid));
        ASSERT_TRUE(fast.WaitForId(141, kFastCount + 1));
        // The remote finds out as from a close once it reads again.
        slow.Pause(false);
        EXPECT_TRUE(slow.WaitForId(ID_DISCONNECTION_NOTIFICATION));
    }
}

// --- With an access key -------------------------------------------------------------

Korvix::AccessKey NewKey()
{
    Korvix::AccessKey key;
    EXPECT_TRUE(Korvix::AccessKey::Generate(key));
    return key;
}

size_t CountOfKeyNotice(const std::vector<Received>& all, KeyNotice reason)
{
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [reason](const Received& packet) {
        return packet.Id() == ID_INVALID_PASSWORD && packet.data.size() == 2 &&
               packet.data[1] == static_cast<unsigned char>(reason);
    }));
}

// Every combination of keys: only the same key on both sides opens the connection and
// lets a message through; every other ends the attempt with its reason and leaves
// nothing open on either side.
TEST(ReliableUdp, OnlyTheSameAccessKeyOnBothSidesOpensAConnection)
{
    enum class Outcome
    {
        Opened,
        Refused,
        RequiresKey,
    };
    const Korvix::AccessKey key = NewKey();
    const Korvix::AccessKey other = NewKey();
    const Korvix::AccessKey none;
    struct Case
    {
        const char* name;
        const Korvix::AccessKey* serverKey;
        const Korvix::AccessKey* clientKey;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the same key", &key, &key, Outcome::Opened},
        {"another key", &key, &other, Outcome::Refused},
        {"a key on the server only", &key, &none, Outcome::RequiresKey},
        {"a key on the client only", &none, &key, Outcome::Refused},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Korvix::Test::ScopedTestLogger log;
        Endpoint server(4);
        Endpoint client;
        server->SetAccessKey(*c.serverKey);
        client->SetAccessKey(*c.clientKey);
        ASSERT_EQ(CONNECTION_ATTEMPT_STARTED, client->Connect("127.0.0.1", server.Port(), nullptr, 0));

        if (c.outcome == Outcome::Opened)
        {
            ASSERT_TRUE(client.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED));
            ASSERT_TRUE(server.WaitForId(ID_NEW_INCOMING_CONNECTION));
            EXPECT_NE(0u, client.SendBytes(Message(150, 300, 1), server.Address(), 2));
            EXPECT_NE(0u, server.SendBytes(Message(151, 200, 2), client.Address(), 0));
            ASSERT_TRUE(server.WaitForId(150));
            ASSERT_TRUE(client.WaitForId(151));
            EXPECT_TRUE(server.First(150).data == Message(150, 300, 1));
            EXPECT_TRUE(client.First(151).data == Message(151, 200, 2));
            // A large message is sealed outside the peer's lock; it arrives whole too.
            EXPECT_NE(0u, client.SendBytes(Message(152, 300000, 3), server.Address(), 1));
            ASSERT_TRUE(server.WaitForId(152));
            EXPECT_TRUE(server.First(152).data == Message(152, 300000, 3));
            EXPECT_EQ(0u, log.Writer().Count("Closed the connection"));
            continue;
        }

        const KeyNotice reason = c.outcome == Outcome::RequiresKey ? KeyNotice::RemoteRequiresKey : KeyNotice::Refused;
        ASSERT_TRUE(client.WaitFor([&](const std::vector<Received>& all) { return CountOfKeyNotice(all, reason) == 1; }));
        EXPECT_EQ(0u, client.Count(ID_CONNECTION_REQUEST_ACCEPTED));
        EXPECT_EQ(0u, client.SendBytes(Message(150, 300, 1), server.Address(), 2));
        // Nothing stays open on either side.
        EXPECT_TRUE(Eventually([&]() {
            return client->GetConnectionState(server.Address()) == IS_NOT_CONNECTED &&
                   server->GetConnectionState(client.Address()) == IS_NOT_CONNECTED;
        }));
        if (c.serverKey->IsSet())
        {
            // The keyed server never told its owner, and logged the refusal once.
            EXPECT_TRUE(Eventually([&]() {
                return log.Writer().Count(std::string("Closed the connection with ") + client.Address().ToString(true),
                                          static_cast<int>(Korvix::LogSeverity::Error)) == 1;
            }));
            EXPECT_EQ(0u, server.Count(ID_NEW_INCOMING_CONNECTION));
        }
        else
        {
            // A server without a key accepts at once and hears it close; no message came.
            ASSERT_TRUE(server.WaitFor([](const std::vector<Received>& all) {
                return Endpoint::CountOf(all, ID_DISCONNECTION_NOTIFICATION) + Endpoint::CountOf(all, ID_CONNECTION_LOST) == 1;
            }));
        }
        for (const Received& packet : server.Snapshot())
        {
            EXPECT_TRUE(packet.local) << "a message from the remote reached the server's owner";
        }
    }
}

// A remote that connects and never proves the key holds its slot for the exchange's
// deadline at most, and one address may hold only so many at once.
TEST(ReliableUdp, KeyExchangesHaveADeadlineAndALimitPerAddress)
{
    Korvix::Test::ScopedTestLogger log;
    Endpoint server(200, 200);
    server->SetAccessKey(NewKey());

    // Plain ENet that connects and stays silent (it never answers the Hello).
    ENetAddress any = {ENET_HOST_ANY, 0};
    ENetHost* silent = enet_host_create(&any, kMaxKeyExchangesPerAddress + 2, 1, 0, 0);
    ASSERT_NE(nullptr, silent);
    ENetAddress target;
    target.host = htonl(INADDR_LOOPBACK);
    target.port = server.Port();
    for (unsigned int i = 0; i < kMaxKeyExchangesPerAddress + 1; ++i)
    {
        ASSERT_NE(nullptr, enet_host_connect(silent, &target, 1, 0));
    }
    unsigned int connected = 0;
    unsigned int refused = 0;
    unsigned int closed = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastConnected = start;
    while (Clock::now() - start < std::chrono::milliseconds(kKeyExchangeDeadlineMs + 8000) &&
           closed < kMaxKeyExchangesPerAddress)
    {
        ENetEvent event;
        if (enet_host_service(silent, &event, 50) <= 0)
        {
            continue;
        }
        if (event.type == ENET_EVENT_TYPE_CONNECT)
        {
            ++connected;
            lastConnected = Clock::now();
        }
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
        {
            if (event.data == 0x47570002u)
            {
                ++refused;
            }
            else
            {
                ++closed;
            }
        }
        else if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            enet_packet_destroy(event.packet);
        }
    }
    const Clock::time_point end = Clock::now();
    enet_host_destroy(silent);
    // ENet connects every attempt, and the layer refuses the one over the limit at once.
    EXPECT_EQ(kMaxKeyExchangesPerAddress + 1, connected);
    EXPECT_EQ(1u, refused);
    EXPECT_EQ(kMaxKeyExchangesPerAddress, closed);
    EXPECT_GE(end - lastConnected, std::chrono::milliseconds(kKeyExchangeDeadlineMs - 1000));
    // The lines are written once the cycle that closed them releases the lock.
    EXPECT_TRUE(Eventually([&]() {
        return log.Writer().Count("the key exchange did not complete in time",
                                  static_cast<int>(Korvix::LogSeverity::Error)) == kMaxKeyExchangesPerAddress;
    }));
    EXPECT_EQ(0u, server.Count(ID_NEW_INCOMING_CONNECTION));
}

// Two keyed endpoints through a relay that the test controls.
struct RelayedPair
{
    explicit RelayedPair(const Korvix::AccessKey& key) : relay(server.Port())
    {
        server->SetAccessKey(key);
        client->SetAccessKey(key);
    }

    bool Connected()
    {
        if (client->Connect("127.0.0.1", relay.Port(), nullptr, 0) != CONNECTION_ATTEMPT_STARTED ||
            !client.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED) || !server.WaitForId(ID_NEW_INCOMING_CONNECTION))
        {
            return false;
        }
        clientGuid = server.First(ID_NEW_INCOMING_CONNECTION).guid;
        return true;
    }

    uint32_t Send(const std::vector<unsigned char>& bytes, PacketReliability reliability)
    {
        return client->Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                            MEDIUM_PRIORITY, reliability, 1, SystemAddress("127.0.0.1", relay.Port()), false);
    }

    Endpoint server{4};
    Endpoint client;
    Korvix::Test::UdpRelay relay;
    RakNetGUID clientGuid;
};

bool Contains(const std::vector<unsigned char>& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// One byte flipped in a sealed message: the message never reaches the owner, and the
// connection is closed with one error line, since ENet has acknowledged the datagram and
// the genuine message can never come.
TEST(ReliableUdp, AnAlteredSealedDatagramClosesTheConnection)
{
    for (const PacketReliability reliability : {RELIABLE_ORDERED, UNRELIABLE})
    {
        SCOPED_TRACE(static_cast<int>(reliability));
        Korvix::Test::ScopedTestLogger log;
        RelayedPair pair(NewKey());
        ASSERT_TRUE(pair.Connected());
        std::atomic<int> flipped(0);
        pair.relay.SetFilter([&](Korvix::Test::UdpRelay::Direction direction, std::vector<unsigned char>& bytes) {
            if (direction == Korvix::Test::UdpRelay::Direction::ToServer && bytes.size() > 300 && flipped == 0)
            {
                bytes.back() ^= 0x01;
                ++flipped;
            }
            return true;
        });
        ASSERT_NE(0u, pair.Send(Message(152, 400), reliability));
        ASSERT_TRUE(pair.server.WaitFor([&](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Received& packet) {
                return packet.guid == pair.clientGuid && packet.Id() == ID_CONNECTION_LOST;
            });
        }));
        EXPECT_EQ(1, flipped.load());
        EXPECT_EQ(0u, pair.server.Count(152));
        EXPECT_EQ(1u, log.Writer().Count("a message from the remote failed to open",
                                         static_cast<int>(Korvix::LogSeverity::Error)));
        EXPECT_TRUE(pair.client.WaitForId(ID_DISCONNECTION_NOTIFICATION));
    }
}

// A captured datagram sent again, reliable or not, changes nothing: the message arrives
// once and the connection goes on.
TEST(ReliableUdp, AReplayedSealedDatagramChangesNothing)
{
    for (const PacketReliability reliability : {RELIABLE_ORDERED, UNRELIABLE})
    {
        SCOPED_TRACE(static_cast<int>(reliability));
        RelayedPair pair(NewKey());
        ASSERT_TRUE(pair.Connected());
        ASSERT_NE(0u, pair.Send(Message(153, 400), reliability));
        ASSERT_TRUE(pair.server.WaitForId(153));
        std::vector<unsigned char> captured;
        for (const Korvix::Test::UdpRelay::Datagram& datagram : pair.relay.Captured())
        {
            if (datagram.direction == Korvix::Test::UdpRelay::Direction::ToServer && datagram.bytes.size() > 400)
            {
                captured = datagram.bytes;
            }
        }
        ASSERT_FALSE(captured.empty());
        for (int i = 0; i < 3; ++i)
        {
            pair.relay.Inject(Korvix::Test::UdpRelay::Direction::ToServer, captured);
        }
        ASSERT_NE(0u, pair.Send(Message(154, 100), RELIABLE_ORDERED));
        ASSERT_TRUE(pair.server.WaitForId(154));
        EXPECT_EQ(1u, pair.server.Count(153));
        EXPECT_EQ(IS_CONNECTED, pair.server->GetConnectionState(pair.clientGuid));
        EXPECT_EQ(0u, pair.server.Count(ID_CONNECTION_LOST));
    }
}

// What the application sends never shows on the wire with a key; without one it does
// (the control that the capture would see it).
TEST(ReliableUdp, SealedMessagesDoNotShowTheirBytesOnTheWire)
{
    const std::string marker = "GW-MARKER-7f3a9Q";
    ASSERT_EQ(16u, marker.size());
    for (const bool keyed : {true, false})
    {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        RelayedPair pair(keyed ? NewKey() : Korvix::AccessKey());
        ASSERT_TRUE(pair.Connected());
        std::vector<unsigned char> message(1, 155);
        message.insert(message.end(), marker.begin(), marker.end());
        ASSERT_NE(0u, pair.Send(message, RELIABLE_ORDERED));
        ASSERT_NE(0u, pair.server.SendBytes(message, pair.clientGuid, 3));
        ASSERT_TRUE(pair.server.WaitForId(155));
        ASSERT_TRUE(pair.client.WaitForId(155));
        EXPECT_TRUE(pair.server.First(155).data == message);
        EXPECT_EQ(!keyed, Contains(pair.relay.CapturedBytes(Korvix::Test::UdpRelay::Direction::ToServer), marker));
        EXPECT_EQ(!keyed, Contains(pair.relay.CapturedBytes(Korvix::Test::UdpRelay::Direction::ToClient), marker));
    }
}

} // namespace
