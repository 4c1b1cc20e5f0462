// ctest: labels=net,tsan
//
// The convergence scenario over real socket managers on loopback: a server, two primaries
// and a secondary behind the first primary, each with its own socket manager and network
// thread, joined by handshaken connections. Random changes run while the network delivers
// at its own pace; afterwards every participant must hold the same tree, and a primary
// that leaves takes its user's objects with it.
//
// The same runs again over the simulated lossy link (Support/LossyLink.h): 5% of the
// datagrams lost each way, some repeated and some overtaken, with fixed seeds
// (GW_LOSSY_SEED replays one). The layer must make up for all of it: nothing lost, every
// change acknowledged, the same tree everywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Public/XSocketManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/LossyLink.h"
#include "Support/PumpUntil.h"
#include "Support/SyncScenarioKit.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::SyncNode;
using Korvix::Test::TokenHandshakeLogic;

namespace
{

struct Machine
{
    Machine(const std::string& label, AuthorityLevel level, const std::string& userName, int userID)
        : sockets(XSocketManager::Create()), node(new SyncNode(label, MessageID::SyncData, level, userName, userID))
    {
    }

    ref_ptr<XSocketManager> sockets;
    std::unique_ptr<SyncNode> node;
};

// One connection between two machines: `listening` accepts on a free port, `opening`
// connects to it; each side's end is a peer of that side's sync manager.
struct Wire
{
    Wire(Machine& listening, Machine& opening)
        : listenEnd(new TokenHandshakeLogic(1, 2)), openEnd(new TokenHandshakeLogic(2, 1))
    {
        const unsigned short port = Korvix::Test::FindFreeUdpPort();
        EXPECT_NE(0, port);
        listening.node->m_participant.manager->AddConnection(listenEnd.Connection());
        opening.node->m_participant.manager->AddConnection(openEnd.Connection());
        listenEnd.Listen(listening.sockets, port);
        openEnd.Open(opening.sockets, port);
    }

    bool Up() const { return listenEnd.Succeeded() && openEnd.Succeeded(); }

    ConnectionEnd listenEnd;
    ConnectionEnd openEnd;
};

class SyncOverSocketsTest : public ::testing::Test
{
protected:
    // With `lossyLink` (taken over), every machine's peers run over that simulated link.
    explicit SyncOverSocketsTest(Korvix::Test::ScopedLossyLink* lossyLink = nullptr)
        : linkBefore(RakNet::LinkSimulator::ProcessTotals())
        , lossyLink(lossyLink)
        , server("server", AuthorityLevel::Server, "SessionServer", -1)
        , primary1("primary1", AuthorityLevel::PrimaryClient, "P1", 101)
        , primary2("primary2", AuthorityLevel::PrimaryClient, "P2", 102)
        , secondary1("secondary1", AuthorityLevel::SecondaryClient, "P1", 101)
        , toPrimary1(server, primary1)
        , toPrimary2(server, primary2)
        , paired(primary1, secondary1)
    {
    }

    ~SyncOverSocketsTest() override
    {
        // Typed objects and trees go before the connections and socket managers.
        for (Machine* m : Machines())
        {
            m->node.reset();
        }
    }

    std::vector<Machine*> Machines() { return {&server, &primary1, &primary2, &secondary1}; }

    void PumpSockets()
    {
        for (Machine* m : Machines())
        {
            m->sockets->Update();
        }
    }

    void UpdateAll()
    {
        PumpSockets();
        for (Machine* m : Machines())
        {
            m->node->m_participant.manager->Update();
        }
    }

    std::string Compare(const std::vector<Machine*>& machines)
    {
        std::vector<SyncNode*> nodes;
        for (Machine* m : machines)
        {
            nodes.push_back(m->node.get());
        }
        return Korvix::Test::CompareNodes(nodes);
    }

    // Updates everything until the given machines agree, or the deadline passes.
    std::string Settle(const std::vector<Machine*>& machines)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string problems;
        for (;;)
        {
            UpdateAll();
            problems = Compare(machines);
            if (problems.empty() || std::chrono::steady_clock::now() > deadline)
            {
                return problems;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void ConvergeThenLetAPrimaryLeave();

    Korvix::Test::ScopedTestLogger log;
    const RakNet::LinkStats linkBefore;
    std::unique_ptr<Korvix::Test::ScopedLossyLink> lossyLink;
    Machine server;
    Machine primary1;
    Machine primary2;
    Machine secondary1;
    Wire toPrimary1;
    Wire toPrimary2;
    Wire paired;
};

// Owners of the objects anywhere in a tree.
void CollectOwners(const ref_ptr<ObjectElement>& object, std::vector<int>& owners)
{
    owners.push_back(object->GetOwnerID());
    for (int i = 0; i < object->GetElementCount(); ++i)
    {
        if (ref_ptr<ObjectElement> child = ObjectElement::Cast(object->GetElementAt(i)))
        {
            CollectOwners(child, owners);
        }
    }
}

bool Owns(Machine& m, int userID)
{
    std::vector<int> owners;
    CollectOwners(m.node->m_participant.Root(), owners);
    return std::find(owners.begin(), owners.end(), userID) != owners.end();
}

} // namespace

void SyncOverSocketsTest::ConvergeThenLetAPrimaryLeave()
{
    ASSERT_TRUE(Korvix::Test::PumpUntil({server.sockets.get(), primary1.sockets.get(), primary2.sockets.get(),
                                         secondary1.sockets.get()},
                                        [&] { return toPrimary1.Up() && toPrimary2.Up() && paired.Up(); }));

    for (unsigned int seed = 1; seed <= 3; ++seed)
    {
        std::mt19937 rng(seed);
        Korvix::Test::RandomChanges changes(rng);
        const std::vector<Machine*> machines = Machines();
        for (int step = 0; step < 200; ++step)
        {
            const int dice = std::uniform_int_distribution<int>(0, 99)(rng);
            Machine& m = *machines[std::uniform_int_distribution<size_t>(0, machines.size() - 1)(rng)];
            if (dice < 40)
            {
                PumpSockets();
            }
            else if (dice < 60)
            {
                m.node->m_participant.manager->Update();
            }
            else
            {
                changes.LocalChange(*m.node);
            }
        }
        ASSERT_EQ("", Settle(machines)) << "seed " << seed;
    }

    // Make sure the second primary owns something, then let it leave.
    if (!Owns(primary2, 102))
    {
        const ref_ptr<ObjectElement> owned = primary2.node->m_participant.Root()->CreateObjectElement(
            new XString("own102"), new XString("T"), primary2.node->m_participant.user.get());
        primary2.node->m_shadow->MirrorCreated(ref_ptr<Element>(owned));
        ASSERT_EQ("", Settle(Machines()));
    }
    ASSERT_TRUE(Owns(server, 102));
    toPrimary2.openEnd.Close();
    const ref_ptr<NetworkConnection> departed = toPrimary2.listenEnd.Connection();
    ASSERT_TRUE(Korvix::Test::PumpUntil({server.sockets.get(), primary2.sockets.get()},
                                        [&] { return !departed->IsConnected(); }));
    // As a session does when a user leaves; the loss of the link has already deleted.
    server.node->m_participant.manager->RemoveConnection(departed);

    ASSERT_EQ("", Settle({&server, &primary1, &secondary1}));
    EXPECT_FALSE(Owns(server, 102));
    EXPECT_FALSE(Owns(primary1, 102));
    EXPECT_FALSE(Owns(secondary1, 102));
    for (const Korvix::Test::LogLine& line : log.Writer().Lines())
    {
        EXPECT_NE(LogSeverity::Error, line.severity) << line.text;
    }
}

TEST_F(SyncOverSocketsTest, ParticipantsConvergeAndADepartedUsersObjectsGo)
{
    ConvergeThenLetAPrimaryLeave();
}

class SyncOverLossySocketsTest : public SyncOverSocketsTest, public ::testing::WithParamInterface<uint64_t>
{
protected:
    SyncOverLossySocketsTest()
        : SyncOverSocketsTest(new Korvix::Test::ScopedLossyLink(Korvix::Test::LossyConditions(GetParam())))
    {
    }
};

TEST_P(SyncOverLossySocketsTest, ParticipantsConvergeAndADepartedUsersObjectsGo)
{
    SCOPED_TRACE(Korvix::Test::DescribeLossyLink(Korvix::Test::LossyConditions(GetParam())));
    ConvergeThenLetAPrimaryLeave();
    const RakNet::LinkStats stats = Korvix::Test::LinkStatsSince(linkBefore);
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_GT(stats.duplicated, 0u);
    EXPECT_GT(stats.reordered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncOverLossySocketsTest, ::testing::ValuesIn(Korvix::Test::LossySeeds({1, 2, 3})));
