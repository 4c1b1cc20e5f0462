// ctest: labels=net,tsan lock=fixed-ports
//
// Two clients in one session of the real server, everything over the simulated lossy
// link (Support/LossyLink.h): this process's peers and the server's condition what they
// receive, 5% lost each way, some repeated and some overtaken, with fixed seeds
// (GW_LOSSY_SEED replays one). The clients change the shared tree at the same time and
// send each other application messages; every change and every message must arrive,
// once and in order, and both trees must end up the same.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Public/IntArrayElement.h"
#include "Public/IntElement.h"
#include "Public/MessageTypes.h"
#include "Public/ObjectElement.h"
#include "Public/User.h"
#include "Support/LossyLink.h"
#include "Support/ServerFixture.h"
#include "Harness/ServerTestDriver.h"
#include "Harness/SyncTreeSnapshot.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::HasChild;
using Korvix::Test::SessionClient;

namespace
{

const std::chrono::milliseconds kWait(20000);
const unsigned char kChatID = 200;
// Rounds are played in batches until the link has dropped, repeated and overtaken at
// least once on this side: how many datagrams a batch takes varies with timing, so one
// batch alone may meet none of one kind.
const int kRoundsPerBatch = 20;
const int kMaxBatches = 10;

class LossySessionTest : public Korvix::Test::ServerFixture, public ::testing::WithParamInterface<uint64_t>
{
protected:
    LossySessionTest()
        : m_before(RakNet::LinkSimulator::ProcessTotals()),
          m_link(Korvix::Test::LossyConditions(GetParam()))
    {
    }

    const RakNet::LinkStats m_before;
    Korvix::Test::ScopedLossyLink m_link;
    Korvix::Test::ScopedTestLogger m_log;
};

// A broadcast envelope (priority, reliable ordered, channel 0) around [kChatID][from][round].
std::vector<unsigned char> Chat(unsigned char from, int round)
{
    return {2, 3, 0, kChatID, from, static_cast<unsigned char>(round)};
}

// Whether `root` holds every client's object of each of the first `rounds` rounds, with its
// round.
bool HoldsEveryRound(const ref_ptr<ObjectElement>& root, const std::vector<std::string>& names, int rounds)
{
    for (const std::string& name : names)
    {
        for (int round = 0; round < rounds; ++round)
        {
            const ref_ptr<ObjectElement> object =
                ObjectElement::Cast(root->GetElement(new XString(name + "-" + std::to_string(round))));
            const ref_ptr<IntElement> value =
                object ? IntElement::Cast(object->GetElement(new XString("round"))) : ref_ptr<IntElement>();
            if (!value || value->GetValue() != round)
            {
                return false;
            }
        }
    }
    return true;
}

// The number dropped in each "Simulated link" line the server logged.
std::vector<unsigned long long> ServerDrops(const std::string& output)
{
    std::vector<unsigned long long> drops;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t at = line.find("datagrams arrived, ");
        unsigned long long dropped = 0;
        if (line.find("Simulated link into port") != std::string::npos && at != std::string::npos &&
            std::sscanf(line.c_str() + at, "datagrams arrived, %llu dropped", &dropped) == 1)
        {
            drops.push_back(dropped);
        }
    }
    return drops;
}

TEST_P(LossySessionTest, TwoClientsLoseNothingAndConverge)
{
    SCOPED_TRACE(Korvix::Test::DescribeLossyLink(Korvix::Test::LossyConditions(GetParam())));
    const Korvix::Test::CreatedSession session = CreateSession("Lossy");
    ASSERT_TRUE(session.m_result);
    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    const std::vector<SessionClient*> clients = {&alice, &bob};
    for (SessionClient* client : clients)
    {
        ASSERT_TRUE(client->ConnectAndJoin(session.m_port, kWait));
        client->ListenFor(kChatID);
    }
    const ref_ptr<ObjectElement> shared =
        alice.AppRoot()->CreateObjectElement(new XString("shared"), new XString("Shared"), nullptr);
    shared->CreateIntElement(new XString("counter"), 0);
    shared->CreateIntArrayElement(new XString("list"));
    ASSERT_TRUE(m_host.PumpUntil([&] { return HasChild(bob.AppRoot(), "shared"); }, kWait));

    // Both change the same elements and add their own, round after round, without
    // waiting for each other, and tell each other of each round.
    int rounds = 0;
    const auto playBatch = [&] {
        for (const int end = rounds + kRoundsPerBatch; rounds < end; ++rounds)
        {
            const int round = rounds;
            for (size_t i = 0; i < clients.size(); ++i)
            {
                SessionClient& client = *clients[i];
                const ref_ptr<ObjectElement> mine =
                    ObjectElement::Cast(client.AppRoot()->GetElement(new XString("shared")));
                IntElement::Cast(mine->GetElement(new XString("counter")))
                    ->SetValue(round * 10 + static_cast<int>(i));
                const ref_ptr<IntArrayElement> list = IntArrayElement::Cast(mine->GetElement(new XString("list")));
                list->InsertValue(round % (list->GetCount() + 1), round);
                const ref_ptr<ObjectElement> own = client.AppRoot()->CreateObjectElement(
                    new XString(client.GetUser()->GetName()->GetString() + "-" + std::to_string(round)),
                    new XString("Thing"), client.GetUser().get());
                own->CreateIntElement(new XString("round"), round);
                client.SendRaw(MessageID::Broadcast, Chat(static_cast<unsigned char>(i), round));
            }
            m_host.Update();
        }
    };

    const std::vector<std::string> names = {"alice", "bob"};
    const auto settle = [&] {
        return m_host.PumpUntil(
            [&] {
                for (SessionClient* client : clients)
                {
                    if (!client->AppSync()->IsFullySynced() || !HoldsEveryRound(client->AppRoot(), names, rounds) ||
                        client->AppMessages().size() < static_cast<size_t>(rounds))
                    {
                        return false;
                    }
                }
                return true;
            },
            kWait);
    };
    bool settled = false;
    RakNet::LinkStats stats;
    for (int batch = 0; batch < kMaxBatches; ++batch)
    {
        playBatch();
        settled = settle();
        stats = Korvix::Test::LinkStatsSince(m_before);
        if (!settled || (stats.dropped > 0 && stats.duplicated > 0 && stats.reordered > 0))
        {
            break;
        }
    }
    EXPECT_TRUE(settled) << "every change acknowledged and every message in, after " << rounds << " rounds";
    const Korvix::Test::TreeSnapshot aliceTree = Korvix::Test::TakeSnapshot(alice.AppRoot());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(aliceTree, Korvix::Test::TakeSnapshot(bob.AppRoot())));
    const ref_ptr<IntArrayElement> list =
        IntArrayElement::Cast(ObjectElement::Cast(alice.AppRoot()->GetElement(new XString("shared")))
                                  ->GetElement(new XString("list")));
    EXPECT_EQ(2 * rounds, list->GetCount()) << "every insertion kept";

    // Each heard the other's messages once each, in order.
    for (size_t i = 0; i < clients.size(); ++i)
    {
        const std::vector<SessionClient::AppMessage>& heard = clients[i]->AppMessages();
        ASSERT_EQ(static_cast<size_t>(rounds), heard.size()) << names[i];
        for (int round = 0; round < rounds; ++round)
        {
            const std::vector<unsigned char> expected = {static_cast<unsigned char>(1 - i),
                                                         static_cast<unsigned char>(round)};
            EXPECT_EQ(expected, heard[round].m_body) << names[i] << ", round " << round;
        }
        EXPECT_EQ(0, clients[i]->DisconnectCount()) << names[i];
    }

    // The link did its worst on this side, and on the server's.
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_GT(stats.duplicated, 0u);
    EXPECT_GT(stats.reordered, 0u);
    for (SessionClient* client : clients)
    {
        client->Disconnect();
    }
    m_list.Disconnect();
    EXPECT_EQ("", m_server.QuitAndCheck());
    EXPECT_EQ(1u, m_server.CountLines("Simulating a lossy link under every reliable-UDP peer"));
    const std::vector<unsigned long long> drops = ServerDrops(m_server.Output());
    EXPECT_FALSE(drops.empty()) << "the server's peers tell what their links did";
    unsigned long long dropped = 0;
    for (unsigned long long d : drops)
    {
        dropped += d;
    }
    EXPECT_GT(dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossySessionTest, ::testing::ValuesIn(Korvix::Test::LossySeeds({1, 2, 3})));

} // namespace
