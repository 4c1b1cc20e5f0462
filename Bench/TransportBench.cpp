// Transport benchmark over loopback: (a) the round trip of a 64-byte message and (c)
// the one-way throughput of 1 KiB reliable messages, measured for every transport in
// the table at the bottom, with ratios against raw ENet measured in the same run.
//
// Each transport is one TransportUnderTest. To measure another one (the socket
// manager, say), implement the class and add a row to MakeTransports().
//
// Usage: TransportBench [round trips] [messages]

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Private/ReliableUdp/BitStream.h"
#include "Private/ReliableUdp/RakPeerInterface.h"
#include "Private/Utils/Event.h"
#include "Public/XSocketManager.h"

namespace
{

using Clock = std::chrono::steady_clock;

const size_t kRoundTripBytes = 64;
const size_t kThroughputBytes = 1024;
const int kWarmUpRoundTrips = 100;
const std::chrono::seconds kGiveUpAfter(60);

struct RoundTrip
{
    double medianUs = 0;
    double p99Us = 0;
};

struct Throughput
{
    double messagesPerSecond = 0;
};

class TransportUnderTest
{
public:
    virtual ~TransportUnderTest() {}
    virtual const char* Name() const = 0;
    // `count` round trips of a 64-byte message that the far side echoes.
    virtual RoundTrip MeasureRoundTrip(int count) = 0;
    // `count` 1 KiB reliable messages one way, timed until the last one has arrived.
    virtual Throughput MeasureThroughput(int count) = 0;
};

unsigned short PickFreePort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

RoundTrip Summarise(std::vector<double>& samplesUs)
{
    RoundTrip result;
    if (samplesUs.empty())
    {
        return result;
    }
    std::sort(samplesUs.begin(), samplesUs.end());
    result.medianUs = samplesUs[samplesUs.size() / 2];
    result.p99Us = samplesUs[std::min(samplesUs.size() - 1, samplesUs.size() * 99 / 100)];
    return result;
}

double MicrosSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ENet called directly: the baseline. The far side runs on its own thread and blocks
// in enet_host_service, which waits on the socket.
class RawEnet : public TransportUnderTest
{
public:
    const char* Name() const override { return "raw ENet"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        std::vector<double> samples;
        Pair pair(true);
        if (!pair.Connect())
        {
            return RoundTrip();
        }
        std::vector<unsigned char> payload(kRoundTripBytes, 140);
        for (int i = -kWarmUpRoundTrips; i < count; ++i)
        {
            const Clock::time_point start = Clock::now();
            enet_peer_send(pair.clientPeer, 0, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
            enet_host_flush(pair.client);
            if (!pair.ClientAwaitsReceive())
            {
                return RoundTrip();
            }
            if (i >= 0)
            {
                samples.push_back(MicrosSince(start));
            }
        }
        return Summarise(samples);
    }

    Throughput MeasureThroughput(int count) override
    {
        Pair pair(false);
        if (!pair.Connect())
        {
            return Throughput();
        }
        std::vector<unsigned char> payload(kThroughputBytes, 141);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
        {
            enet_peer_send(pair.clientPeer, 0, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
        }
        ENetEvent event;
        while (pair.received.load() < count && Clock::now() - start < kGiveUpAfter)
        {
            enet_host_service(pair.client, &event, 1);
        }
        Throughput result;
        result.messagesPerSecond = pair.received.load() * 1e6 / MicrosSince(start);
        return result;
    }

private:
    // A client host on the measuring thread and a server host on a thread of its own
    // that echoes (round trips) or counts (throughput).
    struct Pair
    {
        explicit Pair(bool echo) : echo(echo)
        {
            ENetAddress address;
            address.host = ENET_HOST_ANY;
            address.port = PickFreePort();
            server = enet_host_create(&address, 4, 32, 0, 0);
            client = enet_host_create(nullptr, 1, 32, 0, 0);
            serverPort = address.port;
            if (server != nullptr)
            {
                thread = std::thread([this]() { Serve(); });
            }
        }

        ~Pair()
        {
            stop = true;
            if (thread.joinable())
            {
                thread.join();
            }
            if (client != nullptr)
            {
                enet_host_destroy(client);
            }
            if (server != nullptr)
            {
                enet_host_destroy(server);
            }
        }

        bool Connect()
        {
            if (server == nullptr || client == nullptr)
            {
                return false;
            }
            ENetAddress address;
            enet_address_set_host_ip(&address, "127.0.0.1");
            address.port = serverPort;
            clientPeer = enet_host_connect(client, &address, 32, 0);
            ENetEvent event;
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < kGiveUpAfter)
            {
                if (enet_host_service(client, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                {
                    return true;
                }
            }
            return false;
        }

        bool ClientAwaitsReceive()
        {
            ENetEvent event;
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < kGiveUpAfter)
            {
                if (enet_host_service(client, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    enet_packet_destroy(event.packet);
                    return true;
                }
            }
            return false;
        }

        void Serve()
        {
            ENetEvent event;
            while (!stop)
            {
                if (enet_host_service(server, &event, 5) <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE)
                {
                    continue;
                }
                if (echo)
                {
                    enet_peer_send(event.peer, 0, event.packet);
                    enet_host_flush(server);
                }
                else
                {
                    enet_packet_destroy(event.packet);
                    ++received;
                }
            }
        }

        bool echo;
        ENetHost* server = nullptr;
        ENetHost* client = nullptr;
        ENetPeer* clientPeer = nullptr;
        unsigned short serverPort = 0;
        std::atomic<bool> stop{false};
        std::atomic<int> received{0};
        std::thread thread;
    };
};

// Our reliable-UDP layer, driven as the socket manager drives it: update cycle,
// receive, wait on the wake-up event. The far side runs on its own thread.
class ReliableUdpLayer : public TransportUnderTest
{
public:
    const char* Name() const override { return "reliable-UDP layer"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        std::vector<double> samples;
        Pair pair(true);
        if (!pair.Connect())
        {
            return RoundTrip();
        }
        std::vector<unsigned char> payload(kRoundTripBytes, 140);
        for (int i = -kWarmUpRoundTrips; i < count; ++i)
        {
            const Clock::time_point start = Clock::now();
            pair.client->Send(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()),
                              RakNet::IMMEDIATE_PRIORITY, RakNet::RELIABLE_ORDERED, 0, pair.serverAddress, false);
            if (!pair.ClientAwaits(140))
            {
                return RoundTrip();
            }
            if (i >= 0)
            {
                samples.push_back(MicrosSince(start));
            }
        }
        return Summarise(samples);
    }

    Throughput MeasureThroughput(int count) override
    {
        Pair pair(false);
        if (!pair.Connect())
        {
            return Throughput();
        }
        std::vector<unsigned char> payload(kThroughputBytes, 141);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
        {
            pair.client->Send(reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()),
                              RakNet::MEDIUM_PRIORITY, RakNet::RELIABLE_ORDERED, 0, pair.serverAddress, false);
        }
        while (pair.received.load() < count && Clock::now() - start < kGiveUpAfter)
        {
            pair.ClientCycle();
        }
        Throughput result;
        result.messagesPerSecond = pair.received.load() * 1e6 / MicrosSince(start);
        return result;
    }

private:
    struct Pair
    {
        explicit Pair(bool echo)
            : echo(echo),
              server(RakNet::RakPeerInterface::GetInstance()),
              client(RakNet::RakPeerInterface::GetInstance()),
              serverEvent(new RakNet::SignaledEvent()),
              clientEvent(new RakNet::SignaledEvent())
        {
            serverEvent->InitEvent();
            clientEvent->InitEvent();
            RakNet::SocketDescriptor serverSocket(PickFreePort(), nullptr);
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
                   ClientAwaits(RakNet::ID_CONNECTION_REQUEST_ACCEPTED);
        }

        // Returns true once a packet with that identifier has arrived at the client.
        bool ClientCycle(unsigned char wanted = 0)
        {
            client->RunUpdateCycle(scratch);
            bool found = false;
            for (RakNet::Packet* packet = client->Receive(); packet != nullptr; packet = client->Receive())
            {
                found = found || packet->data[0] == wanted;
                client->DeallocatePacket(packet);
            }
            if (!found)
            {
                clientEvent->WaitOnEvent(10);
            }
            return found;
        }

        bool ClientAwaits(unsigned char wanted)
        {
            const Clock::time_point start = Clock::now();
            while (Clock::now() - start < kGiveUpAfter)
            {
                if (ClientCycle(wanted))
                {
                    return true;
                }
            }
            return false;
        }

        void Serve()
        {
            RakNet::BitStream serverScratch(1492);
            while (!stop)
            {
                server->RunUpdateCycle(serverScratch);
                for (RakNet::Packet* packet = server->Receive(); packet != nullptr; packet = server->Receive())
                {
                    if (packet->data[0] >= RakNet::ID_USER_PACKET_ENUM)
                    {
                        if (echo)
                        {
                            server->Send(reinterpret_cast<const char*>(packet->data), static_cast<int>(packet->length),
                                         RakNet::IMMEDIATE_PRIORITY, RakNet::RELIABLE_ORDERED, 0, packet->guid, false);
                        }
                        else
                        {
                            ++received;
                        }
                    }
                    server->DeallocatePacket(packet);
                }
                serverEvent->WaitOnEvent(10);
            }
        }

        bool echo;
        RakNet::RakPeerInterface* server;
        RakNet::RakPeerInterface* client;
        RakNet::RakNetSmartPtr<RakNet::SignaledEvent> serverEvent;
        RakNet::RakNetSmartPtr<RakNet::SignaledEvent> clientEvent;
        RakNet::SystemAddress serverAddress;
        RakNet::BitStream scratch{1492};
        bool started = false;
        std::atomic<bool> stop{false};
        std::atomic<int> received{0};
        std::thread thread;
    };
};

// ---- Socket manager ------------------------------------------------------------------
// The socket manager used as the system uses it: sends on the host thread, packets read
// by the network thread and handed over through the message ring, delivered by Update.
// Each side's host thread calls Update, and waits on the message-arrived event only when
// an Update delivered nothing. The far side runs on a thread of its own, which creates,
// drives and releases its manager and sockets.
class SocketManagerTransport : public TransportUnderTest
{
public:
    const char* Name() const override { return "socket manager"; }

    RoundTrip MeasureRoundTrip(int count) override
    {
        std::vector<double> samples;
        FarSide far(true);
        NearSide near;
        if (!near.Connect(far.port))
        {
            return RoundTrip();
        }
        std::vector<unsigned char> payload(kRoundTripBytes, 140);
        for (int i = -kWarmUpRoundTrips; i < count; ++i)
        {
            const Clock::time_point start = Clock::now();
            const int before = near.received;
            near.socket->Send(payload.data(), static_cast<unsigned int>(payload.size()),
                              Korvix::MessagePriority::Immediate, Korvix::MessageReliability::ReliableOrdered,
                              Korvix::MessageChannel::Default);
            if (!near.PumpUntil([&]() { return near.received > before; }))
            {
                return RoundTrip();
            }
            if (i >= 0)
            {
                samples.push_back(MicrosSince(start));
            }
        }
        return Summarise(samples);
    }

    Throughput MeasureThroughput(int count) override
    {
        FarSide far(false);
        NearSide near;
        if (!near.Connect(far.port))
        {
            return Throughput();
        }
        std::vector<unsigned char> payload(kThroughputBytes, 141);
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; ++i)
        {
            near.socket->Send(payload.data(), static_cast<unsigned int>(payload.size()),
                              Korvix::MessagePriority::Medium, Korvix::MessageReliability::ReliableOrdered,
                              Korvix::MessageChannel::Default);
        }
        near.PumpUntil([&]() { return far.received.load() >= count; });
        Throughput result;
        result.messagesPerSecond = far.received.load() * 1e6 / MicrosSince(start);
        return result;
    }

private:
    // Listener base with nothing to do, so each side overrides only what it uses.
    class QuietListener : public Korvix::XSocketListener
    {
    public:
        void OnConnected(const Korvix::ref_ptr<Korvix::XSocket>&) override {}
        void OnConnectionFailed(const Korvix::ref_ptr<Korvix::XSocket>&, FailureReason) override {}
        void OnDisconnected(const Korvix::ref_ptr<Korvix::XSocket>&) override {}
        void OnMessageReceived(const Korvix::ref_ptr<Korvix::XSocket>&, const unsigned char*, unsigned int) override
        {
        }
        void OnMessageReceivedAsync(const Korvix::ref_ptr<Korvix::XSocket>&, const unsigned char*,
                                    unsigned int) override
        {
        }
    };

    // Pumps a manager until `done`; waits on its event when an Update delivered nothing.
    template <typename Done>
    static bool Pump(Korvix::XSocketManager& manager, const int& delivered, Done done)
    {
        const Clock::time_point start = Clock::now();
        while (!done())
        {
            if (Clock::now() - start > kGiveUpAfter)
            {
                return false;
            }
            const int before = delivered;
            manager.Update();
            if (delivered == before && !done())
            {
                manager.GetMessageArrivedEvent().WaitTimeout(10);
            }
        }
        return true;
    }

    // Accepts one connection and echoes (round trips) or counts (throughput).
    class FarSide : public QuietListener, public Korvix::IncomingXSocketListener
    {
    public:
        explicit FarSide(bool echo) : echo(echo), port(PickFreePort())
        {
            thread = std::thread([this]() { Run(); });
        }
        ~FarSide()
        {
            stop = true;
            thread.join();
        }

        void OnNewConnection(const Korvix::ref_ptr<Korvix::XSocket>& newSocket) override
        {
            m_socket = newSocket;
            m_receipt = newSocket->RegisterListener(this);
        }
        void OnMessageReceived(const Korvix::ref_ptr<Korvix::XSocket>& from, const unsigned char* data,
                               unsigned int size) override
        {
            ++m_delivered;
            if (echo)
            {
                from->Send(data, size, Korvix::MessagePriority::Immediate,
                           Korvix::MessageReliability::ReliableOrdered, Korvix::MessageChannel::Default);
            }
            else
            {
                ++received;
            }
        }

        const bool echo;
        const unsigned short port;
        std::atomic<int> received{0};

    private:
        void Run()
        {
            Korvix::ref_ptr<Korvix::XSocketManager> manager = Korvix::XSocketManager::Create();
            Korvix::ref_ptr<Korvix::Receipt> accepting = manager->AcceptConnections(port, 4, this);
            Pump(*manager, m_delivered, [this]() { return stop.load(); });
            // Everything the manager made goes on this thread, the manager last.
            m_receipt = nullptr;
            m_socket = nullptr;
            accepting = nullptr;
            manager = nullptr;
        }

        std::atomic<bool> stop{false};
        int m_delivered = 0;
        Korvix::ref_ptr<Korvix::XSocket> m_socket;
        Korvix::ref_ptr<Korvix::Receipt> m_receipt;
        std::thread thread;
    };

    // The measuring thread's side: one outgoing socket.
    class NearSide : public QuietListener
    {
    public:
        NearSide() : manager(Korvix::XSocketManager::Create()) {}
        ~NearSide()
        {
            m_receipt = nullptr;
            socket = nullptr;
            manager = nullptr;
        }

        bool Connect(unsigned short port)
        {
            socket = manager->OpenConnection("127.0.0.1", port);
            m_receipt = socket->RegisterListener(this);
            return PumpUntil([this]() { return socket->IsConnected(); });
        }

        template <typename Done>
        bool PumpUntil(Done done)
        {
            return Pump(*manager, received, done);
        }

        void OnMessageReceived(const Korvix::ref_ptr<Korvix::XSocket>&, const unsigned char*, unsigned int) override
        {
            ++received;
        }

        Korvix::ref_ptr<Korvix::XSocketManager> manager;
        Korvix::ref_ptr<Korvix::XSocket> socket;
        int received = 0;

    private:
        Korvix::ref_ptr<Korvix::Receipt> m_receipt;
    };
};

// The first row is the baseline of every ratio.
std::vector<std::unique_ptr<TransportUnderTest>> MakeTransports()
{
    std::vector<std::unique_ptr<TransportUnderTest>> transports;
    transports.emplace_back(new RawEnet());
    transports.emplace_back(new ReliableUdpLayer());
    transports.emplace_back(new SocketManagerTransport());
    return transports;
}

} // namespace

int main(int argc, char** argv)
{
    const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "ENet failed to initialise\n");
        return 1;
    }

    std::printf("Loopback: %d round trips of %zu bytes; %d one-way messages of %zu bytes (reliable, ordered)\n",
                roundTrips, kRoundTripBytes, messages, kThroughputBytes);
    std::printf("%-22s %14s %12s %10s %14s %10s %10s\n", "transport", "rtt median us", "rtt p99 us", "rtt ratio",
                "messages/s", "MiB/s", "tput ratio");

    std::vector<std::unique_ptr<TransportUnderTest>> transports = MakeTransports();
    RoundTrip baseRoundTrip;
    Throughput baseThroughput;
    bool failed = false;
    for (size_t i = 0; i < transports.size(); ++i)
    {
        TransportUnderTest& transport = *transports[i];
        const RoundTrip roundTrip = transport.MeasureRoundTrip(roundTrips);
        const Throughput throughput = transport.MeasureThroughput(messages);
        if (i == 0)
        {
            baseRoundTrip = roundTrip;
            baseThroughput = throughput;
        }
        // Ratios are of cost: above 1.00 is slower than the baseline.
        const double roundTripRatio = baseRoundTrip.medianUs > 0 ? roundTrip.medianUs / baseRoundTrip.medianUs : 0;
        const double throughputRatio =
            throughput.messagesPerSecond > 0 ? baseThroughput.messagesPerSecond / throughput.messagesPerSecond : 0;
        std::printf("%-22s %14.1f %12.1f %10.2f %14.0f %10.1f %10.2f\n", transport.Name(), roundTrip.medianUs,
                    roundTrip.p99Us, roundTripRatio, throughput.messagesPerSecond,
                    throughput.messagesPerSecond * kThroughputBytes / (1024.0 * 1024.0), throughputRatio);
        failed = failed || roundTrip.medianUs == 0 || throughput.messagesPerSecond == 0;
    }
    enet_deinitialize();
    return failed ? 1 : 0;
}
