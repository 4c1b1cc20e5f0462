#pragma once

// The raw ENet baseline that benchmarks divide by, and the timing pieces they share:
// round trips timed after a warm-up and summarised, a one-way throughput tally, and a
// pair of raw ENet hosts over loopback (a client host driven by the measuring thread, a
// server host on a thread of its own) that echoes round trips or counts bulk messages.
// TransportBench compares every transport with this pair; LoadBench gives its latencies
// as multiples of this pair's round trip, measured in the same run.

#include <enet/enet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "Tests/Support/PumpUntil.h"

namespace Korvix
{
namespace Bench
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

inline RoundTrip Summarise(std::vector<double>& samplesUs)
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

inline double MicrosSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times `count` round trips after the warm-up ones. `exchange` sends one message and
// returns once its echo is back, or false when it never came.
template <typename Exchange>
RoundTrip TimeRoundTrips(int count, Exchange exchange)
{
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    for (int i = -kWarmUpRoundTrips; i < count; ++i)
    {
        const Clock::time_point start = Clock::now();
        if (!exchange())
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

// One throughput run as both ends see it. The sender marks the start, the receiver counts
// and stamps the last arrival; each on its own thread, so the clock readings cross
// threads through atomics (steady_clock is one clock for the whole process). Stamping
// on the receiving thread keeps a side that only notices the end later (it was asleep
// in a wait) from stretching the measurement.
class Tally
{
public:
    explicit Tally(int expected) : m_expected(expected) {}

    int Expected() const { return m_expected; }
    void MarkStart() { m_start.store(Clock::now().time_since_epoch().count()); }
    void Arrived()
    {
        if (m_received.fetch_add(1) + 1 == m_expected)
        {
            m_end.store(Clock::now().time_since_epoch().count());
        }
    }
    bool Done() const { return m_received.load() >= m_expected; }

    Throughput Result() const
    {
        const Clock::rep start = m_start.load();
        Clock::rep end = m_end.load();
        if (end == 0)
        {
            end = Clock::now().time_since_epoch().count(); // gave up: what arrived so far
        }
        Throughput result;
        const double seconds = std::chrono::duration<double>(Clock::duration(end - start)).count();
        if (start != 0 && seconds > 0)
        {
            result.messagesPerSecond = m_received.load() / seconds;
        }
        return result;
    }

private:
    const int m_expected;
    std::atomic<int> m_received{0};
    std::atomic<Clock::rep> m_start{0};
    std::atomic<Clock::rep> m_end{0};
};

// Pumps `step` until `done`, or gives up after kGiveUpAfter.
template <typename Step, typename Done>
bool Drive(Step step, Done done)
{
    const Clock::time_point start = Clock::now();
    while (!done())
    {
        if (Clock::now() - start > kGiveUpAfter)
        {
            return false;
        }
        step();
    }
    return true;
}

// A round-trip run over a pair that has just tried to connect: `count` exchanges of a
// payload of `payloadBytes` bytes, timed after the warm-up ones; zeros when the pair did
// not connect. `exchange(payload)` sends it once and returns once its echo is back.
template <typename Exchange>
RoundTrip RunRoundTrips(bool connected, int count, size_t payloadBytes, Exchange exchange)
{
    if (!connected)
    {
        return RoundTrip();
    }
    const std::vector<unsigned char> payload(payloadBytes, 140);
    return TimeRoundTrips(count, [&]() { return exchange(payload); });
}

// Stops a far side's thread: raises its stop flag, wakes it when it may be waiting, and
// waits for it to end.
template <typename Wake>
void StopThread(std::atomic<bool>& stop, std::thread& thread, Wake wake)
{
    stop = true;
    wake();
    if (thread.joinable())
    {
        thread.join();
    }
}

inline void StopThread(std::atomic<bool>& stop, std::thread& thread)
{
    StopThread(stop, thread, []() {});
}

// Destroys an ENet host that may be null (it could not be created).
inline void DestroyHost(ENetHost* host)
{
    if (host != nullptr)
    {
        enet_host_destroy(host);
    }
}

// ---- Raw ENet ------------------------------------------------------------------------
inline void SendRawEnetBulk(ENetPeer* peer, Tally& tally)
{
    std::vector<unsigned char> payload(kThroughputBytes, 141);
    tally.MarkStart();
    for (int i = 0; i < tally.Expected(); ++i)
    {
        enet_peer_send(peer, 0, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
    }
}

// What the measuring thread and the far side's thread of a pair of hosts share: whether
// each end is connected, the echoes counted, the far side's request to send its bulk,
// and the far side's thread with its stop flag.
struct PairState
{
    bool clientConnected = false;
    int echoes = 0;
    std::atomic<bool> serverConnected{false};
    std::atomic<bool> serverSendRequested{false};
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A client host on the measuring thread and a server host on a thread of its own.
// Without a tally the server echoes (round trips); with one it counts, or sends
// when asked to.
struct RawEnetPair : PairState
{
    explicit RawEnetPair(Tally* tally) : tally(tally)
    {
        ENetAddress address;
        address.host = ENET_HOST_ANY;
        address.port = Korvix::Test::FindFreeUdpPort();
        server = enet_host_create(&address, 4, 32, 0, 0);
        client = enet_host_create(nullptr, 1, 32, 0, 0);
        serverPort = address.port;
        if (server != nullptr)
        {
            thread = std::thread([this]() { Serve(); });
        }
    }

    ~RawEnetPair()
    {
        StopThread(stop, thread);
        DestroyHost(client);
        DestroyHost(server);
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
        // Both ends connected: the server must know its peer before it can send.
        return Drive([&]() { ClientService(5); }, [&]() { return clientConnected && serverConnected.load(); });
    }

    // One service call on the client, waiting up to `timeoutMs` for the socket.
    void ClientService(enet_uint32 timeoutMs)
    {
        ENetEvent event;
        if (enet_host_service(client, &event, timeoutMs) <= 0)
        {
            return;
        }
        if (event.type == ENET_EVENT_TYPE_CONNECT)
        {
            clientConnected = true;
        }
        else if (event.type == ENET_EVENT_TYPE_RECEIVE)
        {
            enet_packet_destroy(event.packet);
            if (tally != nullptr)
            {
                tally->Arrived();
            }
            else
            {
                ++echoes;
            }
        }
    }

    void Serve()
    {
        ENetEvent event;
        ENetPeer* peer = nullptr;
        while (!stop)
        {
            if (serverSendRequested.exchange(false) && peer != nullptr)
            {
                SendRawEnetBulk(peer, *tally);
            }
            if (enet_host_service(server, &event, 5) <= 0)
            {
                continue;
            }
            if (event.type == ENET_EVENT_TYPE_CONNECT)
            {
                peer = event.peer;
                serverConnected = true;
            }
            if (event.type != ENET_EVENT_TYPE_RECEIVE)
            {
                continue;
            }
            if (tally == nullptr)
            {
                enet_peer_send(event.peer, 0, event.packet);
                enet_host_flush(server);
            }
            else
            {
                enet_packet_destroy(event.packet);
                tally->Arrived();
            }
        }
    }

    Tally* tally;
    ENetHost* server = nullptr;
    ENetHost* client = nullptr;
    ENetPeer* clientPeer = nullptr;
    unsigned short serverPort = 0;
};

// `count` round trips of a 64-byte reliable message between two raw ENet hosts (after
// the warm-up ones); zeros when the hosts could not connect.
inline RoundTrip MeasureRawEnetRoundTrip(int count)
{
    RawEnetPair pair(nullptr);
    return RunRoundTrips(pair.Connect(), count, kRoundTripBytes, [&](const std::vector<unsigned char>& payload) {
        const int before = pair.echoes;
        enet_peer_send(pair.clientPeer, 0,
                       enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(pair.client);
        return Drive([&]() { pair.ClientService(5); }, [&]() { return pair.echoes > before; });
    });
}

} // namespace Bench
} // namespace Korvix
