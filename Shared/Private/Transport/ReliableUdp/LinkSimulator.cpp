// The simulated bad network under the reliable-UDP layer; see LinkSimulator.h.

#include "Private/Transport/ReliableUdp/LinkSimulator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "Public/Log.h"
#include "Public/Logger.h"

namespace RakNet
{

namespace
{

// The datagram a peer sends itself when a held copy falls due. It begins with the layer's
// raw prefix, which no ENet datagram can begin with; a peer without a simulator drops it
// like any unknown raw datagram.
const unsigned char kTrigger[8] = {0x7F, 'G', 'W', '-', 'T', 'I', 'C', 'K'};

// Limits delay and jitter separately, so their sum is at most 120000.
const uint32_t kMaxDelayMs = 60000;

// The values index g_totals, so they must stay consecutive from 0, with kCounters last as the
// array's size.
enum Counter
{
    kArrived,
    kDropped,
    kDuplicated,
    kReordered,
    kDelivered,
    kOverflowed,
    kCounters
};

// Ties each counter to its field, so that counting and summing up share one mapping. A reference
// has to be returned for every value, so kCounters falls through to the overflow field; callers
// pass real counters only.
uint64_t& Field(LinkStats& stats, Counter counter)
{
    switch (counter)
    {
    case kArrived:
        return stats.arrived;
    case kDropped:
        return stats.dropped;
    case kDuplicated:
        return stats.duplicated;
    case kReordered:
        return stats.reordered;
    case kDelivered:
        return stats.delivered;
    case kOverflowed:
    case kCounters:
        break;
    }
    return stats.overflowed;
}

// Atomic because all simulators of the process add to them without taking the setting's mutex.
std::atomic<uint64_t> g_totals[kCounters];

// The setting every peer of the process starts with.
struct ProcessSetting
{
    std::mutex mutex;
    bool environmentRead = false;
    bool environmentActive = false;
    LinkConditions environment;
    // Set while conditions given by the program replace those of the environment, even when the
    // given ones are inactive.
    bool overridden = false;
    bool overrideActive = false;
    LinkConditions override;
    // Numbers the simulators as they are made, so that each gets a random sequence of its own from
    // the one seed.
    uint64_t nextStream = 0;

    // What to log about the variable, kept until a peer starts while the process has a
    // logger: a program may start a peer before it sets up its log.
    std::string unreadable; // why it could not be read
    std::string announcement; // the conditions it set

    // Under the mutex. Reads GW_LINK_SIMULATION the first time.
    void ReadEnvironment()
    {
        if (environmentRead)
        {
            return;
        }
        // Marked before parsing, so a bad value is examined and reported once and not again for
        // each peer.
        environmentRead = true;
        const char* text = std::getenv("GW_LINK_SIMULATION");
        if (text == nullptr || text[0] == '\0')
        {
            return;
        }
        // On failure environmentActive is still false, so a setting that cannot be read means no
        // simulation.
        if (!LinkConditions::Parse(text, environment, unreadable))
        {
            return;
        }
        environmentActive = environment.IsActive();
        if (environmentActive)
        {
            announcement = environment.ToString();
        }
    }

    // Under the mutex.
    const LinkConditions* Current() const
    {
        // An override decides alone: an inactive one returns null even if the environment asks for
        // a bad link.
        if (overridden)
        {
            return overrideActive ? &override : nullptr;
        }
        return environmentActive ? &environment : nullptr;
    }
};

ProcessSetting& Setting()
{
    // Built on first use, which the language makes safe from several threads.
    static ProcessSetting setting;
    return setting;
}

void LogSetting(const std::string& problem, const std::string& announcement)
{
    if (!problem.empty())
    {
        KVX_LOG_ERROR("GW_LINK_SIMULATION ignored: %s", problem.c_str());
    }
    if (!announcement.empty())
    {
        KVX_LOG_WARNING("Simulating a lossy link under every reliable-UDP peer (GW_LINK_SIMULATION): %s",
                        announcement.c_str());
    }
}

// A 64-bit bijection that spreads nearby inputs far apart (splitmix64's finaliser).
uint64_t Mix(uint64_t z)
{
    // Without this addition an input of 0 would come out as 0, because the shifts and
    // multiplications below keep it.
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return std::string();
    }
    // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ReadUnsigned(const std::string& text, uint64_t limit, uint64_t& value)
{
    // strtoull accepts a sign and negates the result, so "-1" would otherwise be read as the
    // largest 64-bit number.
    if (text.empty() || text[0] == '-' || text[0] == '+')
    {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long read = std::strtoull(text.c_str(), &end, 10);
    // errno catches values beyond 64 bits, and the end pointer catches text without digits or with
    // something after them, such as "20ms".
    if (errno != 0 || end == text.c_str() || *end != '\0' || read > limit)
    {
        return false;
    }
    value = read;
    return true;
}

bool ReadChance(const std::string& text, double& value)
{
    if (text.empty())
    {
        return false;
    }
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused: every comparison
    // with it is false.
    if (end == text.c_str() || *end != '\0' || !(read >= 0.0 && read <= 1.0))
    {
        return false;
    }
    value = read;
    return true;
}

} // namespace

bool LinkConditions::IsActive() const
{
    return loss > 0 || delayMs > 0 || jitterMs > 0 || duplicate > 0 || reorder > 0;
}

bool LinkConditions::Parse(const std::string& text, LinkConditions& conditions, std::string& error)
{
    // Filled in a local and copied out at the end, so a bad setting late in the text leaves the
    // caller's conditions unchanged. Settings not named keep their defaults, and a name given
    // twice takes its last value.
    LinkConditions read;
    std::istringstream pairs(text);
    for (std::string pair; std::getline(pairs, pair, ',');)
    {
        pair = Trim(pair);
        // Empty parts are skipped, so a trailing or doubled comma does no harm.
        if (pair.empty())
        {
            continue;
        }
        const size_t equals = pair.find('=');
        const std::string name = Trim(pair.substr(0, equals));
        // A name without an equals sign gets an empty value, which both number readers refuse.
        const std::string value = equals == std::string::npos ? std::string() : Trim(pair.substr(equals + 1));
        uint64_t number = 0;
        bool ok = false;
        if (name == "seed")
        {
            ok = ReadUnsigned(value, UINT64_MAX, read.seed);
        }
        else if (name == "delay" || name == "jitter")
        {
            ok = ReadUnsigned(value, kMaxDelayMs, number);
            (name == "delay" ? read.delayMs : read.jitterMs) = static_cast<uint32_t>(number);
        }
        else if (name == "loss")
        {
            ok = ReadChance(value, read.loss);
        }
        else if (name == "duplicate")
        {
            ok = ReadChance(value, read.duplicate);
        }
        else if (name == "reorder")
        {
            ok = ReadChance(value, read.reorder);
        }
        else
        {
            error = "unknown setting '" + name + "' (seed, loss, delay, jitter, duplicate, reorder)";
            return false;
        }
        if (!ok)
        {
            error = "bad value '" + value + "' for " + name +
                    (name == "seed" || name == "delay" || name == "jitter"
                         ? " (a whole number" + std::string(name == "seed" ? ")" : " of milliseconds up to 60000)")
                         : " (a chance from 0 to 1)");
            return false;
        }
    }
    conditions = read;
    return true;
}

std::string LinkConditions::ToString() const
{
    char text[192];
    // 17 significant digits are enough to restore a double exactly, so the logged line can
    // reproduce a run; 0.1 prints as 0.10000000000000001.
    std::snprintf(text, sizeof(text), "seed=%" PRIu64 ",loss=%.17g,delay=%u,jitter=%u,duplicate=%.17g,reorder=%.17g",
                  seed, loss, delayMs, jitterMs, duplicate, reorder);
    return text;
}

const uint32_t LinkSimulator::kReorderHoldMs;
const size_t LinkSimulator::kMaxHeld;

// The stream number is mixed before it meets the seed, so neighbouring streams start far apart.
// The same seed and stream give the same random sequence again.
LinkSimulator::LinkSimulator(const LinkConditions& conditions, uint64_t stream)
    : m_conditions(conditions),
      m_random(Mix(conditions.seed ^ Mix(stream))),
      m_nextOrder(0),
      m_triggerOnItsWay(false),
      m_port(0),
      m_logsSummary(false)
{
    m_current.from = ENetAddress();
}

LinkSimulator::~LinkSimulator()
{
    // Peers that received nothing, and those not marked by ForNewPeer, leave no summary.
    if (!m_logsSummary || m_stats.arrived == 0)
    {
        return;
    }
    KVX_LOG_INFO("Simulated link into port %u (%s): %" PRIu64 " datagrams arrived, %" PRIu64 " dropped, %" PRIu64
                 " duplicated, %" PRIu64 " held back to reorder, %" PRIu64 " delivered, %" PRIu64
                 " dropped over the limit of held datagrams",
                 static_cast<unsigned int>(m_port), m_conditions.ToString().c_str(), m_stats.arrived, m_stats.dropped,
                 m_stats.duplicated, m_stats.reordered, m_stats.delivered, m_stats.overflowed);
}

bool LinkSimulator::Chance(double probability)
{
    // 53 random bits as a double in [0, 1): the same on every platform, unlike the
    // standard distributions.
    return probability > 0 && static_cast<double>(m_random() >> 11) * 0x1.0p-53 < probability;
}

// The bound must not be 0. The result runs from 0 to bound - 1.
uint32_t LinkSimulator::Below(uint32_t bound)
{
    return static_cast<uint32_t>(m_random() % bound);
}

// Adds to this simulator's own figures and to the process totals. Relaxed order is enough, since
// no other data depends on the totals.
void LinkSimulator::Count(int counter)
{
    ++Field(m_stats, static_cast<Counter>(counter));
    g_totals[counter].fetch_add(1, std::memory_order_relaxed);
}

// Draws the fate of one datagram: loss first, then duplication, then a separate delay for each
// copy. The order of the draws is part of what a seed reproduces, so moving one changes every
// later outcome. A chance of 0 draws no number at all.
LinkSimulator::Arrival LinkSimulator::Arrive(const unsigned char* data, size_t length, const ENetAddress& from,
                                             Clock::time_point now)
{
    Count(kArrived);
    if (Chance(m_conditions.loss))
    {
        Count(kDropped);
        return Arrival::Dropped;
    }
    const int copies = Chance(m_conditions.duplicate) ? 2 : 1;
    if (copies == 2)
    {
        Count(kDuplicated);
    }
    Clock::time_point due[2];
    for (int copy = 0; copy < copies; ++copy)
    {
        uint32_t delayMs = m_conditions.delayMs;
        if (m_conditions.jitterMs > 0)
        {
            // The + 1 includes the upper end: a jitter of 20 adds 0 to 20 ms.
            delayMs += Below(m_conditions.jitterMs + 1);
        }
        if (Chance(m_conditions.reorder))
        {
            // At least 1 ms and at most kReorderHoldMs on top of the delay, so that datagrams
            // arriving meanwhile can overtake this one.
            delayMs += 1 + Below(kReorderHoldMs);
            Count(kReordered);
        }
        due[copy] = now + std::chrono::milliseconds(delayMs);
    }
    // Only a single copy without delay may pass straight through, and only when no held datagram
    // is due; otherwise it would overtake one that should go first.
    if (copies == 1 && due[0] <= now && (m_held.empty() || m_held.front().due > now))
    {
        Count(kDelivered);
        return Arrival::Deliver;
    }
    for (int copy = 0; copy < copies; ++copy)
    {
        // Bounds the memory held. The copy is lost and counted, but the result is still Queued,
        // because the arrival must not be delivered directly either.
        if (m_held.size() >= kMaxHeld)
        {
            Count(kOverflowed);
            continue;
        }
        // The bytes are copied, since the received data belongs to the host and does not last
        // until the datagram is due.
        m_held.push_back(Held{due[copy], m_nextOrder++, Datagram{std::vector<unsigned char>(data, data + length), from}});
        std::push_heap(m_held.begin(), m_held.end(), LaterFirst());
    }
    return Arrival::Queued;
}

bool LinkSimulator::TakeDue(Clock::time_point now, Datagram& datagram)
{
    if (m_held.empty() || m_held.front().due > now)
    {
        return false;
    }
    // Moves the earliest datagram to the back of the vector, where it can be taken out without
    // disturbing the heap.
    std::pop_heap(m_held.begin(), m_held.end(), LaterFirst());
    datagram = std::move(m_held.back().datagram);
    m_held.pop_back();
    Count(kDelivered);
    return true;
}

// Gives -1 when nothing is held and 0 when something is due already, so callers must not treat
// every value below 1 alike.
long long LinkSimulator::MillisecondsUntilDue(Clock::time_point now) const
{
    if (m_held.empty())
    {
        return -1;
    }
    const Clock::duration left = m_held.front().due - now;
    if (left <= Clock::duration::zero())
    {
        return 0;
    }
    // Rounds up by adding a millisecond less one clock tick: 5.2 ms gives 6 and exactly 5 ms gives
    // 5. Rounding down would report 0 for a datagram not yet due.
    return std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                 Clock::duration(1))
        .count();
}

// Decides what ENet sees for each datagram received: 0 lets it process the host's received data, 1
// makes it drop them. Triggers are recognised before Arrive, so they are neither counted nor
// subjected to the conditions.
int LinkSimulator::Intercept(ENetHost* host)
{
    m_port = host->address.port;
    const Clock::time_point now = Clock::now();
    int result = 1;
    if (host->receivedDataLength == sizeof(kTrigger) && std::memcmp(host->receivedData, kTrigger, sizeof(kTrigger)) == 0)
    {
        // Cleared before the check below, so that another trigger can follow if more datagrams are
        // due.
        m_triggerOnItsWay = false;
        result = Substitute(host, now);
    }
    else
    {
        switch (Arrive(host->receivedData, host->receivedDataLength, host->receivedAddress, now))
        {
        case Arrival::Deliver:
            result = 0;
            break;
        case Arrival::Queued:
            // The arrival is withheld, but its receive can carry a held datagram that is due now.
            result = Substitute(host, now);
            break;
        case Arrival::Dropped:
            result = 1;
            break;
        }
    }
    // One receive delivers at most one datagram, so a further one that is due needs its own
    // trigger. With three due, each trigger delivers one and the next is sent while any remain.
    if (!m_triggerOnItsWay && MillisecondsUntilDue(now) == 0)
    {
        SendTrigger(host);
    }
    return result;
}

void LinkSimulator::BeforeService(ENetHost* host)
{
    // Does not look at m_triggerOnItsWay: a trigger that got lost would leave it set, and the due
    // datagrams would wait for other traffic.
    if (MillisecondsUntilDue(Clock::now()) == 0)
    {
        SendTrigger(host);
    }
}

int LinkSimulator::Substitute(ENetHost* host, Clock::time_point now)
{
    if (!TakeDue(now, m_current))
    {
        return 1;
    }
    // The host now points into m_current, which is a member so that the bytes outlive this call.
    // They stay valid until the next datagram is taken.
    host->receivedData = m_current.bytes.data();
    host->receivedDataLength = m_current.bytes.size();
    host->receivedAddress = m_current.from;
    return 0;
}

void LinkSimulator::SendTrigger(ENetHost* host)
{
    // To the address the socket is bound to; one bound to every address hears loopback.
    ENetAddress self;
    self.host = host->address.host != ENET_HOST_ANY ? host->address.host : ENET_HOST_TO_NET_32(0x7F000001u);
    self.port = host->address.port;
    ENetBuffer buffer;
    buffer.data = const_cast<unsigned char*>(kTrigger);
    buffer.dataLength = sizeof(kTrigger);
    // The send returns the bytes sent, 0 when it would block and a negative value on error. Only a
    // trigger really sent sets the flag, so a later call can try again.
    m_triggerOnItsWay = enet_socket_send(host->socket, &self, &buffer, 1) > 0;
}

std::unique_ptr<LinkSimulator> LinkSimulator::ForNewPeer()
{
    ProcessSetting& setting = Setting();
    std::unique_ptr<LinkSimulator> simulator;
    // Without a logger the messages stay in the setting for a later peer to report.
    const bool logging = static_cast<bool>(Korvix::Logger::GetInstance());
    std::string problem;
    std::string announcement;
    {
        std::lock_guard<std::mutex> lock(setting.mutex);
        setting.ReadEnvironment();
        if (logging)
        {
            // Swapped with empty strings, so each message is handed out once, even when several
            // peers start together.
            problem.swap(setting.unreadable);
            announcement.swap(setting.announcement);
        }
        const LinkConditions* conditions = setting.Current();
        if (conditions != nullptr)
        {
            // The stream number is taken under the lock, so no two peers get the same one between
            // resets.
            simulator.reset(new LinkSimulator(*conditions, setting.nextStream++));
            // Simulators made under an override stay silent when destroyed.
            simulator->m_logsSummary = !setting.overridden;
        }
    }
    // Logged after the lock is released, so the logger does not run while other threads wait for
    // the setting.
    LogSetting(problem, announcement);
    return simulator;
}

// Null removes the override and returns to the environment's setting, while inactive conditions
// switch the simulation off.
void LinkSimulator::SetProcessConditions(const LinkConditions* conditions)
{
    ProcessSetting& setting = Setting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.overridden = conditions != nullptr;
    setting.overrideActive = conditions != nullptr && conditions->IsActive();
    if (conditions != nullptr)
    {
        setting.override = *conditions;
    }
    // Numbering starts over, so that peers created in the same order afterwards repeat the same
    // random sequences.
    setting.nextStream = 0;
}

bool LinkSimulator::ProcessConditions(LinkConditions& conditions)
{
    ProcessSetting& setting = Setting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    // Read here as well, so the answer is right even before the first peer exists.
    setting.ReadEnvironment();
    const LinkConditions* current = setting.Current();
    if (current == nullptr)
    {
        return false;
    }
    conditions = *current;
    return true;
}

LinkStats LinkSimulator::ProcessTotals()
{
    LinkStats totals;
    for (int counter = 0; counter < kCounters; ++counter)
    {
        // Each counter is read on its own, so while peers are running the figures need not belong
        // to one instant.
        Field(totals, static_cast<Counter>(counter)) = g_totals[counter].load(std::memory_order_relaxed);
    }
    return totals;
}

} // namespace RakNet
