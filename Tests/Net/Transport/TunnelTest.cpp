// ctest: labels=net,tsan
#include <gtest/gtest.h>

#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/TunnelBridge.h"
#include "Private/Transport/TunnelConnection.h"
#include "Public/User.h"
#include "Public/XSocketManager.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::MakeRawMessage;
using Korvix::Test::PumpUntil;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::TokenHandshakeLogic;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Three endpoints, each with its own socket manager, as in a paired session:
//   secondary --paired connection--> primary (bridge) --session connection--> far side
// The secondary's session connection is a tunnel over its paired connection; the far side
// (the session server) has a tunnel over its connection to the primary that stands for
// the secondary.
struct ThreeEndpoints : public ::testing::Test
{
    ThreeEndpoints()
        : secondaryManager(XSocketManager::Create()),
          primaryManager(XSocketManager::Create()),
          farManager(XSocketManager::Create()),
          secondaryPaired(new TokenHandshakeLogic(3, 3)),
          primaryPaired(new TokenHandshakeLogic(3, 3)),
          primarySession(new TokenHandshakeLogic(4, 4)),
          farSession(new TokenHandshakeLogic(4, 4))
    {
    }

    void SetUp() override
    {
        pairedPort = Korvix::Test::FindFreeUdpPort();
        const unsigned short sessionPort = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(pairedPort, 0);
        ASSERT_NE(sessionPort, 0);

        farSession.Listen(farManager, sessionPort);
        primaryPaired.Listen(primaryManager, pairedPort);
        primarySession.Open(primaryManager, sessionPort);
        secondaryPaired.Open(secondaryManager, pairedPort);
        ASSERT_TRUE(Pump([&] {
            return farSession.Succeeded() && primarySession.Succeeded() && primaryPaired.Succeeded() &&
                   secondaryPaired.Succeeded();
        }));

        secondaryTunnel = new TunnelConnection(secondaryPaired.Connection());
        farTunnel = new TunnelConnection(farSession.Connection());
        secondaryTunnel->AddListener(151, &atSecondary);
        farTunnel->AddListener(151, &atFar);
        farTunnel->AddListener(MessageID::Broadcast, &atFar);
        farTunnel->AddListener(MessageID::SendTo, &atFar);
        farTunnel->AddListenerAsync(151, &atFarAsync);

        bridge = new TunnelBridge(primarySession.Connection(), primaryPaired.Connection());
        ASSERT_TRUE(Pump([&] { return secondaryTunnel->IsConnected() && farTunnel->IsConnected(); }));
        EXPECT_EQ(atSecondary.m_connected, 1);
        EXPECT_EQ(atFar.m_connected, 3) << "one OnConnected per registration";
    }

    void TearDown() override
    {
        bridge = nullptr;
        farTunnel->RemoveListenerAsync(151, &atFarAsync);
        secondaryTunnel = nullptr;
        farTunnel = nullptr;
        secondaryPaired.Close();
        primaryPaired.Close();
        primarySession.Close();
        farSession.Close();
    }

    template <typename Predicate>
    bool Pump(Predicate done)
    {
        return PumpUntil({secondaryManager.get(), primaryManager.get(), farManager.get()}, done);
    }

    Korvix::Test::ScopedTestLogger log;
    unsigned short pairedPort = 0;
    ref_ptr<XSocketManager> secondaryManager;
    ref_ptr<XSocketManager> primaryManager;
    ref_ptr<XSocketManager> farManager;
    ConnectionEnd secondaryPaired;
    ConnectionEnd primaryPaired;
    ConnectionEnd primarySession;
    ConnectionEnd farSession;
    ref_ptr<TunnelConnection> secondaryTunnel;
    ref_ptr<TunnelConnection> farTunnel;
    ref_ptr<TunnelBridge> bridge;
    RecordingConnectionListener atSecondary;
    RecordingConnectionListener atFar;
    RecordingConnectionListener atFarAsync;
};

typedef ThreeEndpoints TunnelTest;

TEST_F(TunnelTest, MessagesAndEnvelopesCrossTheBridgeBothWays)
{
    secondaryTunnel->Send(MakeRawMessage(secondaryTunnel, 151, {1, 2}), MessagePriority::Medium,
                          MessageReliability::ReliableOrdered, MessageChannel::Rooms);
    secondaryTunnel->Broadcast(MakeRawMessage(secondaryTunnel, 160, {3}));
    secondaryTunnel->SendTo(new Korvix::Test::StubUser(9, "someone"), ClientRole::Primary, MakeRawMessage(secondaryTunnel, 161, {4}));
    farTunnel->Send(MakeRawMessage(farTunnel, 151, {5, 6}));

    ASSERT_TRUE(Pump([&] { return atFar.MessageCount() == 3 && atSecondary.MessageCount() == 1; }));
    EXPECT_EQ(atSecondary.Bodies(), (std::vector<Bytes>{{5, 6}}));
    EXPECT_EQ(atFarAsync.Bodies(), (std::vector<Bytes>{{1, 2}}));

    // The far side sees the envelopes as the session server does: on their own identifiers.
    std::vector<Bytes> bodies = atFar.Bodies();
    std::vector<unsigned char> ids = atFar.Identifiers();
    ASSERT_EQ(ids.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i)
    {
        if (ids[i] == 151)
        {
            EXPECT_EQ(bodies[i], (Bytes{1, 2}));
            continue;
        }
        Bytes whole(1, ids[i]);
        whole.insert(whole.end(), bodies[i].begin(), bodies[i].end());
        EnvelopeView view;
        ASSERT_EQ(ReadEnvelope(whole.data(), static_cast<unsigned int>(whole.size()), view), EnvelopeStatus::Valid);
        if (ids[i] == MessageID::Broadcast)
        {
            EXPECT_EQ(Bytes(view.m_inner, view.m_inner + view.m_innerSize), (Bytes{160, 3}));
        }
        else
        {
            EXPECT_EQ(view.m_targetUserID, 9);
            EXPECT_EQ(view.m_targetRole, 0);
            EXPECT_EQ(Bytes(view.m_inner, view.m_inner + view.m_innerSize), (Bytes{161, 4}));
        }
    }
}

TEST_F(TunnelTest, ShortFramesAndBadSendParametersAreDropped)
{
    const Bytes badFrames[] = {
        {2, 3},              // cut in the header
        {2, 3, 0},           // header without inner message
        {4, 3, 0, 151, 1},   // priority out of range
        {2, 5, 0, 151, 1},   // reliability out of range
        {2, 3, 32, 151, 1},  // channel out of range
        {255, 255, 255, 151} // all of them
    };
    const char kDropped[] = "Dropped a malformed tunnel data frame";

    // Sent raw on the secondary's paired connection: the primary's bridge refuses them.
    for (const Bytes& frame : badFrames)
    {
        secondaryPaired.Connection()->Send(MakeRawMessage(secondaryPaired.Connection(), MessageID::TunnelData, frame));
    }
    // Sent raw by the primary straight to the secondary: its tunnel connection refuses them.
    for (const Bytes& frame : badFrames)
    {
        primaryPaired.Connection()->Send(MakeRawMessage(primaryPaired.Connection(), MessageID::TunnelData, frame));
    }
    primaryPaired.Connection()->Send(MakeRawMessage(primaryPaired.Connection(), MessageID::TunnelControl, {}));

    // A good frame behind them on the same ordered channel marks the end.
    secondaryPaired.Connection()->Send(
        MakeRawMessage(secondaryPaired.Connection(), MessageID::TunnelData, {2, 3, 0, 151, 42}));
    primaryPaired.Connection()->Send(
        MakeRawMessage(primaryPaired.Connection(), MessageID::TunnelData, {2, 3, 0, 151, 43}));

    ASSERT_TRUE(Pump([&] { return atFar.MessageCount() == 1 && atSecondary.MessageCount() == 1; }));
    EXPECT_EQ(atFar.Bodies(), (std::vector<Bytes>{{42}}));
    EXPECT_EQ(atSecondary.Bodies(), (std::vector<Bytes>{{43}}));
    EXPECT_EQ(log.Writer().Count(kDropped), 2 * (sizeof(badFrames) / sizeof(badFrames[0])));
    EXPECT_EQ(log.Writer().Count("Dropped a tunnel control message without its type"), 1u);
    EXPECT_TRUE(secondaryTunnel->IsConnected());
}

TEST_F(TunnelTest, EachEndHearsWhenTheOtherGoes)
{
    // The paired connection drops: the secondary loses its carrier, the far side is told.
    secondaryPaired.Connection()->Disconnect();
    EXPECT_EQ(atSecondary.m_disconnected, 1);
    EXPECT_FALSE(secondaryTunnel->IsConnected());
    ASSERT_TRUE(Pump([&] { return atFar.m_disconnected == 3; }));
    EXPECT_FALSE(farTunnel->IsConnected());

    // Frames from the far side meanwhile are reported by the bridge and dropped.
    log.Writer().Clear();
    farSession.Connection()->Send(MakeRawMessage(farSession.Connection(), MessageID::TunnelData, {2, 3, 0, 151}));
    ASSERT_TRUE(Pump([&] { return log.Writer().Contains("the receipient is not connected"); }));

    // The secondary pairs again: both ends are told that the other is back.
    secondaryPaired.Open(secondaryManager, pairedPort);
    ASSERT_TRUE(Pump([&] { return secondaryTunnel->IsConnected() && farTunnel->IsConnected(); }));
    EXPECT_EQ(atSecondary.m_connected, 2);
    EXPECT_EQ(atFar.m_connected, 6);

    // The bridge goes while both sides are up (the primary leaves the session): both ends
    // hear that the other is gone.
    bridge = nullptr;
    ASSERT_TRUE(Pump([&] { return !secondaryTunnel->IsConnected() && !farTunnel->IsConnected(); }));
    EXPECT_EQ(atSecondary.m_disconnected, 2);
    EXPECT_EQ(atFar.m_disconnected, 6);
}

} // namespace
