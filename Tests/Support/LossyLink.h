#pragma once

// Runs a test over the simulated lossy link (Private/Transport/ReliableUdp/LinkSimulator.h):
// every reliable-UDP peer this process starts while a ScopedLossyLink lives conditions
// what it receives, and so does a server program started meanwhile (ServerProcess).
//
// The tests run with fixed seeds. A failing run names its seed in a trace line, and
// GW_LOSSY_SEED=<n> runs the lossy tests with that seed alone, to replay it. The seed fixes
// every random draw of the link; the timing of threads and processes still varies.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Private/Transport/ReliableUdp/LinkSimulator.h"

namespace Korvix
{
namespace Test
{

// 5% of the datagrams lost in each direction, 5% held back for later ones to overtake,
// 2% delivered twice, 2 to 4 ms of delay.
inline RakNet::LinkConditions LossyConditions(uint64_t seed)
{
    RakNet::LinkConditions conditions;
    conditions.seed = seed;
    conditions.loss = 0.05;
    conditions.delayMs = 2;
    conditions.jitterMs = 2;
    conditions.duplicate = 0.02;
    conditions.reorder = 0.05;
    return conditions;
}

// The seeds to run: GW_LOSSY_SEED's alone when it is set, else `fixed`.
inline std::vector<uint64_t> LossySeeds(const std::vector<uint64_t>& fixed)
{
    const char* replay = std::getenv("GW_LOSSY_SEED");
    if (replay != nullptr && replay[0] != '\0')
    {
        return {std::strtoull(replay, nullptr, 10)};
    }
    return fixed;
}

// For SCOPED_TRACE: the conditions, and how to replay them.
inline std::string DescribeLossyLink(const RakNet::LinkConditions& conditions)
{
    return "lossy link " + conditions.ToString() + "; GW_LOSSY_SEED=" + std::to_string(conditions.seed) +
           " replays this seed";
}

class ScopedLossyLink
{
public:
    explicit ScopedLossyLink(const RakNet::LinkConditions& conditions)
    {
        RakNet::LinkSimulator::SetProcessConditions(&conditions);
    }
    ~ScopedLossyLink() { RakNet::LinkSimulator::SetProcessConditions(nullptr); }

    ScopedLossyLink(const ScopedLossyLink&) = delete;
    ScopedLossyLink& operator=(const ScopedLossyLink&) = delete;
};

// What the link did in this process between two points: the totals now less `before`.
inline RakNet::LinkStats LinkStatsSince(const RakNet::LinkStats& before)
{
    const RakNet::LinkStats now = RakNet::LinkSimulator::ProcessTotals();
    RakNet::LinkStats since;
    since.arrived = now.arrived - before.arrived;
    since.dropped = now.dropped - before.dropped;
    since.duplicated = now.duplicated - before.duplicated;
    since.reordered = now.reordered - before.reordered;
    since.delivered = now.delivered - before.delivered;
    since.overflowed = now.overflowed - before.overflowed;
    return since;
}

} // namespace Test
} // namespace Korvix
