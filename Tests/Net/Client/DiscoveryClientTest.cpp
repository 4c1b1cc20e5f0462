// ctest: labels=net lock=fixed-ports
//
// The discovery client over loopback. A scripted answering peer checks what the client
// takes from answers (length, name field, role), that answers count only while a ping's
// window is open, and that the list stays bounded. The real session server is found,
// lost when it stops answering, and found anew when it comes back. The client pings
// loopback instead of the broadcast address: a test machine need not have a broadcast
// route.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Client/Core/DiscoveryClientImpl.h"
#include "Private/Transport/ReliableUdp/BitStream.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"
#include "Private/Utils/Platform.h"
#include "Support/PumpUntil.h"
#include "Harness/ServerTestDriver.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

const std::chrono::milliseconds kWait(10000);

// Records discoveries and losses as "found:<name>" and "lost:<name>", with the objects.
class DiscoveryRecorder : public DiscoveryClientListener
{
public:
    explicit DiscoveryRecorder(std::vector<std::string>& log, const std::string& tag = "") : m_log(log), m_tag(tag) {}

    void OnRemoteSystemDiscovered(const ref_ptr<DiscoveredSystem>& system) override
    {
        m_found.push_back(system);
        m_log.push_back(m_tag + "found:" + system->GetName());
    }
    void OnRemoteSystemLost(const ref_ptr<DiscoveredSystem>& system) override
    {
        m_lost.push_back(system);
        m_log.push_back(m_tag + "lost:" + system->GetName());
    }

    std::vector<ref_ptr<DiscoveredSystem>> m_found;
    std::vector<ref_ptr<DiscoveredSystem>> m_lost;

private:
    std::vector<std::string>& m_log;
    std::string m_tag;
};

// A peer that answers discovery pings with whatever description it is given, and only
// while it is pumped (answers leave in its update cycle).
class ScriptedAnswerer
{
public:
    ScriptedAnswerer() : m_peer(RakNet::RakPeerInterface::GetInstance())
    {
        m_port = Korvix::Test::FindFreeUdpPort();
        RakNet::SocketDescriptor descriptor(m_port, nullptr);
        m_started = m_peer->Startup(1, &descriptor, 1, RakNet::RakNetSmartPtr<RakNet::SignaledEvent>()) ==
                    RakNet::RAKNET_STARTED;
    }
    ~ScriptedAnswerer() { RakNet::RakPeerInterface::DestroyInstance(m_peer); }

    bool IsStarted() const { return m_started; }
    unsigned short GetPort() const { return m_port; }

    void Answer(const std::vector<unsigned char>& description)
    {
        m_peer->SetOfflinePingResponse(reinterpret_cast<const char*>(description.data()),
                                       static_cast<unsigned int>(description.size()));
    }

    // A well-formed description: the name in a zero-filled 128-byte field, then the role.
    static std::vector<unsigned char> Description(const std::string& name, unsigned char role)
    {
        std::vector<unsigned char> description(129, 0);
        std::memcpy(description.data(), name.data(), std::min<size_t>(name.size(), 128));
        description[128] = role;
        return description;
    }

    void Pump()
    {
        m_peer->RunUpdateCycle(m_scratch);
        for (RakNet::Packet* packet = m_peer->Receive(); packet != nullptr; packet = m_peer->Receive())
        {
            m_peer->DeallocatePacket(packet);
        }
    }

private:
    RakNet::RakPeerInterface* m_peer;
    RakNet::BitStream m_scratch;
    unsigned short m_port = 0;
    bool m_started = false;
};

// Updates the client (and the answerer, when given) until `done` or the deadline.
template <typename Predicate>
bool Pump(DiscoveryClient& client, ScriptedAnswerer* answerer, Predicate done,
          std::chrono::milliseconds timeout = kWait)
{
    struct Frame : public IUpdateable
    {
        Frame(DiscoveryClient& client, ScriptedAnswerer* answerer) : m_client(client), m_answerer(answerer) {}
        void Update() override
        {
            if (m_answerer != nullptr)
            {
                m_answerer->Pump();
            }
            m_client.Update();
        }
        DiscoveryClient& m_client;
        ScriptedAnswerer* m_answerer;
    } frame(client, answerer);
    return Korvix::Test::PumpUntil({&frame}, done, timeout);
}

TEST(DiscoveryClientTest, AnswersAreReadByTheirLayoutAndOnlyWhileAPingsWindowIsOpen)
{
    Korvix::Test::ScopedTestLogger log;
    ScriptedAnswerer answerer;
    ASSERT_TRUE(answerer.IsStarted());
    // Counted, as the client is meant to be held: its Update holds a reference of its own.
    const ref_ptr<DiscoveryClientImpl> clientHeld(new DiscoveryClientImpl("127.0.0.1", answerer.GetPort(), Korvix::Test::FindFreeUdpPort()));
    DiscoveryClientImpl& client = *clientHeld;
    ASSERT_TRUE(client.IsStarted());
    std::vector<std::string> events;
    DiscoveryRecorder first(events, "A:");
    DiscoveryRecorder second(events, "B:");
    client.AddListener(&first);
    client.AddListener(&second);

    // An answer of another length (100 bytes of description) is passed over; the next,
    // well-formed one is taken, with the address it came from and its role.
    answerer.Answer(std::vector<unsigned char>(100, 'x'));
    client.Ping();
    ASSERT_TRUE(Pump(client, &answerer, [&] { return client.GetIgnoredAnswerCount() == 1; }));
    EXPECT_TRUE(events.empty());
    answerer.Answer(ScriptedAnswerer::Description("alpha", 7));
    client.Ping();
    ASSERT_TRUE(Pump(client, &answerer, [&] { return !events.empty(); }));
    // The listener registered last hears first.
    EXPECT_EQ(events, (std::vector<std::string>{"B:found:alpha", "A:found:alpha"}));
    ASSERT_EQ(client.GetDiscoveredCount(), 1u);
    EXPECT_EQ(client.GetDiscoveredSystem(0)->GetAddress(), "127.0.0.1");
    EXPECT_EQ(client.GetDiscoveredSystem(0)->GetRole(), 7);
    EXPECT_EQ(client.GetDiscoveredSystem(1), nullptr);

    // A name field without a zero byte is a 128-character name; indices follow the order
    // of the names, not of discovery.
    client.RemoveListener(&second);
    events.clear();
    answerer.Answer(ScriptedAnswerer::Description(std::string(128, 'a'), 0));
    client.Ping();
    ASSERT_TRUE(Pump(client, &answerer, [&] { return !events.empty(); }));
    ASSERT_EQ(client.GetDiscoveredCount(), 2u);
    EXPECT_EQ(client.GetDiscoveredSystem(0)->GetName(), std::string(128, 'a'));
    EXPECT_EQ(client.GetDiscoveredSystem(1)->GetName(), "alpha");

    // A ping that nobody answers in time: past its window both are lost, in name order.
    answerer.Answer(ScriptedAnswerer::Description("late", 0));
    events.clear();
    client.Ping();
    ASSERT_TRUE(Pump(client, nullptr, [&] { return !client.IsAnswerWindowOpen(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"A:lost:" + std::string(128, 'a'), "A:lost:alpha"}));

    // The answer to that ping leaves now, after its window: passed over.
    answerer.Pump();
    ASSERT_TRUE(Pump(client, nullptr, [&] { return client.GetIgnoredAnswerCount() == 2; }));
    answerer.Answer(ScriptedAnswerer::Description("on-time", 0));
    events.clear();
    client.Ping();
    ASSERT_TRUE(Pump(client, &answerer, [&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"A:found:on-time"});
}

// "Found a server, stop searching": the listener drops the application's last reference
// to the client inside its call. The update it is called from ends unharmed (the
// sanitizer build checks), and the client goes after it.
TEST(DiscoveryClientTest, AListenerMayReleaseTheClientInsideItsCall)
{
    struct StopAtTheFirst : public DiscoveryClientListener
    {
        void OnRemoteSystemDiscovered(const ref_ptr<DiscoveredSystem>& system) override
        {
            ++m_found;
            m_client = nullptr;
        }
        ref_ptr<DiscoveryClientImpl> m_client;
        int m_found = 0;
    };

    ScriptedAnswerer answerer;
    ASSERT_TRUE(answerer.IsStarted());
    answerer.Answer(ScriptedAnswerer::Description("alpha", 0));
    StopAtTheFirst listener;
    listener.m_client = new DiscoveryClientImpl("127.0.0.1", answerer.GetPort(), Korvix::Test::FindFreeUdpPort());
    DiscoveryClientImpl* client = listener.m_client.get();
    client->AddListener(&listener);
    client->Ping();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (listener.m_client && std::chrono::steady_clock::now() < deadline)
    {
        answerer.Pump();
        client->Update();
    }
    EXPECT_EQ(listener.m_found, 1);
    EXPECT_FALSE(listener.m_client);
}

TEST(DiscoveryClientTest, AFloodOfAnswersKeepsTheFirst256Systems)
{
    Korvix::Test::ScopedTestLogger log;
    ScriptedAnswerer answerer;
    ASSERT_TRUE(answerer.IsStarted());
    const ref_ptr<DiscoveryClientImpl> clientHeld(new DiscoveryClientImpl("127.0.0.1", answerer.GetPort(), Korvix::Test::FindFreeUdpPort()));
    DiscoveryClientImpl& client = *clientHeld;
    std::vector<std::string> events;
    DiscoveryRecorder recorder(events);
    client.AddListener(&recorder);

    // Pings follow each other within the window, each answered under a new name.
    const unsigned int kAnswers = DiscoveryClientImpl::kMaxSystems + 4;
    for (unsigned int i = 0; i < kAnswers; ++i)
    {
        answerer.Answer(ScriptedAnswerer::Description("system-" + std::to_string(i), 0));
        client.Ping();
        const size_t expected = std::min<size_t>(i + 1, DiscoveryClientImpl::kMaxSystems);
        ASSERT_TRUE(Pump(client, &answerer, [&] {
            return events.size() == expected && (i < DiscoveryClientImpl::kMaxSystems ||
                                                  log.Writer().Count("ignoring systems beyond") > 0);
        })) << "answer " << i;
    }
    EXPECT_EQ(client.GetDiscoveredCount(), DiscoveryClientImpl::kMaxSystems);
    EXPECT_EQ(log.Writer().Count("ignoring systems beyond the first 256", 1), 1u);
}

TEST(DiscoveryClientTest, AClientWhosePortIsTakenSaysSoAndFindsNothing)
{
    Korvix::Test::ScopedTestLogger log;
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    const ref_ptr<DiscoveryClientImpl> firstHeld(new DiscoveryClientImpl("127.0.0.1", 20605, port));
    DiscoveryClientImpl& first = *firstHeld;
    ASSERT_TRUE(first.IsStarted());
    const ref_ptr<DiscoveryClientImpl> secondHeld(new DiscoveryClientImpl("127.0.0.1", 20605, port));
    DiscoveryClientImpl& second = *secondHeld;
    EXPECT_FALSE(second.IsStarted());
    EXPECT_EQ(log.Writer().Count("Failed to initialize DiscoveryClient.  Error code: ", 2), 1u);
    second.Ping();
    second.Update();
    EXPECT_EQ(second.GetDiscoveredCount(), 0u);
}

// The real server answers on its discovery port through its profiler.
TEST(DiscoveryClientTest, TheSessionServerIsFoundLostWhenItStopsAndFoundAgain)
{
    Korvix::Test::ScopedTestLogger log;
    Korvix::Test::ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();

    const ref_ptr<DiscoveryClientImpl> clientHeld(new DiscoveryClientImpl("127.0.0.1", DiscoveryClientImpl::kPingPort, Korvix::Test::FindFreeUdpPort()));
    DiscoveryClientImpl& client = *clientHeld;
    std::vector<std::string> events;
    DiscoveryRecorder recorder(events);
    client.AddListener(&recorder);
    const std::string host = Platform::GetLocalMachineNetworkName();

    client.Ping();
    ASSERT_TRUE(Pump(client, nullptr, [&] { return !events.empty(); }));
    ASSERT_EQ(client.GetDiscoveredCount(), 1u);
    const ref_ptr<DiscoveredSystem> found = client.GetDiscoveredSystem(0);
    EXPECT_EQ(found->GetName(), host);
    EXPECT_EQ(found->GetRole(), SystemRole::Server);
    EXPECT_EQ(found->GetAddress(), "127.0.0.1");

    // Answering again raises nothing.
    for (int round = 0; round < 2; ++round)
    {
        client.Ping();
        ASSERT_TRUE(Pump(client, nullptr, [&] { return !client.IsAnswerWindowOpen(); }));
    }
    EXPECT_EQ(events, std::vector<std::string>{"found:" + host});

    ASSERT_EQ(server.QuitAndCheck(), "");
    client.Ping();
    ASSERT_TRUE(Pump(client, nullptr, [&] { return !client.IsAnswerWindowOpen(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"found:" + host, "lost:" + host}));
    ASSERT_EQ(recorder.m_lost.size(), 1u);
    EXPECT_EQ(recorder.m_lost[0], found);
    EXPECT_EQ(client.GetDiscoveredCount(), 0u);

    Korvix::Test::ServerProcess again;
    ASSERT_TRUE(again.Start(GW_SERVER_PROGRAM)) << again.Output();
    client.Ping();
    ASSERT_TRUE(Pump(client, nullptr, [&] { return recorder.m_found.size() == 2; }));
    EXPECT_NE(recorder.m_found[1], found);
    EXPECT_EQ(again.QuitAndCheck(), "");
}

} // namespace
