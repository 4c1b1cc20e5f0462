// ctest: labels=slow,tsan lock=fixed-ports
//
// A primary and a secondary sharing manager in two processes, paired directly over
// loopback on the pairing port, as an application pairs them: through each sharing
// manager's pairing manager. The primary is this program run again as a child that
// takes commands on its standard input (Support/SharingClientChild.h); the secondary
// lives in this process, where the test can look at it directly.
//
// Without a server: the secondary takes over the primary's user, and presence keeps the
// two in step both ways. With the real GatherwellServer and a third client of the
// session (a primary sharing manager in this process): the secondary's trees reach the
// session through the primary and the session's reach it; its rooms, anchors, voice and
// broadcasts travel through the tunnel; the primary's broadcast reaches it; the next
// secondary can pair as soon as the last one has left; and when the primary goes,
// however it goes, the secondary is left without a user.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Private/Voice/AudioConnectionClient.h"
#include "Public/IntElement.h"
#include "Public/MessageTypes.h"
#include "Public/PairMaker.h"
#include "Support/LoopbackConnectionKit.h"
#include "Harness/ServerTestDriver.h"
#include "Support/SharingClientAgent.h"
#include "Support/SharingClientChild.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::ServerProcess;
using Korvix::Test::SharingClientAgent;
using Korvix::Test::SharingClientChild;

namespace
{

typedef std::vector<std::string> Events;

const char kChildVariable[] = "GW_PAIRED_PRIMARY_CHILD";
const char kChildTest[] = "PairedSharingManagersChild.DISABLED_Primary";
const std::chrono::milliseconds kWait(20000);
// A killed primary is noticed only when its connections time out.
const std::chrono::milliseconds kLossWait(60000);

const unsigned char kFromPrimary = 200;
const unsigned char kFromSecondary = 201;
const unsigned char kAddressed = 202;
// The messages that the secondary's tunnel and the watcher's session connection record.
const unsigned char kHeard[] = {kFromPrimary, kFromSecondary, kAddressed,
                                static_cast<unsigned char>(MessageID::AudioSamples)};

ref_ptr<ClientConfig> PrimaryConfig()
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress("127.0.0.1");
    config->SetServerPort(20602);
    // One profiler per machine role and port; no client needs one here.
    config->SetProfilerEnabled(false);
    return config;
}

ref_ptr<ClientConfig> SecondaryConfig()
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Secondary));
    config->SetProfilerEnabled(false);
    // The client's own voice path listens on the tunnel too.
    config->SetIsAudioEndpoint(true);
    return config;
}

std::string UserText(const ref_ptr<User>& user)
{
    return std::to_string(user->GetID()) + ":" + user->GetName()->GetString() + ":" +
           (user->GetMuteState() ? "1" : "0");
}

// The primary: commands from standard input, events to standard output. Disabled so that
// it is not listed as a test of its own.
TEST(PairedSharingManagersChild, DISABLED_Primary)
{
    if (std::getenv(kChildVariable) == nullptr)
    {
        GTEST_SKIP() << "runs only as the primary of PairedSharingManagersTest";
    }
    Korvix::Test::RunSharingClientChild(PrimaryConfig());
}

// The primary in its process and the secondary here, not yet paired.
class PairedSharingManagersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_primary.reset(new SharingClientChild(kChildTest, {std::string(kChildVariable) + "=1"}));
        ASSERT_TRUE(m_primary->IsStarted());
        m_secondary.reset(new SharingClientAgent(SecondaryConfig()));
    }

    void TearDown() override
    {
        if (m_primary && !m_primaryGone)
        {
            EXPECT_EQ(m_primary->Quit(), "");
            EXPECT_TRUE(m_primary->Has("timeouts:0"));
        }
        m_secondary.reset();
        m_watcher.reset();
        if (HasFailure() && m_primary)
        {
            std::cout << "---- primary output ----\n" << m_primary->Output() << "------------------------\n";
        }
    }

    // Advances the clients of this process until `done`, which may look at the primary's
    // events.
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            m_secondary->Update();
            if (m_watcher)
            {
                m_watcher->Update();
            }
            if (done())
            {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                return false;
            }
            m_secondary->Manager()->WaitUntilUpdateDue(5);
        }
    }

    // The primary's user as it reports it: "<ID>:<name>:<0|1 muted>".
    std::string ReportPrimaryUser()
    {
        const size_t before = m_primary->EventsWithPrefix("user:").size();
        m_primary->Send("report-user");
        if (!Until([&] { return m_primary->EventsWithPrefix("user:").size() > before; }))
        {
            return "no report";
        }
        return m_primary->EventsWithPrefix("user:").back().substr(5);
    }

    // Directly, on the pairing port: the primary listens, the secondary connects, and
    // both hear that it worked.
    void Pair()
    {
        m_primary->Send("pair-receive");
        ASSERT_TRUE(Until([&] { return m_primary->Has("pairing:listening"); })) << m_primary->Output();
        ASSERT_TRUE(m_secondary->Execute("pair-connect localhost " + std::to_string(kPairingPort)));
        ASSERT_TRUE(
            Until([&] { return m_secondary->HasEvent("pairing:succeeded") && m_primary->Has("pairing:succeeded"); }));
        EXPECT_EQ(m_secondary->EventsWithPrefix("pairing:"), Events{"pairing:succeeded"});
        EXPECT_EQ(m_primary->EventsWithPrefix("pairing:"), (Events{"pairing:listening", "pairing:succeeded"}));
        EXPECT_TRUE(m_primary->Has("paired:connected"));
        EXPECT_TRUE(m_secondary->HasEvent("paired:connected"));
        EXPECT_TRUE(m_secondary->Manager()->GetPairingManager()->IsConnected());
    }

    Korvix::Test::ScopedTestLogger m_log;
    std::unique_ptr<SharingClientChild> m_primary;
    // Set once the primary has ended within the test.
    bool m_primaryGone = false;
    std::unique_ptr<SharingClientAgent> m_secondary;
    // The third client of the session, in the tests with a server.
    std::unique_ptr<SharingClientAgent> m_watcher;
};

TEST_F(PairedSharingManagersTest, TheSecondaryTakesOverThePrimarysUserAndPresenceStaysInStepBothWays)
{
    m_primary->Send("rename Ada");
    m_primary->Send("mute 1");
    const std::string primaryUser = ReportPrimaryUser();
    ASSERT_EQ(primaryUser.substr(primaryUser.find(':')), ":Ada:1");
    const std::string primaryID = primaryUser.substr(0, primaryUser.find(':'));

    const ref_ptr<User> user = m_secondary->Manager()->GetLocalUser();
    EXPECT_EQ(user->GetID(), User::kInvalidUserID) << "no user before pairing";

    Pair();
    EXPECT_EQ(UserText(user), primaryID + ":Ada:1");
    EXPECT_EQ(m_secondary->Manager()->GetUserPresenceManager()->GetName()->GetString(), "Ada");
    EXPECT_TRUE(m_secondary->Manager()->GetUserPresenceManager()->GetMuteState());

    // Each change, made on either side, ends as the same user on both: the primary tells
    // its listeners (and so its session) of it, and the secondary's user carries it.
    struct Step
    {
        bool onSecondary;
        std::string command;
        std::string user;
    };
    const Step steps[] = {
        {true, "rename Bea", primaryID + ":Bea:1"},
        {true, "mute 0", primaryID + ":Bea:0"},
        {false, "rename Cy", primaryID + ":Cy:0"},
        {false, "mute 1", primaryID + ":Cy:1"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::string(step.onSecondary ? "secondary: " : "primary: ") + step.command);
        if (step.onSecondary)
        {
            ASSERT_TRUE(m_secondary->Execute(step.command));
        }
        else
        {
            m_primary->Send(step.command);
        }
        EXPECT_TRUE(Until([&] {
            return m_primary->Has("presence:" + step.user) && m_secondary->HasEvent("presence:" + step.user) &&
                   UserText(user) == step.user;
        })) << UserText(user);
        EXPECT_EQ(ReportPrimaryUser(), step.user);
    }
    EXPECT_EQ(m_log.Writer().Count("", static_cast<int>(LogSeverity::Error)), 0u);
}

// The session's clients: the server, the watcher joined to "Default" with a value already
// in the tree, and the primary joined to it after the watcher; the secondary pairs with
// the primary once the primary is in the session.
class SecondaryInSessionTest : public PairedSharingManagersTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(GW_SERVER_PROGRAM)) << m_server.Output();
        PairedSharingManagersTest::SetUp();
        m_watcher.reset(new SharingClientAgent(PrimaryConfig()));

        ASSERT_TRUE(Until([&] { return m_watcher->HasEvent("added:Default") && m_primary->Has("added:Default"); }));
        ASSERT_TRUE(m_watcher->Execute("join Default"));
        ASSERT_TRUE(Until([&] { return m_watcher->HasEvent("Default:joinSucceeded"); }));
        ASSERT_TRUE(m_watcher->Execute("set-int welcome 1"));

        const std::string primaryUser = ReportPrimaryUser();
        m_primaryID = std::stoi(primaryUser);
        m_watcherID = m_watcher->LocalUserID();
        m_primary->Send("join Default");
        ASSERT_TRUE(Until([&] {
            return m_primary->Has("Default:joinSucceeded") &&
                   m_watcher->HasEvent("userJoined:Default:" + std::to_string(m_primaryID));
        }));

        Pair();
        ASSERT_EQ(m_secondary->LocalUserID(), m_primaryID);
        // The tunnel reaches the session once the primary's bridge says so.
        m_tunnel = m_secondary->Manager()->GetServerConnection();
        ASSERT_TRUE(Until([&] { return m_tunnel->IsConnected(); }));
        for (unsigned char id : kHeard)
        {
            m_tunnel->AddListener(id, &m_atSecondary);
            m_watcher->Manager()->GetServerConnection()->AddListener(id, &m_atWatcher);
        }
    }

    void TearDown() override
    {
        ForgetTunnel();
        if (m_watcher)
        {
            for (unsigned char id : kHeard)
            {
                m_watcher->Manager()->GetServerConnection()->RemoveListener(id, &m_atWatcher);
            }
        }
        PairedSharingManagersTest::TearDown();
        EXPECT_EQ(m_server.QuitAndCheck(), "");
        if (HasFailure())
        {
            std::cout << "---- server output ----\n" << m_server.Output() << "-----------------------\n";
        }
    }

    // Takes the secondary's recorder off its tunnel and lets go of the tunnel.
    void ForgetTunnel()
    {
        if (m_tunnel)
        {
            for (unsigned char id : kHeard)
            {
                m_tunnel->RemoveListener(id, &m_atSecondary);
            }
            m_tunnel = nullptr;
        }
    }

    // The watcher's and the secondary's trees as their own listeners heard them.
    bool WatcherHas(const std::string& event) const { return m_watcher->HasEvent(event); }
    bool SecondaryHas(const std::string& event) const { return m_secondary->HasEvent(event); }

    static int IntValue(const ref_ptr<ObjectElement>& root, const char* name)
    {
        const ref_ptr<IntElement> element = IntElement::Cast(root->GetElement(new XString(name)));
        return element ? element->GetValue() : -1;
    }

    // The bodies of the messages of `id` that a recording listener received.
    static std::vector<std::vector<unsigned char>> Bodies(const RecordingConnectionListener& listener,
                                                          unsigned char id)
    {
        std::vector<std::vector<unsigned char>> found;
        const std::vector<std::vector<unsigned char>> bodies = listener.Bodies();
        const std::vector<unsigned char> ids = listener.Identifiers();
        for (size_t i = 0; i < ids.size(); ++i)
        {
            if (ids[i] == id)
            {
                found.push_back(bodies[i]);
            }
        }
        return found;
    }

    ServerProcess m_server;
    int m_primaryID = 0;
    int m_watcherID = 0;
    // The secondary's session connection.
    ref_ptr<NetworkConnection> m_tunnel;
    // What reached the secondary through its tunnel, and the watcher through its session.
    RecordingConnectionListener m_atSecondary;
    RecordingConnectionListener m_atWatcher;
};

TEST_F(SecondaryInSessionTest, TheTreesTravelBetweenTheSecondaryAndTheSessionThroughThePrimary)
{
    const ref_ptr<ObjectElement> secondaryRoot = m_secondary->Manager()->GetRootSyncObject();
    const ref_ptr<ObjectElement> watcherRoot = m_watcher->Manager()->GetRootSyncObject();

    // What the session held before the pairing reaches the secondary with the primary's tree.
    ASSERT_TRUE(Until([&] { return IntValue(secondaryRoot, "welcome") == 1; }));

    // The secondary's own values and its changes to another client's values reach the
    // session, and the session's changes reach the secondary, each side hearing of the
    // other's through its listeners.
    struct Step
    {
        bool bySecondary;
        std::string command;
        std::string heard; // the event that the other side records
    };
    const Step steps[] = {
        {true, "set-int fromSecondary 7", "tree:added:fromSecondary"},
        {true, "set-int welcome 2", "tree:int:welcome=2"},
        {false, "set-int fromWatcher 9", "tree:added:fromWatcher"},
        {false, "set-int fromSecondary 8", "tree:int:fromSecondary=8"},
        {true, "set-int fromWatcher 10", "tree:int:fromWatcher=10"},
    };
    for (const Step& step : steps)
    {
        SharingClientAgent& maker = step.bySecondary ? *m_secondary : *m_watcher;
        SharingClientAgent& hearer = step.bySecondary ? *m_watcher : *m_secondary;
        SCOPED_TRACE(std::string(step.bySecondary ? "secondary: " : "watcher: ") + step.command);
        ASSERT_TRUE(maker.Execute(step.command));
        EXPECT_TRUE(Until([&] { return hearer.HasEvent(step.heard); }));
    }
    // The primary, which relays them, holds them too.
    EXPECT_TRUE(Until([&] {
        return m_primary->Has("tree:added:fromSecondary") && m_primary->Has("tree:int:fromWatcher=10");
    }));
    EXPECT_EQ(IntValue(watcherRoot, "welcome"), 2);
    EXPECT_EQ(IntValue(watcherRoot, "fromSecondary"), 8);
    EXPECT_EQ(IntValue(watcherRoot, "fromWatcher"), 10);
    EXPECT_EQ(IntValue(secondaryRoot, "fromSecondary"), 8);
    EXPECT_EQ(IntValue(secondaryRoot, "fromWatcher"), 10);
}

TEST_F(SecondaryInSessionTest, TheSecondarysRoomsAndAnchorsTravelThroughTheTunnel)
{
    const std::string primary = std::to_string(m_primaryID);
    const std::string watcher = std::to_string(m_watcherID);
    const auto hashOf = [](size_t size, unsigned int seed) {
        const std::vector<unsigned char> bytes = Korvix::Test::AgentAnchorBytes(size, seed);
        return std::to_string(Korvix::Test::AgentHash(bytes.data(), bytes.size()));
    };

    // A room that the secondary's room manager makes is a room of the primary's user for
    // the session.
    ASSERT_TRUE(m_secondary->Execute("create-room 7 0"));
    ASSERT_TRUE(Until([&] { return WatcherHas("room:joined:7:" + primary); }));
    ASSERT_TRUE(m_watcher->Execute("join-room 7"));
    ASSERT_TRUE(Until([&] { return SecondaryHas("room:joined:7:" + watcher); }));

    // Anchors both ways; the secondary's requests and the server's answers to them go
    // through the tunnel.
    ASSERT_TRUE(m_secondary->Execute("upload 7 table 300000 5"));
    ASSERT_TRUE(Until([&] { return SecondaryHas("room:uploaded:1:-") && WatcherHas("room:anchorsChanged:7"); }));
    ASSERT_TRUE(m_watcher->Execute("download 7 table"));
    ASSERT_TRUE(Until([&] { return WatcherHas("room:anchorHash:table:" + hashOf(300000, 5)); }));
    ASSERT_TRUE(m_watcher->Execute("upload 7 chair 5000 6"));
    ASSERT_TRUE(Until([&] { return WatcherHas("room:uploaded:1:-") && SecondaryHas("room:anchorsChanged:7"); }));
    ASSERT_TRUE(m_secondary->Execute("download 7 chair"));
    ASSERT_TRUE(Until([&] { return SecondaryHas("room:anchorHash:chair:" + hashOf(5000, 6)); }));

    // The secondary leaves; the room stays open for the watcher.
    ASSERT_TRUE(m_secondary->Execute("leave-room"));
    ASSERT_TRUE(Until([&] { return WatcherHas("room:left:7:" + primary); }));
    EXPECT_EQ(m_secondary->EventsWithPrefix("room:"),
              (Events{"room:added:7", "room:joined:7:" + primary, "room:joined:7:" + watcher, "room:uploaded:1:-",
                      "room:anchorsChanged:7", "room:downloaded:1:chair:5000:-",
                      "room:anchorHash:chair:" + hashOf(5000, 6), "room:left:7:" + primary}));
    EXPECT_FALSE(WatcherHas("room:closed:7"));
}

TEST_F(SecondaryInSessionTest, BroadcastsAddressedMessagesAndVoiceTravelThroughTheTunnel)
{
    // The primary's broadcasts reach the session's other client and the primary's own
    // secondary, each once and in order: the second one marks the end of what the first
    // brought.
    m_primary->Send("broadcast 200 1234");
    m_primary->Send("broadcast 200 1");
    const std::vector<std::vector<unsigned char>> fromPrimary = {{0, 0, 0x04, 0xD2}, {0, 0, 0, 1}};
    ASSERT_TRUE(Until([&] {
        return Bodies(m_atSecondary, kFromPrimary).size() >= 2 && Bodies(m_atWatcher, kFromPrimary).size() >= 2;
    }));
    EXPECT_EQ(Bodies(m_atSecondary, kFromPrimary), fromPrimary);
    EXPECT_EQ(Bodies(m_atWatcher, kFromPrimary), fromPrimary);

    // The secondary's broadcast leaves through the tunnel.
    const ref_ptr<NetworkOutMessage> message = m_tunnel->CreateMessage(kFromSecondary);
    message->Write(static_cast<int>(5678));
    m_tunnel->Broadcast(message);
    ASSERT_TRUE(Until([&] { return !Bodies(m_atWatcher, kFromSecondary).empty(); }));
    EXPECT_EQ(Bodies(m_atWatcher, kFromSecondary)[0], (std::vector<unsigned char>{0, 0, 0x16, 0x2E}));

    // Addressed messages: to the primary's user on its secondary device, and from the
    // secondary to the watcher.
    const ref_ptr<NetworkConnection> watcherConnection = m_watcher->Manager()->GetServerConnection();
    const ref_ptr<NetworkOutMessage> toSecondary = watcherConnection->CreateMessage(kAddressed);
    toSecondary->Write(static_cast<int>(77));
    watcherConnection->SendTo(m_secondary->Manager()->GetLocalUser(), ClientRole::Secondary, toSecondary);
    const ref_ptr<NetworkOutMessage> toWatcher = m_tunnel->CreateMessage(kAddressed);
    toWatcher->Write(static_cast<int>(78));
    m_tunnel->SendTo(m_watcher->Manager()->GetLocalUser(), ClientRole::Primary, toWatcher);
    ASSERT_TRUE(
        Until([&] { return !Bodies(m_atSecondary, kAddressed).empty() && !Bodies(m_atWatcher, kAddressed).empty(); }));
    EXPECT_EQ(Bodies(m_atSecondary, kAddressed), (std::vector<std::vector<unsigned char>>{{0, 0, 0, 77}}));
    EXPECT_EQ(Bodies(m_atWatcher, kAddressed), (std::vector<std::vector<unsigned char>>{{0, 0, 0, 78}}));

    // Voice, which only the server's mixer sends to clients: the secondary talks through
    // its tunnel and hears the watcher through it. The mixer runs as packets arrive, so
    // both keep talking while they wait.
    const auto talk = [](const ref_ptr<NetworkConnection>& connection, float value) {
        ref_ptr<NetworkOutMessage> voice = connection->CreateMessage(MessageID::AudioSamples);
        ref_ptr<AudioPacket> tone = VoiceTest::MakeTone(value);
        AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(tone, voice);
        connection->Send(voice, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                         MessageChannel::Audio, true);
    };
    const auto heard = [&](const RecordingConnectionListener& listener, float value) {
        const std::vector<std::vector<unsigned char>> bodies = Bodies(listener, MessageID::AudioSamples);
        return std::count_if(bodies.begin(), bodies.end(), [&](const std::vector<unsigned char>& body) {
            return VoiceTest::HeardValue(body) == value;
        });
    };
    int rounds = 0;
    ASSERT_TRUE(Until([&] {
        if (rounds < 500)
        {
            talk(m_tunnel, 0.25f);
            talk(m_watcher->Manager()->GetServerConnection(), 0.5f);
            ++rounds;
        }
        return heard(m_atWatcher, 0.25f) >= 10 && heard(m_atSecondary, 0.5f) >= 10;
    }));
}

TEST_F(SecondaryInSessionTest, TheSecondarysPresenceReachesTheSessionThroughThePrimary)
{
    const std::string inSession = "userChanged:Default:" + std::to_string(m_primaryID) + ":";
    const ref_ptr<User> user = m_secondary->Manager()->GetLocalUser();

    ASSERT_TRUE(m_secondary->Execute("rename Bea"));
    ASSERT_TRUE(Until([&] { return WatcherHas(inSession + "Bea:0"); }));
    ASSERT_TRUE(m_secondary->Execute("mute 1"));
    ASSERT_TRUE(Until([&] { return WatcherHas(inSession + "Bea:1"); }));
    m_primary->Send("rename Cy");
    ASSERT_TRUE(Until(
        [&] { return WatcherHas(inSession + "Cy:1") && UserText(user) == std::to_string(m_primaryID) + ":Cy:1"; }));
    EXPECT_EQ(m_secondary->LocalUserID(), m_primaryID);
}

TEST_F(SecondaryInSessionTest, TheNextSecondaryPairsAsSoonAsTheLastOneHasLeft)
{
    // The primary listens again in the frame in which its secondary goes; the port must
    // be its own again by then.
    m_primary->Send("receive-on-loss");
    ReportPrimaryUser();

    // The first secondary leaves a room of the user behind; its primary and the session
    // keep it, since the primary and its secondary are one user.
    ASSERT_TRUE(m_secondary->Execute("create-room 7 0"));
    ASSERT_TRUE(m_secondary->Execute("set-int fromFirst 1"));
    ASSERT_TRUE(Until([&] {
        return WatcherHas("room:joined:7:" + std::to_string(m_primaryID)) && WatcherHas("tree:added:fromFirst");
    }));
    ForgetTunnel();
    m_secondary.reset();
    m_secondary.reset(new SharingClientAgent(SecondaryConfig()));
    ASSERT_TRUE(Until([&] {
        return m_primary->Has("paired:disconnected") && m_primary->EventsWithPrefix("pairing:listening").size() == 2;
    })) << m_primary->Output();

    ASSERT_TRUE(m_secondary->Execute("pair-connect localhost"));
    ASSERT_TRUE(Until([&] { return m_secondary->HasEvent("pairing:succeeded"); })) << m_primary->Output();
    EXPECT_EQ(m_secondary->LocalUserID(), m_primaryID);
    ASSERT_TRUE(Until([&] { return SecondaryHas("room:added:7") && SecondaryHas("tree:added:fromFirst"); }));

    // The new secondary works in the session.
    m_tunnel = m_secondary->Manager()->GetServerConnection();
    ASSERT_TRUE(Until([&] { return m_tunnel->IsConnected(); }));
    for (unsigned char id : kHeard)
    {
        m_tunnel->AddListener(id, &m_atSecondary);
    }
    ASSERT_TRUE(m_secondary->Execute("set-int fromSecond 2"));
    m_primary->Send("broadcast 200 3");
    ASSERT_TRUE(
        Until([&] { return WatcherHas("tree:added:fromSecond") && !Bodies(m_atSecondary, kFromPrimary).empty(); }));
    EXPECT_FALSE(WatcherHas("room:closed:7"));
    EXPECT_EQ(m_primary->Output().find("Failed to create incoming connection"), std::string::npos);
}

enum class Departure
{
    ReleasesItsSharingManager, // and then its process ends
    IsKilled,                  // its connections time out
};

const char* DepartureName(Departure departure)
{
    return departure == Departure::ReleasesItsSharingManager ? "ReleasesItsSharingManager" : "IsKilled";
}

void PrintTo(Departure departure, std::ostream* os)
{
    *os << DepartureName(departure);
}

class PrimaryDepartureTest : public SecondaryInSessionTest, public ::testing::WithParamInterface<Departure>
{
};

TEST_P(PrimaryDepartureTest, TheSecondaryHasNoUserOnceItsPrimaryIsGone)
{
    const ref_ptr<User> user = m_secondary->Manager()->GetLocalUser();
    ASSERT_EQ(user->GetID(), m_primaryID);
    ASSERT_NE(user->GetName()->GetString(), "");

    m_primaryGone = true;
    if (GetParam() == Departure::ReleasesItsSharingManager)
    {
        EXPECT_EQ(m_primary->Quit(), "");
        EXPECT_TRUE(m_primary->Has("down"));
    }
    else
    {
        m_primary->Process().Kill();
    }

    ASSERT_TRUE(Until([&] { return user->GetID() == User::kInvalidUserID; }, kLossWait));
    EXPECT_EQ(user->GetName()->GetString(), "");
    EXPECT_EQ(m_secondary->Manager()->GetLocalUser(), user);
    EXPECT_EQ(m_secondary->Manager()->GetUserPresenceManager()->GetName()->GetString(), "");
    EXPECT_FALSE(m_secondary->Manager()->GetPairingManager()->IsConnected());
    EXPECT_FALSE(m_tunnel->IsConnected());
    // The session has lost the primary's user too.
    EXPECT_TRUE(Until([&] { return WatcherHas("userLeft:Default:" + std::to_string(m_primaryID)); }, kLossWait));
}

INSTANTIATE_TEST_SUITE_P(Primary, PrimaryDepartureTest,
                         ::testing::Values(Departure::ReleasesItsSharingManager, Departure::IsKilled),
                         [](const ::testing::TestParamInfo<Departure>& info) {
                             return std::string(DepartureName(info.param));
                         });

} // namespace
