// ctest: labels=unit,tsan
//
// Many participants change one shared tree at once and must end up agreeing.
//
// A server-role manager, three primary clients and one secondary client behind the first
// primary are joined by in-memory FIFO links. From a seed, the test interleaves message
// deliveries, Updates and random local changes (creations of every element type,
// modifications, deletions, array inserts, updates and removals, typed objects bound,
// changed and destroyed), with names from a small pool so that concurrent changes
// collide; links are sometimes lost and reopened. Once every link is up again and
// nothing moves, every participant must hold the same tree (GUID, parent, name, type,
// value, array entries, owner; children as sets), report itself fully synced, and agree
// with a shadow tree built only from what its element listeners were told plus its own
// changes; every typed object's members must hold their elements' values.
//
// The same runs again with every participant applying a few received entries per Update
// and cutting change lists after a couple of entries, so that received work waits across
// Updates and whole trees go out in many acknowledged pieces while changes go on.
//
// GW_SYNC_SEED=<n> replays one seed; GW_SYNC_SEEDS=<n> and GW_SYNC_STEPS=<n> change how
// many seeds run and how many steps each takes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Support/InMemoryConnection.h"
#include "Support/SyncScenarioKit.h"
#include "Harness/SyncTreeSnapshot.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::InMemoryConnection;
using Korvix::Test::SyncNode;

namespace
{

struct Link
{
    ref_ptr<InMemoryConnection> a;
    ref_ptr<InMemoryConnection> b;
    bool up;
};

class Scenario
{
public:
    // With `limits`, every participant works within them.
    explicit Scenario(unsigned int seed, const Sync::SyncManagerImpl::Limits* limits = nullptr)
        : m_rng(seed), m_changes(m_rng)
    {
        Add("server", AuthorityLevel::Server, "SessionServer", -1);
        Add("primary1", AuthorityLevel::PrimaryClient, "P1", 101);
        Add("primary2", AuthorityLevel::PrimaryClient, "P2", 102);
        Add("primary3", AuthorityLevel::PrimaryClient, "P3", 103);
        // The secondary shares its primary's user.
        Add("secondary1", AuthorityLevel::SecondaryClient, "P1", 101);
        if (limits != nullptr)
        {
            for (auto& node : m_nodes)
            {
                node->m_participant.Impl().SetLimits(*limits);
            }
            // Many more Updates to work off what waits.
            m_quiesceRounds = 5000;
        }

        Connect(*m_nodes[0], *m_nodes[1]);
        Connect(*m_nodes[0], *m_nodes[2]);
        Connect(*m_nodes[0], *m_nodes[3]);
        Connect(*m_nodes[1], *m_nodes[4]);
    }

    // Random activity, then every link up and everything delivered. Returns a
    // description of what disagrees; empty when all agree.
    std::string Run(int steps)
    {
        for (int step = 0; step < steps; ++step)
        {
            const int dice = static_cast<int>(Pick(100));
            if (dice < 45)
            {
                DeliverSome();
            }
            else if (dice < 63)
            {
                m_nodes[Pick(m_nodes.size())]->m_participant.manager->Update();
            }
            else if (dice < 98)
            {
                // A change that did something leaves operations for the next Update to send.
                SyncNode& node = *m_nodes[Pick(m_nodes.size())];
                const auto& made = node.m_participant.Impl().GetContext()->GetAppliedOperations();
                const size_t before = made.size();
                m_changes.LocalChange(node);
                if (made.size() > before)
                {
                    ++m_changed[node.m_label];
                }
            }
            else
            {
                ToggleLink();
            }
        }
        const bool quiet = Quiesce();
        std::vector<SyncNode*> nodes;
        for (auto& node : m_nodes)
        {
            nodes.push_back(node.get());
        }
        std::string problems = Korvix::Test::CompareNodes(nodes);
        // Trees that nobody changed agree trivially: every participant must have changed
        // its own tree, and the changes must have left something to agree on.
        for (auto& node : m_nodes)
        {
            if (m_changed[node->m_label] == 0)
            {
                problems += node->m_label + " never changed its tree\n";
            }
        }
        m_finalElements = Korvix::Test::TakeSnapshot(m_nodes[0]->m_participant.Root()).size() - 1;
        return quiet ? problems : "did not quiesce\n" + problems;
    }

    // The elements besides the root in the tree that all agreed on.
    size_t FinalElements() const { return m_finalElements; }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }

    void Add(const std::string& label, AuthorityLevel level, const std::string& userName, int userID)
    {
        m_nodes.emplace_back(new SyncNode(label, MessageID::SyncData, level, userName, userID));
    }

    void Connect(SyncNode& first, SyncNode& second)
    {
        auto pair = InMemoryConnection::CreatePair(true);
        first.m_participant.manager->AddConnection(pair.first);
        second.m_participant.manager->AddConnection(pair.second);
        m_links.push_back(Link{pair.first, pair.second, true});
    }

    void DeliverSome()
    {
        std::vector<InMemoryConnection*> waiting;
        for (const Link& link : m_links)
        {
            if (link.a->GetPendingCount() != 0)
            {
                waiting.push_back(link.a.get());
            }
            if (link.b->GetPendingCount() != 0)
            {
                waiting.push_back(link.b.get());
            }
        }
        if (!waiting.empty())
        {
            waiting[Pick(waiting.size())]->DeliverOne();
        }
    }

    // Loses a link that is up (either side may notice first), or reopens one that is down.
    void ToggleLink()
    {
        Link& link = m_links[Pick(m_links.size())];
        if (link.up)
        {
            link.up = false;
            (Pick(2) == 0 ? link.a : link.b)->Drop();
        }
        else
        {
            link.up = true;
            link.a->Connect();
        }
    }

    bool Quiesce()
    {
        for (Link& link : m_links)
        {
            if (!link.up)
            {
                link.up = true;
                link.a->Connect();
            }
        }
        for (int round = 0; round < m_quiesceRounds; ++round)
        {
            size_t delivered = 0;
            for (size_t i = 0; i < m_links.size(); ++i)
            {
                Link& link = m_links[(i + round) % m_links.size()];
                delivered += link.a->DeliverAll();
                delivered += link.b->DeliverAll();
            }
            bool synced = true;
            for (size_t i = 0; i < m_nodes.size(); ++i)
            {
                m_nodes[(i + round) % m_nodes.size()]->m_participant.manager->Update();
            }
            for (auto& node : m_nodes)
            {
                synced = synced && node->m_participant.manager->IsFullySynced();
            }
            bool pending = false;
            for (const Link& link : m_links)
            {
                pending = pending || link.a->GetPendingCount() != 0 || link.b->GetPendingCount() != 0;
            }
            if (delivered == 0 && !pending && synced)
            {
                return true;
            }
        }
        return false;
    }

    std::mt19937 m_rng;
    Korvix::Test::RandomChanges m_changes;
    std::vector<std::unique_ptr<SyncNode>> m_nodes;
    std::vector<Link> m_links;
    // Local changes that made operations, by participant.
    std::map<std::string, int> m_changed;
    size_t m_finalElements = 0;
    int m_quiesceRounds = 300;
};

int EnvInt(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

// Runs the seeds [first, first + count); stops at the first failure and names it.
void RunSeeds(unsigned int first, int count, int steps, const Sync::SyncManagerImpl::Limits* limits = nullptr)
{
    Korvix::Test::ScopedTestLogger log;
    size_t finalElements = 0;
    for (int i = 0; i < count; ++i)
    {
        const unsigned int seed = first + static_cast<unsigned int>(i);
        log.Writer().Clear();
        std::string problems;
        {
            Scenario scenario(seed, limits);
            problems = scenario.Run(steps);
            finalElements += scenario.FinalElements();
        }
        // A participant that follows the protocol is never refused or logged as faulty.
        for (const Korvix::Test::LogLine& line : log.Writer().Lines())
        {
            if (line.severity == LogSeverity::Error)
            {
                problems += "error logged: " + line.text + "\n";
                break;
            }
        }
        ASSERT_EQ("", problems) << "seed " << seed << " failed; replay it with GW_SYNC_SEED=" << seed;
    }
    std::printf("%d seed(s) converged on %.1f elements besides the root on average\n", count,
                static_cast<double>(finalElements) / count);
    // Deletions may empty a tree now and then, not as a rule.
    EXPECT_GE(finalElements, static_cast<size_t>(count)) << "the seeds mostly agreed on empty trees";
}

} // namespace

TEST(SyncConvergenceTest, ParticipantsConvergeWhateverTheInterleaving)
{
    const int single = EnvInt("GW_SYNC_SEED", -1);
    if (single >= 0)
    {
        RunSeeds(static_cast<unsigned int>(single), 1, EnvInt("GW_SYNC_STEPS", 400));
        return;
    }
#ifdef GW_TSAN
    const int defaultSeeds = 150;
#else
    const int defaultSeeds = 500;
#endif
    RunSeeds(1, EnvInt("GW_SYNC_SEEDS", defaultSeeds), EnvInt("GW_SYNC_STEPS", 400));
}

TEST(SyncConvergenceTest, ParticipantsConvergeWhileReceivedWorkWaitsAndTreesGoOutInPieces)
{
    Sync::SyncManagerImpl::Limits limits;
    limits.sliceBudget = std::chrono::microseconds(0);
    limits.entriesPerClockCheck = 3;
    limits.changeListBytes = 120;
    const int single = EnvInt("GW_SYNC_SEED", -1);
    if (single >= 0)
    {
        RunSeeds(static_cast<unsigned int>(single), 1, EnvInt("GW_SYNC_STEPS", 400), &limits);
        return;
    }
#ifdef GW_TSAN
    const int defaultSeeds = 60;
#else
    const int defaultSeeds = 200;
#endif
    RunSeeds(1, EnvInt("GW_SYNC_SEEDS", defaultSeeds), EnvInt("GW_SYNC_STEPS", 400), &limits);
}
