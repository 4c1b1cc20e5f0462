// How soon a remote that falls silent is reported lost, as a multiple of the time-out:
// our reliable-UDP layer, which times connections out itself about one time-out after
// the last sign of life, against raw ENet with the same time-out and ping interval,
// whose own check waits for retransmissions that back off. Measured over loopback in the
// same run; the silence starts when the far side's host is no longer serviced.
//
// The tests check only that the layer reports a silent remote, not before its time-out;
// how close to the time-out it comes depends on the machine's load, so it is measured
// here.
//
// Usage: LostConnectionBench [time-out in ms] [runs]
//
// ci-run: 1000 1

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Tests/Support/PumpUntil.h"

namespace
{

using Clock = std::chrono::steady_clock;

const std::chrono::seconds kGiveUpAfter(60);

double MillisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Raw ENet: milliseconds from the silence to the disconnect event; 0 on failure.
double RawEnetDetectionMs(enet_uint32 timeoutMs)
{
    ENetAddress address;
    address.host = ENET_HOST_ANY;
    address.port = Korvix::Test::FindFreeUdpPort();
    ENetHost* server = enet_host_create(&address, 1, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    double detected = 0;
    if (server != nullptr && client != nullptr)
    {
        enet_address_set_host_ip(&address, "127.0.0.1");
        enet_host_connect(client, &address, 1, 0);
        ENetPeer* serverSide = nullptr;
        bool clientConnected = false;
        const Clock::time_point connectBy = Clock::now() + kGiveUpAfter;
        ENetEvent event;
        while ((serverSide == nullptr || !clientConnected) && Clock::now() < connectBy)
        {
            while (enet_host_service(client, &event, 1) > 0)
            {
                clientConnected = clientConnected || event.type == ENET_EVENT_TYPE_CONNECT;
            }
            while (enet_host_service(server, &event, 1) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                {
                    serverSide = event.peer;
                }
            }
        }
        if (serverSide != nullptr && clientConnected)
        {
            // As the layer sets them: the time-out for both limits, pings four times per
            // time-out (the silent side no longer answers them).
            enet_peer_timeout(serverSide, ENET_PEER_TIMEOUT_LIMIT, timeoutMs, timeoutMs);
            enet_peer_ping_interval(serverSide, std::min<enet_uint32>(timeoutMs / 4, ENET_PEER_PING_INTERVAL));
            const Clock::time_point silentFrom = Clock::now();
            while (detected == 0 && Clock::now() < silentFrom + kGiveUpAfter)
            {
                if (enet_host_service(server, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT)
                {
                    detected = MillisSince(silentFrom);
                }
            }
        }
    }
    if (client != nullptr)
    {
        enet_host_destroy(client);
    }
    if (server != nullptr)
    {
        enet_host_destroy(server);
    }
    return detected;
}

// The layer: milliseconds from the silence to ID_CONNECTION_LOST; 0 on failure.
double LayerDetectionMs(RakNet::TimeMS timeoutMs)
{
    RakNet::RakPeerInterface* server = RakNet::RakPeerInterface::GetInstance();
    RakNet::RakPeerInterface* client = RakNet::RakPeerInterface::GetInstance();
    RakNet::SocketDescriptor serverSocket(Korvix::Test::FindFreeUdpPort(), nullptr);
    RakNet::SocketDescriptor clientSocket;
    RakNet::BitStream scratch;
    double detected = 0;
    bool lost = false;
    if (server->Startup(1, &serverSocket, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) ==
            RakNet::RAKNET_STARTED &&
        client->Startup(1, &clientSocket, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) ==
            RakNet::RAKNET_STARTED)
    {
        server->SetMaximumIncomingConnections(1);
        client->Connect("127.0.0.1", serverSocket.port, nullptr, 0);
        RakNet::SystemAddress clientAddress;
        bool serverKnows = false;
        bool clientKnows = false;
        const auto drain = [&](RakNet::RakPeerInterface* peer, bool isServer) {
            peer->RunUpdateCycle(scratch);
            for (RakNet::Packet* packet = peer->Receive(); packet != nullptr; packet = peer->Receive())
            {
                const unsigned char id = packet->length > 0 ? packet->data[0] : 0;
                if (isServer && id == RakNet::ID_NEW_INCOMING_CONNECTION)
                {
                    serverKnows = true;
                    clientAddress = packet->systemAddress;
                }
                clientKnows = clientKnows || (!isServer && id == RakNet::ID_CONNECTION_REQUEST_ACCEPTED);
                lost = lost || (isServer && id == RakNet::ID_CONNECTION_LOST);
                peer->DeallocatePacket(packet);
            }
        };
        const Clock::time_point connectBy = Clock::now() + kGiveUpAfter;
        while ((!serverKnows || !clientKnows) && Clock::now() < connectBy)
        {
            drain(client, false);
            drain(server, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (serverKnows && clientKnows)
        {
            server->SetTimeoutTime(timeoutMs, clientAddress);
            const Clock::time_point silentFrom = Clock::now();
            while (!lost && Clock::now() < silentFrom + kGiveUpAfter)
            {
                drain(server, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            detected = lost ? MillisSince(silentFrom) : 0;
        }
    }
    RakNet::RakPeerInterface::DestroyInstance(client);
    RakNet::RakPeerInterface::DestroyInstance(server);
    return detected;
}

} // namespace

int main(int argc, char** argv)
{
    const int timeoutMs = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "ENet failed to initialise\n");
        return 1;
    }
    std::printf("A silent remote reported lost after a time-out of %d ms, best of %d run(s)\n", timeoutMs, runs);
    std::printf("%-22s %12s %14s %8s\n", "", "ms", "x time-out", "ratio");

    double raw = 1e300;
    double layer = 1e300;
    bool failed = false;
    for (int i = 0; i < runs; ++i)
    {
        const double r = RawEnetDetectionMs(static_cast<enet_uint32>(timeoutMs));
        const double l = LayerDetectionMs(static_cast<RakNet::TimeMS>(timeoutMs));
        failed = failed || r <= 0 || l <= 0;
        raw = std::min(raw, r > 0 ? r : 1e300);
        layer = std::min(layer, l > 0 ? l : 1e300);
    }
    if (failed)
    {
        std::printf("a connection was not set up, or its loss never reported\n");
        enet_deinitialize();
        return 1;
    }
    std::printf("%-22s %12.0f %14.2f %8.2f\n", "raw ENet", raw, raw / timeoutMs, 1.0);
    std::printf("%-22s %12.0f %14.2f %8.2f\n", "reliable-UDP layer", layer, layer / timeoutMs, layer / raw);
    enet_deinitialize();
    return 0;
}
