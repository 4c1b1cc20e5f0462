// Transport benchmark over loopback: (a) the round trip of a 64-byte message and (c)
// the one-way throughput of 1 KiB reliable messages in both directions (from the
// connecting side to the accepting side, and back), measured for every transport in
// the table at the bottom, with ratios against raw ENet measured in the same run.
//
// Each transport is one TransportUnderTest. To measure another one, implement the class
// and add a row to MakeTransports(). The rows: raw ENet (the baseline); ENet with one
// thread hand-off per direction and nothing else (the least the socket manager's design
// can cost); our reliable-UDP layer, plain and with an access key (every message sealed
// and opened, after a key exchange per connection); and last, the path the application uses: socket
// manager, network thread and ring, host thread calling Update, and a handshaken
// NetworkConnection on each side.
//
// Ratios: round trip x / raw ENet (lower is better), throughput x / raw ENet (higher is
// better).
//
// Usage: TransportBench [round trips] [messages]
//
// ci-run: 50 500

#include <enet/enet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bench/RawEnetBaseline.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Public/Utils/Event.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/XSocketManager.h"
#include "Tests/Support/LoopbackConnectionKit.h"
#include "Tests/Support/PumpUntil.h"

namespace
{

using namespace Korvix::Bench;

// Application message identifiers for the connection row (151 and up are the application's).
const unsigned char kEchoMessage = 151;
const unsigned char kBulkMessage = 152;
// What the table is judged by. The floor row costs one thread hand-off per direction more
// than raw ENet; the application's path should add little beyond it.
const double kRoundTripTarget = 1.5;
const double kFloorTarget = 1.2;
const double kThroughputTarget = 0.8;
const int kRoundTripRounds = 9;
// MakeTransports puts raw ENet first and the hand-off floor second.
const size_t kFloorRow = 1;

// The direction of a throughput run.
enum class Direction
{
    ToAccepting,  // the connecting side (the measuring thread) sends
    ToConnecting, // the accepting side (the far thread) sends
};

class TransportUnderTest
{
public:
    virtual ~TransportUnderTest() {}
    virtual const char* Name() const = 0;
    // `count` round trips of a 64-byte message that the far side echoes.
    virtual RoundTrip MeasureRoundTrip(int count) = 0;
    // `count` 1 KiB reliable messages one way, timed from just before the first send to
    // the arrival of the last one.
    virtual Throughput MeasureThroughput(int count, Direction direction) = 0;
};

// ---- Raw ENet ------------------------------------------------------------------------
// ENet called directly: the baseline. The far side runs on its own thread and blocks in
// enet_host_service, which waits on the socket.
class RawEnet : public TransportUnderTest
{
public:
    const char* Name() const override { return "raw ENet"; }

    RoundTrip MeasureRoundTrip(int count) override { return MeasureRawEnetRoundTrip(count); }

    Throughput MeasureThroughput(int count, Direction direction) override
    {
        Tally tally(count);
        RawEnetPair pair(&tally);
        if (!pair.Connect())
        {
            return Throughput();
        }
        if (direction == Direction::ToAccepting)
        {
            SendRawEnetBulk(pair.clientPeer, tally);
        }
        else
        {
            pair.serverSendRequested = true;
        }
        Drive([&]() { pair.ClientService(1); }, [&]() { return tally.Done(); });
        return tally.Result();
    }
};

// ---- Design floor --------------------------------------------------------------------
// The least that the socket manager's design can cost, with none of our code: raw ENet
// with, on each side, a network thread that services the host and hands every received
// packet to the host thread through a queue and an Event, and a host thread that waits
// on that Event and sends under the lock that the network thread services under (sends
// that are not flushed go out on the network thread's next pass, as ours do). Raw ENet
// to this row is the price of one thread hand-off per direction; this row to the last
// is what our layer, socket manager and connection add to it.
class HandOffFloor : public TransportUnderTest
{
public:
    const char* Name() const override { return "ENet + hand-off (floor)"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        Pair pair(nullptr);
        if (!pair.Connect())
        {
            return RoundTrip();
        }
        std::vector<unsigned char> payload(kRoundTripBytes, 140);
        return TimeRoundTrips(count, [&]() {
            pair.client.Send(pair.client.Peer(), payload, true);
            ENetPacket* echo = nullptr;
            if (!Drive([&]() { echo = pair.client.Take(); }, [&]() { return echo != nullptr; }))
            {
                return false;
            }
            enet_packet_destroy(echo);
            return true;
        });
    }

    Throughput MeasureThroughput(int count, Direction direction) override
    {
        Tally tally(count);
        Pair pair(&tally);
        if (!pair.Connect())
        {
            return Throughput();
        }
        if (direction == Direction::ToAccepting)
        {
            SendBulk(pair.client, tally);
        }
        else
        {
            pair.serverSendRequested = true;
            pair.server.Arrived().Set();
        }
        Drive(
            [&]() {
                ENetPacket* packet = pair.client.Take();
                if (packet != nullptr)
                {
                    enet_packet_destroy(packet);
                    tally.Arrived();
                }
            },
            [&]() { return tally.Done(); });
        return tally.Result();
    }

private:
    // One ENet host with its network thread.
    class Side
    {
    public:
        explicit Side(ENetHost* host) : m_host(host), m_arrived(false, false)
        {
            if (m_host != nullptr)
            {
                m_thread = std::thread([this]() { Run(); });
            }
        }
        ~Side()
        {
            m_stop = true;
            if (m_thread.joinable())
            {
                m_thread.join();
            }
            for (ENetPacket* packet : m_queue)
            {
                enet_packet_destroy(packet);
            }
            if (m_host != nullptr)
            {
                enet_host_destroy(m_host);
            }
        }

        bool Started() const { return m_host != nullptr; }
        ENetPeer* Peer() const { return m_peer.load(); }
        Korvix::Event& Arrived() { return m_arrived; }

        void Connect(const ENetAddress& address)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            enet_host_connect(m_host, &address, 32, 0);
        }

        // Host thread: one send; flushed at once or left to the network thread.
        void Send(ENetPeer* peer, const std::vector<unsigned char>& payload, bool flush)
        {
            ENetPacket* packet = enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE);
            std::lock_guard<std::mutex> lock(m_mutex);
            enet_peer_send(peer, 0, packet);
            if (flush)
            {
                enet_host_flush(m_host);
            }
        }

        // Host thread: the next received packet, or null after waiting on the Event.
        ENetPacket* Take()
        {
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                if (!m_queue.empty())
                {
                    ENetPacket* packet = m_queue.front();
                    m_queue.pop_front();
                    return packet;
                }
            }
            m_arrived.WaitTimeout(10);
            return nullptr;
        }

    private:
        void Run()
        {
            while (!m_stop)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ENetEvent event;
                    while (enet_host_service(m_host, &event, 0) > 0)
                    {
                        if (event.type == ENET_EVENT_TYPE_CONNECT)
                        {
                            m_peer = event.peer;
                        }
                        else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                        {
                            {
                                std::lock_guard<std::mutex> queueLock(m_queueMutex);
                                m_queue.push_back(event.packet);
                            }
                            m_arrived.Set();
                        }
                    }
                }
                pollfd socketReady = {m_host->socket, POLLIN, 0};
                poll(&socketReady, 1, 10);
            }
        }

        ENetHost* m_host;
        std::atomic<ENetPeer*> m_peer{nullptr};
        std::mutex m_mutex; // around every call into the host
        std::mutex m_queueMutex;
        std::deque<ENetPacket*> m_queue;
        Korvix::Event m_arrived;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    static void SendBulk(Side& side, Tally& tally)
    {
        std::vector<unsigned char> payload(kThroughputBytes, 141);
        tally.MarkStart();
        for (int i = 0; i < tally.Expected(); ++i)
        {
            side.Send(side.Peer(), payload, false);
        }
    }

    static ENetHost* CreateServerHost(unsigned short port)
    {
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        address.port = port;
        return enet_host_create(&address, 4, 32, 0, 0);
    }

    // The client side is driven by the measuring thread; the server side's host thread
    // echoes (no tally) or counts, and sends when asked to.
    struct Pair
    {
        explicit Pair(Tally* tally)
            : tally(tally), port(Korvix::Test::FindFreeUdpPort()), server(CreateServerHost(port)),
              client(enet_host_create(nullptr, 1, 32, 0, 0))
        {
            if (server.Started())
            {
                thread = std::thread([this]() { Serve(); });
            }
        }
        ~Pair()
        {
            stop = true;
            server.Arrived().Set();
            if (thread.joinable())
            {
                thread.join();
            }
        }

        bool Connect()
        {
            if (!server.Started() || !client.Started())
            {
                return false;
            }
            ENetAddress address;
            enet_address_set_host_ip(&address, "127.0.0.1");
            address.port = port;
            client.Connect(address);
            return Drive([]() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                         [&]() { return client.Peer() != nullptr && server.Peer() != nullptr; });
        }

        void Serve()
        {
            while (!stop)
            {
                if (serverSendRequested.exchange(false))
                {
                    SendBulk(server, *tally);
                }
                ENetPacket* packet = server.Take();
                if (packet == nullptr)
                {
                    continue;
                }
                if (tally == nullptr)
                {
                    std::vector<unsigned char> echo(packet->data, packet->data + packet->dataLength);
                    server.Send(server.Peer(), echo, true);
                }
                else
                {
                    tally->Arrived();
                }
                enet_packet_destroy(packet);
            }
        }

        Tally* tally;
        const unsigned short port;
        Side server;
        Side client;
        std::atomic<bool> serverSendRequested{false};
        std::atomic<bool> stop{false};
        std::thread thread;
    };
};

// ---- Reliable-UDP layer --------------------------------------------------------------
// Our reliable-UDP layer, driven as the socket manager drives it: update cycle, receive,
// wait on the wake-up event. The far side runs on its own thread.
class ReliableUdpLayer : public TransportUnderTest
{
public:
    // With `keyed`, both peers hold the same fresh access key.
    explicit ReliableUdpLayer(bool keyed = false)
    {
        if (keyed && !Korvix::AccessKey::Generate(m_key))
        {
            std::fprintf(stderr, "TransportBench: no access key: the crypto library cannot start\n");
        }
    }

    const char* Name() const override { return m_key.IsSet() ? "reliable-UDP layer, keyed" : "reliable-UDP layer"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        Pair pair(nullptr, m_key);
        if (!pair.Connect())
        {
            return RoundTrip();
        }
        std::vector<unsigned char> payload(kRoundTripBytes, 140);
        return TimeRoundTrips(count, [&]() {
            const int before = pair.echoes;
            pair.client->Send(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()),
                              RakNet::IMMEDIATE_PRIORITY, RakNet::RELIABLE_ORDERED, 0, pair.serverAddress, false);
            return Drive([&]() { pair.ClientCycle(); }, [&]() { return pair.echoes > before; });
        });
    }

    Throughput MeasureThroughput(int count, Direction direction) override
    {
        Tally tally(count);
        Pair pair(&tally, m_key);
        if (!pair.Connect())
        {
            return Throughput();
        }
        if (direction == Direction::ToAccepting)
        {
            SendBulk(*pair.client, pair.serverAddress, tally);
        }
        else
        {
            pair.serverSendRequested = true;
            pair.serverEvent->SetEvent();
        }
        Drive([&]() { pair.ClientCycle(); }, [&]() { return tally.Done(); });
        return tally.Result();
    }

private:
    Korvix::AccessKey m_key;

    static void SendBulk(RakNet::RakPeerInterface& peer, const RakNet::AddressOrGUID& to, Tally& tally)
    {
        std::vector<unsigned char> payload(kThroughputBytes, 141);
        tally.MarkStart();
        for (int i = 0; i < tally.Expected(); ++i)
        {
            peer.Send(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()),
                      RakNet::MEDIUM_PRIORITY, RakNet::RELIABLE_ORDERED, 0, to, false);
        }
    }

    struct Pair
    {
        Pair(Tally* tally, const Korvix::AccessKey& key)
            : tally(tally),
              server(RakNet::RakPeerInterface::GetInstance()),
              client(RakNet::RakPeerInterface::GetInstance()),
              serverEvent(new RakNet::SignaledEvent()),
              clientEvent(new RakNet::SignaledEvent())
        {
            serverEvent->InitEvent();
            clientEvent->InitEvent();
            server->SetAccessKey(key);
            client->SetAccessKey(key);
            RakNet::SocketDescriptor serverSocket(Korvix::Test::FindFreeUdpPort(), nullptr);
            RakNet::SocketDescriptor clientSocket;
            started = server->Startup(4, &serverSocket, 1, serverEvent) == RakNet::RAKNET_STARTED &&
                      client->Startup(1, &clientSocket, 1, clientEvent) == RakNet::RAKNET_STARTED;
            server->SetMaximumIncomingConnections(4);
            serverAddress = RakNet::SystemAddress("127.0.0.1", serverSocket.port);
            if (started)
            {
                thread = std::thread([this]() { Serve(); });
            }
        }

        ~Pair()
        {
            stop = true;
            serverEvent->SetEvent();
            if (thread.joinable())
            {
                thread.join();
            }
            RakNet::RakPeerInterface::DestroyInstance(client);
            RakNet::RakPeerInterface::DestroyInstance(server);
        }

        bool Connect()
        {
            return started &&
                   client->Connect("127.0.0.1", serverAddress.GetPort(), nullptr, 0) ==
                       RakNet::CONNECTION_ATTEMPT_STARTED &&
                   Drive([&]() { ClientCycle(); }, [&]() { return clientConnected && serverConnected.load(); });
        }

        // One update cycle and receive pass on the client; waits on its event when the
        // pass found nothing.
        void ClientCycle()
        {
            client->RunUpdateCycle(scratch);
            bool found = false;
            for (RakNet::Packet* packet = client->Receive(); packet != nullptr; packet = client->Receive())
            {
                found = true;
                if (packet->data[0] == RakNet::ID_CONNECTION_REQUEST_ACCEPTED)
                {
                    clientConnected = true;
                }
                else if (packet->data[0] >= RakNet::ID_USER_PACKET_ENUM)
                {
                    if (tally != nullptr)
                    {
                        tally->Arrived();
                    }
                    else
                    {
                        ++echoes;
                    }
                }
                client->DeallocatePacket(packet);
            }
            if (!found)
            {
                clientEvent->WaitOnEvent(10);
            }
        }

        void Serve()
        {
            RakNet::BitStream serverScratch(1492);
            RakNet::RakNetGUID clientGuid = RakNet::UNASSIGNED_RAKNET_GUID;
            while (!stop)
            {
                if (serverSendRequested.exchange(false) && clientGuid != RakNet::UNASSIGNED_RAKNET_GUID)
                {
                    SendBulk(*server, clientGuid, *tally);
                }
                server->RunUpdateCycle(serverScratch);
                for (RakNet::Packet* packet = server->Receive(); packet != nullptr; packet = server->Receive())
                {
                    if (packet->data[0] == RakNet::ID_NEW_INCOMING_CONNECTION)
                    {
                        clientGuid = packet->guid;
                        serverConnected = true;
                    }
                    else if (packet->data[0] >= RakNet::ID_USER_PACKET_ENUM)
                    {
                        if (tally == nullptr)
                        {
                            server->Send(reinterpret_cast<const char*>(packet->data), static_cast<int>(packet->length),
                                         RakNet::IMMEDIATE_PRIORITY, RakNet::RELIABLE_ORDERED, 0, packet->guid, false);
                        }
                        else
                        {
                            tally->Arrived();
                        }
                    }
                    server->DeallocatePacket(packet);
                }
                serverEvent->WaitOnEvent(10);
            }
        }

        Tally* tally;
        RakNet::RakPeerInterface* server;
        RakNet::RakPeerInterface* client;
        RakNet::RakNetSmartPtr<RakNet::SignaledEvent> serverEvent;
        RakNet::RakNetSmartPtr<RakNet::SignaledEvent> clientEvent;
        RakNet::SystemAddress serverAddress;
        RakNet::BitStream scratch{1492};
        bool started = false;
        bool clientConnected = false;
        int echoes = 0;
        std::atomic<bool> serverConnected{false};
        std::atomic<bool> serverSendRequested{false};
        std::atomic<bool> stop{false};
        std::thread thread;
    };
};

// ---- Socket manager and network connection -------------------------------------------
// The path the application uses: on each side a socket manager whose network thread
// reads packets and hands them over through the message ring, a host thread that sends
// and calls Update, and a NetworkConnection over the handshaken socket. Each host thread
// waits on its manager's message-arrived event only when an Update delivered nothing.
// The far side runs on a thread of its own, which creates, drives and releases its
// manager and connection.
class ConnectionTransport : public TransportUnderTest
{
public:
    const char* Name() const override { return "socket manager + connection"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        FarSide far(nullptr);
        Side near(nullptr, false);
        if (!near.Connect(far.port))
        {
            return RoundTrip();
        }
        const std::vector<unsigned char> body(kRoundTripBytes - 1, 140);
        return TimeRoundTrips(count, [&]() {
            const int before = near.echoes;
            near.Send(kEchoMessage, body.data(), static_cast<unsigned int>(body.size()),
                      Korvix::MessagePriority::Immediate);
            return near.PumpUntil([&]() { return near.echoes > before; });
        });
    }

    Throughput MeasureThroughput(int count, Direction direction) override
    {
        Tally tally(count);
        FarSide far(&tally);
        Side near(&tally, false);
        if (!near.Connect(far.port))
        {
            return Throughput();
        }
        if (direction == Direction::ToAccepting)
        {
            near.SendBulk();
        }
        else
        {
            far.RequestBulk();
        }
        near.PumpUntil([&]() { return tally.Done(); });
        return tally.Result();
    }

private:
    // One side: a manager, one end of a connection, and a listener for the benchmark's
    // messages. Lives on one thread, which drives it with PumpUntil.
    class Side : public Korvix::NetworkConnectionListener
    {
    public:
        // The accepting side echoes round-trip messages; bulk messages count towards the
        // tally, when there is one.
        Side(Tally* tally, bool accepting)
            : m_tally(tally),
              m_accepting(accepting),
              m_manager(Korvix::XSocketManager::Create()),
              m_end(new Korvix::Test::TokenHandshakeLogic(accepting ? 1 : 2, accepting ? 2 : 1)),
              m_bulkBody(kThroughputBytes - 1, 141)
        {
            m_end.Connection()->AddListener(kEchoMessage, this);
            m_end.Connection()->AddListener(kBulkMessage, this);
        }

        ~Side()
        {
            m_end.Connection()->RemoveListener(kEchoMessage, this);
            m_end.Connection()->RemoveListener(kBulkMessage, this);
            // The socket first (it closes the connection), the manager last.
            m_end.Close();
        }

        void Listen(unsigned short port) { m_end.Listen(m_manager, port); }

        bool Connect(unsigned short port)
        {
            m_end.Open(m_manager, port);
            return PumpUntil([this]() { return m_end.Succeeded(); });
        }

        bool IsConnected() const { return m_end.Succeeded() && m_end.Connection()->IsConnected(); }

        void Send(unsigned char id, const unsigned char* body, unsigned int size, Korvix::MessagePriority priority)
        {
            const Korvix::ref_ptr<Korvix::NetworkConnectionImpl>& connection = m_end.Connection();
            Korvix::ref_ptr<Korvix::NetworkOutMessage> message = connection->CreateMessage(id);
            message->WriteArray(body, size);
            connection->Send(message, priority, Korvix::MessageReliability::ReliableOrdered,
                             Korvix::MessageChannel::Default);
        }

        void SendBulk()
        {
            m_tally->MarkStart();
            for (int i = 0; i < m_tally->Expected(); ++i)
            {
                Send(kBulkMessage, m_bulkBody.data(), static_cast<unsigned int>(m_bulkBody.size()),
                     Korvix::MessagePriority::Medium);
            }
        }

        // Updates the manager until `done`; waits on its event when an Update delivered
        // nothing.
        template <typename Done>
        bool PumpUntil(Done done)
        {
            return Drive(
                [&]() {
                    const int before = m_delivered;
                    m_manager->Update();
                    if (m_delivered == before && !done())
                    {
                        m_manager->GetMessageArrivedEvent().WaitTimeout(10);
                    }
                },
                done);
        }

        // What the host thread waits on; another thread may set it to wake the wait.
        Korvix::Event& ArrivedEvent() { return m_manager->GetMessageArrivedEvent(); }

        void OnMessageReceived(const Korvix::ref_ptr<Korvix::NetworkConnection>&,
                               Korvix::NetworkInMessage& message) override
        {
            ++m_delivered;
            if (message.GetData()[0] == kBulkMessage)
            {
                if (m_tally != nullptr)
                {
                    m_tally->Arrived();
                }
                return;
            }
            if (!m_accepting)
            {
                ++echoes;
                return;
            }
            // As an application answers: read the body, write it into a new message.
            m_echoBody.resize(message.GetUnreadBitsCount() / 8);
            message.ReadArray(m_echoBody.data(), static_cast<unsigned int>(m_echoBody.size()));
            Send(kEchoMessage, m_echoBody.data(), static_cast<unsigned int>(m_echoBody.size()),
                 Korvix::MessagePriority::Immediate);
        }

        int echoes = 0;

    private:
        Tally* m_tally;
        const bool m_accepting;
        int m_delivered = 0;
        Korvix::ref_ptr<Korvix::XSocketManager> m_manager;
        Korvix::Test::ConnectionEnd m_end;
        std::vector<unsigned char> m_bulkBody;
        std::vector<unsigned char> m_echoBody;
    };

    // The accepting side on a thread of its own.
    class FarSide
    {
    public:
        explicit FarSide(Tally* tally) : port(Korvix::Test::FindFreeUdpPort()), m_tally(tally)
        {
            m_thread = std::thread([this]() { Run(); });
        }
        ~FarSide()
        {
            m_stop = true;
            m_thread.join();
        }

        // Asks the far thread to send the tally's messages to the connecting side.
        void RequestBulk()
        {
            m_bulkRequested = true;
            Korvix::Event* wake = m_wake.load();
            if (wake != nullptr)
            {
                wake->Set();
            }
        }

        const unsigned short port;

    private:
        void Run()
        {
            Side side(m_tally, true);
            m_wake = &side.ArrivedEvent();
            side.Listen(port);
            side.PumpUntil([&]() {
                if (m_bulkRequested.load() && side.IsConnected())
                {
                    m_bulkRequested = false;
                    side.SendBulk();
                }
                return m_stop.load();
            });
            // Only the destructor stops the loop, after its last RequestBulk has returned.
            m_wake = nullptr;
        }

        Tally* m_tally;
        std::atomic<bool> m_stop{false};
        std::atomic<bool> m_bulkRequested{false};
        std::atomic<Korvix::Event*> m_wake{nullptr};
        std::thread m_thread;
    };
};

// The first row is the baseline of every ratio.
std::vector<std::unique_ptr<TransportUnderTest>> MakeTransports()
{
    std::vector<std::unique_ptr<TransportUnderTest>> transports;
    transports.emplace_back(new RawEnet());
    transports.emplace_back(new HandOffFloor());
    transports.emplace_back(new ReliableUdpLayer());
    transports.emplace_back(new ReliableUdpLayer(true));
    transports.emplace_back(new ConnectionTransport());
    return transports;
}

double Ratio(double value, double base)
{
    return base > 0 ? value / base : 0;
}

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    // Round trips are measured in rounds, every row once per round, and each row's ratio
    // is taken within its round: a loopback round trip of some 30 us drifts with what
    // the machine does meanwhile, and rows measured minutes apart would compare the
    // drift, not the transports.
    const int rounds = std::min(kRoundTripRounds, roundTrips);
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "ENet failed to initialise\n");
        return 1;
    }

    std::printf("Loopback: %d round trips of %zu bytes in %d interleaved rounds; %d one-way messages of %zu bytes "
                "each way (reliable, ordered)\n",
                roundTrips, kRoundTripBytes, rounds, messages, kThroughputBytes);
    std::printf("Ratios against raw ENet: round trip x/raw, the median of the rounds' ratios (target <= %.2f for "
                "the last row), throughput x/raw (target >= %.2f)\n",
                kRoundTripTarget, kThroughputTarget);

    std::vector<std::unique_ptr<TransportUnderTest>> transports = MakeTransports();
    const size_t rows = transports.size();
    std::vector<std::vector<double>> medians(rows);
    std::vector<std::vector<double>> p99s(rows);
    std::vector<std::vector<double>> ratios(rows);
    std::vector<std::vector<double>> floorRatios(rows);
    bool failed = false;
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<RoundTrip> measured(rows);
        for (size_t i = 0; i < rows; ++i)
        {
            measured[i] = transports[i]->MeasureRoundTrip(std::max(1, roundTrips / rounds));
            failed = failed || measured[i].medianUs == 0;
            medians[i].push_back(measured[i].medianUs);
            p99s[i].push_back(measured[i].p99Us);
        }
        for (size_t i = 0; i < rows; ++i)
        {
            ratios[i].push_back(Ratio(measured[i].medianUs, measured[0].medianUs));
            floorRatios[i].push_back(Ratio(measured[i].medianUs, measured[kFloorRow].medianUs));
        }
    }

    std::printf("%-28s %9s %9s %7s %7s | %12s %7s | %12s %7s\n", "transport", "rtt med", "rtt p99", "ratio",
                "/floor", "to acc. /s", "ratio", "to conn. /s", "ratio");
    std::printf("%-28s %9s %9s %7s %7s | %12s %7s | %12s %7s\n", "", "us", "us", "", "", "", "", "", "");
    Throughput baseOut;
    Throughput baseIn;
    double lastOutRatio = 0;
    double lastInRatio = 0;
    for (size_t i = 0; i < rows; ++i)
    {
        TransportUnderTest& transport = *transports[i];
        const Throughput out = transport.MeasureThroughput(messages, Direction::ToAccepting);
        const Throughput in = transport.MeasureThroughput(messages, Direction::ToConnecting);
        if (i == 0)
        {
            baseOut = out;
            baseIn = in;
        }
        lastOutRatio = Ratio(out.messagesPerSecond, baseOut.messagesPerSecond);
        lastInRatio = Ratio(in.messagesPerSecond, baseIn.messagesPerSecond);
        std::printf("%-28s %9.1f %9.1f %7.2f %7.2f | %12.0f %7.2f | %12.0f %7.2f\n", transport.Name(),
                    Median(medians[i]), Median(p99s[i]), Median(ratios[i]), Median(floorRatios[i]),
                    out.messagesPerSecond, lastOutRatio, in.messagesPerSecond, lastInRatio);
        std::fflush(stdout);
        failed = failed || out.messagesPerSecond == 0 || in.messagesPerSecond == 0;
    }

    const double lastRoundTripRatio = Median(ratios.back());
    const double lastFloorRatio = Median(floorRatios.back());
    std::printf("\n%s: round trip %.2f x raw ENet (target <= %.2f: %s) and %.2f x the hand-off floor (target <= "
                "%.2f: %s); throughput %.2f and %.2f x raw ENet (target >= %.2f: %s)\n",
                transports.back()->Name(), lastRoundTripRatio, kRoundTripTarget,
                lastRoundTripRatio > 0 && lastRoundTripRatio <= kRoundTripTarget ? "met" : "missed", lastFloorRatio,
                kFloorTarget, lastFloorRatio > 0 && lastFloorRatio <= kFloorTarget ? "met" : "missed", lastOutRatio,
                lastInRatio, kThroughputTarget,
                std::min(lastOutRatio, lastInRatio) >= kThroughputTarget ? "met" : "missed");
    enet_deinitialize();
    return failed ? 1 : 0;
}
