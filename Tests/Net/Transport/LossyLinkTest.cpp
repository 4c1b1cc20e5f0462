// ctest: labels=net,tsan
//
// The reliable-UDP layer over the simulated lossy link: two peers on loopback, each
// with a network thread that runs its update cycles and between them waits only as long
// as the peer asks (GetMillisecondsUntilNextCycle), as the socket manager does. Whatever
// the link loses, repeats or reorders, reliable messages arrive once each and in order,
// and a datagram the link holds back arrives even when nothing else moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Support/FreeUdpPort.h"
#include "Support/LossyLink.h"

namespace
{

using namespace RakNet;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kDeadline(20000);

class Endpoint
{
public:
    explicit Endpoint(unsigned short maxIncoming)
        : m_peer(RakPeerInterface::GetInstance()), m_event(new SignaledEvent())
    {
        m_event->InitEvent();
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt)
        {
            const unsigned short port = Korvix::Test::FindFreeUdpPort();
            SocketDescriptor descriptor(port, nullptr);
            if (m_peer->Startup(4, &descriptor, 1, m_event) == RAKNET_STARTED)
            {
                m_port = port;
            }
        }
        m_peer->SetMaximumIncomingConnections(maxIncoming);
        m_thread = std::thread([this]() { Run(); });
    }

    ~Endpoint()
    {
        m_stop.store(true);
        m_event->SetEvent();
        m_thread.join();
        RakPeerInterface::DestroyInstance(m_peer);
    }

    RakPeerInterface* operator->() { return m_peer; }
    unsigned short Port() const { return m_port; }
    // A connection attempt waits for the owner's next cycle, as in the socket manager, which
    // connects on its network thread; here the test's thread connects, so it wakes the owner.
    void Wake() { m_event->SetEvent(); }
    SystemAddress Address() const { return SystemAddress("127.0.0.1", m_port); }

    bool WaitFor(const std::function<bool(const std::vector<std::vector<unsigned char>>&)>& done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, kDeadline, [&]() { return done(m_received); });
    }

    bool WaitForId(unsigned char id, size_t count = 1)
    {
        return WaitFor([&](const std::vector<std::vector<unsigned char>>& all) { return CountOf(all, id) >= count; });
    }

    std::vector<std::vector<unsigned char>> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    static size_t CountOf(const std::vector<std::vector<unsigned char>>& all, unsigned char id)
    {
        size_t count = 0;
        for (const std::vector<unsigned char>& packet : all)
        {
            count += !packet.empty() && packet[0] == id ? 1 : 0;
        }
        return count;
    }

private:
    void Run()
    {
        BitStream scratch(1492);
        while (!m_stop.load())
        {
            m_peer->RunUpdateCycle(scratch);
            std::vector<std::vector<unsigned char>> batch;
            for (Packet* packet = m_peer->Receive(); packet != nullptr; packet = m_peer->Receive())
            {
                batch.emplace_back(packet->data, packet->data + packet->length);
                m_peer->DeallocatePacket(packet);
            }
            if (!batch.empty())
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.insert(m_received.end(), batch.begin(), batch.end());
                m_arrived.notify_all();
            }
            m_event->WaitOnEvent(m_peer->GetMillisecondsUntilNextCycle());
        }
    }

    RakPeerInterface* m_peer;
    RakNetSmartPtr<SignaledEvent> m_event;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::vector<unsigned char>> m_received;
    std::thread m_thread;
};

bool Connect(Endpoint& client, Endpoint& server)
{
    if (client->Connect("127.0.0.1", server.Port(), nullptr, 0) != CONNECTION_ATTEMPT_STARTED)
    {
        return false;
    }
    client.Wake();
    return client.WaitForId(ID_CONNECTION_REQUEST_ACCEPTED) && server.WaitForId(ID_NEW_INCOMING_CONNECTION);
}

// Message `sequence` of a stream: [id][channel][sequence, 2 bytes][a pattern], some
// larger than a datagram so that fragments are lost and repeated too.
std::vector<unsigned char> Message(unsigned char id, unsigned char channel, int sequence)
{
    const size_t size = sequence % 50 == 7 ? 5000 : 4 + sequence % 300;
    std::vector<unsigned char> bytes(size);
    bytes[0] = id;
    bytes[1] = channel;
    bytes[2] = static_cast<unsigned char>(sequence >> 8);
    bytes[3] = static_cast<unsigned char>(sequence);
    for (size_t i = 4; i < size; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 7 + sequence);
    }
    return bytes;
}

// Checks that `received` holds, per channel, messages 0..count-1 of `id` once each, in
// order and whole.
void ExpectStreams(const std::vector<std::vector<unsigned char>>& received, unsigned char id,
                   const std::vector<unsigned char>& channels, int count)
{
    std::map<unsigned char, int> next;
    for (const std::vector<unsigned char>& packet : received)
    {
        if (packet.empty() || packet[0] != id)
        {
            continue;
        }
        const unsigned char channel = packet[1];
        const int sequence = (packet[2] << 8) | packet[3];
        ASSERT_EQ(next[channel], sequence) << "channel " << static_cast<int>(channel);
        ASSERT_EQ(Message(id, channel, sequence), packet) << "message " << sequence;
        next[channel] = sequence + 1;
    }
    for (unsigned char channel : channels)
    {
        EXPECT_EQ(count, next[channel]) << "channel " << static_cast<int>(channel);
    }
}

class LossyLinkTest : public ::testing::TestWithParam<uint64_t>
{
};

TEST_P(LossyLinkTest, ReliableMessagesArriveOnceEachAndInOrder)
{
    const LinkConditions conditions = Korvix::Test::LossyConditions(GetParam());
    SCOPED_TRACE(Korvix::Test::DescribeLossyLink(conditions));
    const LinkStats before = LinkSimulator::ProcessTotals();
    Korvix::Test::ScopedLossyLink link(conditions);
    Endpoint server(1);
    Endpoint client(0);
    ASSERT_TRUE(Connect(client, server));

    const std::vector<unsigned char> channels = {0, 5};
    const int kCount = 600;
    for (int sequence = 0; sequence < kCount; ++sequence)
    {
        for (unsigned char channel : channels)
        {
            const std::vector<unsigned char> there = Message(140, channel, sequence);
            const std::vector<unsigned char> back = Message(141, channel, sequence);
            ASSERT_NE(0u, client->Send(reinterpret_cast<const char*>(there.data()), static_cast<int>(there.size()),
                                       MEDIUM_PRIORITY, RELIABLE_ORDERED, static_cast<char>(channel),
                                       server.Address(), false));
            ASSERT_NE(0u, server->Send(reinterpret_cast<const char*>(back.data()), static_cast<int>(back.size()),
                                       MEDIUM_PRIORITY, RELIABLE_ORDERED, static_cast<char>(channel),
                                       client.Address(), false));
        }
    }
    const size_t total = channels.size() * kCount;
    ASSERT_TRUE(server.WaitForId(140, total));
    ASSERT_TRUE(client.WaitForId(141, total));
    ExpectStreams(server.Received(), 140, channels, kCount);
    ExpectStreams(client.Received(), 141, channels, kCount);
    EXPECT_EQ(0u, Endpoint::CountOf(server.Received(), ID_CONNECTION_LOST));
    EXPECT_EQ(0u, Endpoint::CountOf(client.Received(), ID_CONNECTION_LOST));

    // The link did what it was asked to, in both directions.
    const LinkStats stats = Korvix::Test::LinkStatsSince(before);
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_GT(stats.duplicated, 0u);
    EXPECT_GT(stats.reordered, 0u);
    EXPECT_EQ(0u, stats.overflowed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyLinkTest, ::testing::ValuesIn(Korvix::Test::LossySeeds({1, 2, 3})));

TEST(LossyLink, AHeldDatagramArrivesWhenNothingElseMoves)
{
    // Neither peer has a connection, so only the link's own due time wakes them: the ping
    // waits 30 ms in the remote, and its pong 30 ms more in the sender.
    RakNet::LinkConditions conditions;
    conditions.seed = 1;
    conditions.delayMs = 30;
    Korvix::Test::ScopedLossyLink link(conditions);
    Endpoint server(0);
    Endpoint client(0);
    const char response[] = "held";
    server->SetOfflinePingResponse(response, sizeof(response));
    for (int ping = 1; ping <= 3; ++ping)
    {
        const Clock::time_point sent = Clock::now();
        ASSERT_TRUE(client->Ping("127.0.0.1", server.Port(), false));
        ASSERT_TRUE(client.WaitForId(ID_UNCONNECTED_PONG, static_cast<size_t>(ping)));
        EXPECT_GE(Clock::now() - sent, milliseconds(60));
    }
}

} // namespace
