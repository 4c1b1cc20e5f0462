#pragma once

// A simulated bad network under the reliable-UDP layer, for tests and benchmarks: it
// loses, delays, duplicates and reorders the datagrams a peer receives, from a seed.
//
// Where it sits: inside each peer, on the datagrams its socket receives, through ENet's
// intercept hook, below everything ENet does (acknowledgements, retransmission, ordering)
// and below the layer's own raw ping and pong. Every process that has it on conditions
// what it receives, so with both ends on, every direction of every link is conditioned
// once. A relay between the processes was the other choice; it was not taken because
// the server names the address the client dialled and hands out session ports in its
// replies, so a relay would have to stand in for every port the server may name, on
// every address, and rewrite none of the replies.
//
// How a held datagram reaches ENet: ENet reads the socket only in its service call and
// hands each datagram to the hook first. A datagram the link drops or holds is consumed
// there (the hook returns 1); a held copy is kept here. When a held copy falls due, the
// peer's next update cycle sends one small trigger datagram to its own socket; the hook
// recognises it and puts the due copy in its place (host->receivedData, its length and
// receivedAddress point at the copy) and returns 0, so ENet handles the copy as if it had
// just arrived from its sender. Each trigger or arrival hands over at most one copy, and
// sends the next trigger while more are due, so a burst drains within one cycle. The
// peer's wait includes the time the earliest held copy falls due, so nothing polls: an
// idle link holds nothing and asks for no cycle.
//
// Switching it on: the environment variable GW_LINK_SIMULATION, read once, when the
// process starts its first peer, e.g.
//   GW_LINK_SIMULATION="seed=7,loss=0.05,delay=2,jitter=2,duplicate=0.01,reorder=0.05"
// or, in tests and benchmarks, SetProcessConditions (which the server program started by
// the test support inherits as that variable). It is off by default; off, a peer has no
// simulator and pays one branch per datagram. Put on the link by the variable, a process
// logs the conditions once (with the first peer started while it has a logger), and each
// peer logs what its link did when it shuts down; tests and benchmarks that set the
// conditions themselves read the process's totals instead, and their output stays clean.
//
// What the numbers mean, per received datagram: `loss` is the chance it is dropped;
// otherwise it is delivered after `delayMs` plus a uniform 0..`jitterMs` more (so jitter
// alone reorders too), with chance `duplicate` a second copy follows with a delay drawn
// on its own, and with chance `reorder` a copy is held back a further 1..kReorderHoldMs,
// so that datagrams arriving after it overtake it. At most kMaxHeld copies wait; more are
// dropped and counted apart.
//
// Reproducibility: each simulator draws from its own stream, picked by the seed and the
// number of simulators the process made before it since the conditions were set (peers
// started in the same order get the same streams). Given the same datagrams in the same
// order at the same times, it drops, duplicates and delays the same ones. Between
// threads and processes the datagrams' timing still varies from run to run, so a replay
// with the same seed reproduces the conditions, not every datagram's fate.
//
// Threads: a simulator belongs to one peer and is used only under that peer's lock, and
// it logs only from its destructor, which the peer runs after releasing the lock. The
// process's setting and totals may be used from any thread.

#include <enet/enet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace RakNet
{

struct LinkConditions
{
    uint64_t seed = 0;
    double loss = 0;       // chance that a datagram is dropped
    uint32_t delayMs = 0;  // added to every datagram
    uint32_t jitterMs = 0; // up to this much more, drawn per datagram
    double duplicate = 0;  // chance that a second copy follows
    double reorder = 0;    // chance that a copy is held back for others to overtake

    // Whether the link does anything at all.
    bool IsActive() const;

    // Reads "name=value" pairs separated by commas, any of seed, loss, delay, jitter,
    // duplicate and reorder in any order; the rest keep their defaults. False, with the
    // reason in `error` and `conditions` untouched, for an unknown name, a value that is
    // not a number, or a chance outside 0..1.
    static bool Parse(const std::string& text, LinkConditions& conditions, std::string& error);
    // Every field, in the form Parse reads.
    std::string ToString() const;
};

// What simulators counted. `arrived` is every datagram read from the socket (triggers
// not counted); `delivered` counts copies handed to ENet, duplicates included.
struct LinkStats
{
    uint64_t arrived = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;
    uint64_t overflowed = 0; // dropped because kMaxHeld copies were already waiting
};

class LinkSimulator
{
public:
    typedef std::chrono::steady_clock Clock;

    static const uint32_t kReorderHoldMs = 10;
    static const size_t kMaxHeld = 8192;

    LinkSimulator(const LinkConditions& conditions, uint64_t stream);
    // Logs what the link did when GW_LINK_SIMULATION set it up.
    ~LinkSimulator();
    LinkSimulator(const LinkSimulator&) = delete;
    LinkSimulator& operator=(const LinkSimulator&) = delete;

    // ---- The link, on the caller's clock.

    enum class Arrival
    {
        Deliver, // due now with nothing due before it: hand it over as it is (nothing copied)
        Queued,  // copied (once or twice) to wait; TakeDue hands copies over once due
        Dropped,
    };
    Arrival Arrive(const unsigned char* data, size_t length, const ENetAddress& from, Clock::time_point now);

    struct Datagram
    {
        std::vector<unsigned char> bytes;
        ENetAddress from;
    };
    // The earliest waiting copy (arrival order among equals) when it is due by `now`.
    bool TakeDue(Clock::time_point now, Datagram& datagram);
    // Milliseconds until the earliest waiting copy is due, rounded up; 0 when one is due,
    // -1 when none waits.
    long long MillisecondsUntilDue(Clock::time_point now) const;

    const LinkStats& Stats() const { return m_stats; }
    const LinkConditions& Conditions() const { return m_conditions; }

    // ---- On a peer's ENet host, under the peer's lock.

    // From the host's intercept hook, for each datagram read: 1 when it is consumed
    // (dropped, held, or a trigger with nothing due), 0 when ENet is to handle what
    // host->receivedData now points at: the datagram itself or a due copy put in its place.
    int Intercept(ENetHost* host);
    // At the start of an update cycle: sends the host a trigger when a copy is due. Sent
    // whether or not an earlier trigger is still on its way, since a trigger can be lost
    // when the socket's buffer is full; a spare trigger is only consumed.
    void BeforeService(ENetHost* host);

    // ---- The process's setting.

    // A simulator for a peer that is starting, or null when the process simulates nothing.
    static std::unique_ptr<LinkSimulator> ForNewPeer();
    // For tests and benchmarks: the conditions for peers started from now on, in place of
    // GW_LINK_SIMULATION's; null goes back to the variable's. Streams count from 0 again.
    static void SetProcessConditions(const LinkConditions* conditions);
    // The conditions peers started now get; false when none (the link is plain).
    static bool ProcessConditions(LinkConditions& conditions);
    // What every simulator of the process counted since it started, finished ones included.
    static LinkStats ProcessTotals();

private:
    struct Held
    {
        Clock::time_point due;
        uint64_t order;
        Datagram datagram;
    };
    struct LaterFirst
    {
        bool operator()(const Held& a, const Held& b) const
        {
            return a.due != b.due ? a.due > b.due : a.order > b.order;
        }
    };

    bool Chance(double probability);
    uint32_t Below(uint32_t bound);
    // Counts one event (a counter of the unit) here and in the process's totals.
    void Count(int counter);
    // Puts the due copy in place of the host's datagram: 0, or 1 when none is due.
    int Substitute(ENetHost* host, Clock::time_point now);
    void SendTrigger(ENetHost* host);

    const LinkConditions m_conditions;
    std::mt19937_64 m_random;
    std::vector<Held> m_held; // a heap: the earliest due on top
    uint64_t m_nextOrder;
    // The copy handed to ENet last; ENet is done with it when it reads the next datagram.
    Datagram m_current;
    bool m_triggerOnItsWay;
    unsigned short m_port; // the host's, for the log
    bool m_logsSummary;    // set up by GW_LINK_SIMULATION
    LinkStats m_stats;
};

} // namespace RakNet
