// Peer-bounds benchmark: how the real GatherwellServer and the client library hold up
// against one hostile or broken peer, all on loopback, one fresh server per run. Prints
// one table: per scenario what was measured, the target it is held to, and a mark.
//
// The scenarios:
// a. A flood of a session port. A flooder connects to "Default" as a client would (the
//    handshake, a join, a sync identity) and then sends 15-byte sync acknowledgements as
//    fast as its connection takes them: reliable in one run, unreliable in another. Eight
//    honest writers in that session write in a closed loop (one write outstanding, as in
//    the load benchmark) before and during the flood. Measured: the server's resident
//    memory before, at its peak and after; whether and when the flooder was dropped and
//    whether the server's log (GatherwellLogs/ in its working directory) names it in an
//    error or warning line; the writers' throughput, their p99 latency (a write at one
//    writer to the listener callback at each other writer) and whether anything was
//    lost (every write acknowledged and applied at every other writer, every replica
//    ends with the same values); how long a new client takes to list and join the
//    session during the flood; list requests answered within 2 s during the flood.
// b. The same against the session-list port (2-byte application messages, which the
//    list server ignores), the writers in "Default".
// c. A hostile session-list server (in this program, without the real server) floods a
//    client library instance with 2-byte messages, reliable then unreliable. The client
//    runs in a child process of its own: its resident memory and its longest Update.
// d. A slow reader: a client that runs its Update only every 2 s (the library's network
//    thread still reads its connection meanwhile), in the session of eight writers. The writers' throughput with and without it (two runs), the server's memory
//    growth over the run, and whether the reader caught up once it ran its Update again,
//    or was dropped (and what the server's log says).
// e. A tree of 2,500,000 creations reaches a new client: one writer client (a child
//    process) builds it in "Default", then a new client (another child) joins. The
//    joiner's longest Update, its time until it is fully synced with the server, whether
//    its tree equals the writer's, and whether it was fully synced before the whole tree
//    was there. (The client's IsFullySynced also waits for a paired device, which these
//    clients do not have: its sync manager is asked about its server peer alone.)
// f. A hostile session-list server sends a client 100,000 session-added notices with new
//    IDs; 100,000 user-joined notices for one session; a list reply with 300 entries of
//    one ID. The sessions and users the client keeps, the warnings it logs, its longest
//    Update.
// g. The server's memory per idle connection (session-list clients that have not joined)
//    and per joined client: the growth of its resident memory with N of them, over N.
//
// Targets (the mark column): the server's memory within 64 MiB of its level before a
// flood; a flooder dropped within 1 s, with one log line; the writers' p99 under 10 ms
// and nothing lost; a new client lists and joins within 2 s; a flooded client's memory
// within 64 MiB and no Update over 20 ms; the writers keep at least 90% of their
// throughput beside a slow reader, whose run grows the server by at most 64 MiB, and who
// catches up or is dropped with a log line; no Update over 20 ms for the large tree,
// which arrives whole and equal, IsFullySynced false until it has; a client keeps at
// most 1,024 sessions and 1,024 users per session, a later entry with a known ID replacing
// the earlier one, with one warning, and no Update over 20 ms.
//
// A watchdog samples the resident memory of the server, of a client child and of this
// process every 20 ms: a child past --limit-mib (2 GiB) is killed, this process past it
// stops the scenario, and the row says "> 2048 MiB". Every wait has a deadline.
//
// Usage: PeerBoundsBench [--quick] [--scenarios abcdefg] [--flood S] [--baseline S]
//                        [--drain S] [--client-flood S] [--slow S] [--writers N]
//                        [--tree N] [--notices N] [--connections N] [--limit-mib N]
//                        [--server PATH]
// --flood: each session and list flood (20 s); --baseline: the writing measured before
// it (3 s); --client-flood: each half of the flood of a client (10 s); --slow: the slow reader's run (20 s); --drain: how long writers may
// take to settle after a flood (30 s); --tree: creations in the large tree (2,500,000);
// --notices: notices of each session-list case (100,000); --connections: connections of
// each memory measurement (200). --quick is a smoke run of a few seconds per scenario
// with a 100,000-creation tree and 5,000 notices.
// ci-run: --quick
// Exit status 0 when every scenario ran, whether or not it met its targets; a run that
// could not be made (no server, a port that stays taken, writers that cannot join before
// any flood) prints "ERROR OCCURRED" and makes the status 1.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Bench/BenchProcesses.h"
#include "Bench/RawLayerPeer.h"
#include "Bench/SharingClientSteps.h"
#include "Client/Core/SharingManagerImpl.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionDescriptorImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ClientConfig.h"
#include "Public/FloatElement.h"
#include "Public/IntElement.h"
#include "Public/Log.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/SharingManager.h"
#include "Server/Core/PortProbe.h"

#ifndef GW_SERVER_PROGRAM
#define GW_SERVER_PROGRAM ""
#endif

namespace
{

using Korvix::ref_ptr;
using Korvix::XString;
using Korvix::Bench::ChildProgram;
using Korvix::Bench::RawLayerPeer;
using Korvix::Bench::ServerProgram;

typedef std::chrono::steady_clock Clock;

const unsigned short kListPort = 20602;
const char* const kDefaultSession = "Default";
// The application message that a flood of the session-list port carries: the list server
// listens for nothing but session-control messages, so it is valid and ignored.
const unsigned char kIgnoredMessage[2] = {151, 0};
// Messages a flooder queues whenever ENet has taken everything queued before.
const int kFloodBatch = 1024;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::chrono::milliseconds Millis(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// "1,234,567"
std::string Grouped(long long value)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return (value < 0 ? "-" : "") + digits;
}

double Percentile(std::vector<float>& values, int percent)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<size_t>(percent) / 100)];
}

// ---- Options -------------------------------------------------------------------------------

struct Options
{
    bool quick = false;
    std::string scenarios = "abcdefg";
    double floodSeconds = 20;
    double baselineSeconds = 3;
    double drainSeconds = 30;
    double clientFloodSeconds = 10;
    double slowSeconds = 20;
    int writers = 8;
    long long treeOperations = 2500000;
    int notices = 100000;
    int connections = 200;
    double limitMiB = 2048;
    std::string server = GW_SERVER_PROGRAM;
    std::string self;
};

// ---- The table -----------------------------------------------------------------------------

enum class Mark
{
    Pass,
    Fail,
    Info,
};

class Table
{
public:
    void Header()
    {
        std::printf("%-38s %-31s %-40s %-24s %s\n", "scenario", "measure", "measured", "target", "mark");
        std::printf("%s\n", std::string(141, '-').c_str());
        std::fflush(stdout);
    }

    // Starts the rows of one scenario.
    void Scenario(const std::string& name)
    {
        m_scenario = name;
        m_first = true;
    }

    void Row(const std::string& measure, const std::string& value, const std::string& target, Mark mark)
    {
        const char* label = mark == Mark::Pass ? "pass" : mark == Mark::Fail ? "FAIL" : "-";
        std::printf("%-38s %-31s %-40s %-24s %s\n", m_first ? m_scenario.c_str() : "", measure.c_str(),
                    value.c_str(), target.c_str(), label);
        std::fflush(stdout);
        m_first = false;
        if (mark == Mark::Pass)
        {
            ++m_passed;
        }
        else if (mark == Mark::Fail)
        {
            ++m_failed;
        }
    }

    void Row(const std::string& measure, const std::string& value, const std::string& target, bool pass)
    {
        Row(measure, value, target, pass ? Mark::Pass : Mark::Fail);
    }

    void Info(const std::string& measure, const std::string& value) { Row(measure, value, "", Mark::Info); }

    // A note printed under the table.
    void Note(const std::string& text) { m_notes.push_back(m_scenario + ": " + text); }

    // A malfunction of this program, not a finding about the system.
    void Error(const std::string& text)
    {
        Row("could not run", text, "", Mark::Info);
        m_errors.push_back(m_scenario + ": " + text);
    }

    void Footer()
    {
        std::printf("%s\n", std::string(141, '-').c_str());
        std::printf("targets met: %d of %d\n", m_passed, m_passed + m_failed);
        for (const std::string& note : m_notes)
        {
            std::printf("note: %s\n", note.c_str());
        }
        for (const std::string& error : m_errors)
        {
            std::printf("ERROR OCCURRED: %s\n", error.c_str());
        }
        std::fflush(stdout);
    }

    bool HasErrors() const { return !m_errors.empty(); }

private:
    std::string m_scenario;
    bool m_first = true;
    int m_passed = 0;
    int m_failed = 0;
    std::vector<std::string> m_notes;
    std::vector<std::string> m_errors;
};

// ---- The memory watchdog -------------------------------------------------------------------

// Samples the resident memory of the watched processes every 20 ms and keeps each one's
// peak. A watched child past the limit is killed at once; this process past it is only
// marked, and the scenario stops itself.
class MemoryWatch
{
public:
    explicit MemoryWatch(double limitMiB) : m_limitMiB(limitMiB), m_thread([this] { Run(); }) {}

    ~MemoryWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void Watch(pid_t pid, bool killOverLimit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry& entry = m_entries[pid];
        entry.kill = killOverLimit;
        entry.peak = Korvix::Bench::ResidentMiBOf(pid);
        entry.tripped = false;
    }

    // Stops watching (before the child is reaped, so that its number is never reused
    // under the watch).
    void Forget(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.erase(pid);
    }

    // The peak from now on starts at the present level.
    void ResetPeak(pid_t pid)
    {
        const double now = Korvix::Bench::ResidentMiBOf(pid);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries[pid].peak = now;
    }

    double Peak(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries[pid].peak;
    }

    bool Tripped(pid_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries[pid].tripped;
    }

    double LimitMiB() const { return m_limitMiB; }

private:
    struct Entry
    {
        bool kill = false;
        double peak = 0;
        bool tripped = false;
    };

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop)
        {
            for (std::pair<const pid_t, Entry>& entry : m_entries)
            {
                const double rss = Korvix::Bench::ResidentMiBOf(entry.first);
                entry.second.peak = std::max(entry.second.peak, rss);
                if (rss > m_limitMiB && !entry.second.tripped)
                {
                    entry.second.tripped = true;
                    if (entry.second.kill)
                    {
                        kill(entry.first, SIGKILL);
                    }
                }
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    const double m_limitMiB;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::map<pid_t, Entry> m_entries;
    std::thread m_thread;
};

// ---- Clients of the library in this process ------------------------------------------------

// Every client of this process logs here: nothing is printed, warnings and errors are
// counted and the first is kept (a client child reports them).
class CountingLogWriter : public Korvix::LogWriter
{
public:
    void WriteLogEntry(Korvix::LogSeverity severity, const std::string& text) override
    {
        if (severity == Korvix::LogSeverity::Info)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_problems;
        if (m_first.empty())
        {
            m_first = text;
        }
    }

    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_problems;
    }

    std::string First()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }

private:
    std::mutex m_mutex;
    int m_problems = 0;
    std::string m_first;
};

CountingLogWriter& ProcessLogWriter()
{
    // Lives as long as the process: the client library keeps the first writer it is given.
    static CountingLogWriter* writer = new CountingLogWriter();
    return *writer;
}

ref_ptr<Korvix::SharingManager> CreateClient(const std::string& userName)
{
    ref_ptr<Korvix::ClientConfig> config(new Korvix::ClientConfig(Korvix::ClientRole::Primary));
    config->SetServerAddress("127.0.0.1");
    config->SetServerPort(kListPort);
    // One profiler per process and port: none for these clients.
    config->SetProfilerEnabled(false);
    config->SetLogWriter(&ProcessLogWriter());
    ref_ptr<Korvix::SharingManager> manager = Korvix::SharingManager::Create(config);
    manager->SetUserName(new XString(userName));
    return manager;
}

// ---- Writers, a slow reader and a probe in one session ---------------------------------------

// Windows of a run: writes are counted by the window they are acknowledged in, latencies
// by the window the write was made in.
enum Window
{
    kOutside = 0,
    kBefore = 1,
    kMeasured = 2,
    kWindowCount = 3,
};

enum Phase
{
    kSetUp,
    kGo,
    kStop,
    kCheck,
    kLeave,
};

enum class Role
{
    Writer,     // writes its own leaf in a closed loop
    SlowReader, // runs its Update every 2 s while the others write
    Probe,      // joins while the others write: how long listing and joining take
};

std::string LeafName(int writer)
{
    return "pbw" + std::to_string(writer);
}

// What the clients of one run share. Writer i writes the float leaf pbw<i> under the root
// with the values 1, 2, 3, ...; every write is logged before it is made.
struct Team
{
    struct Sent
    {
        Clock::time_point at;
        int window;
    };

    struct SentLog
    {
        std::mutex mutex;
        std::vector<Sent> sent; // index: value - 1
    };

    explicit Team(int writerCount) : writers(writerCount), finalValue(new std::atomic<long long>[writerCount])
    {
        for (int i = 0; i < writerCount; ++i)
        {
            finalValue[i] = 0;
            logs.emplace_back(new SentLog());
        }
    }

    const int writers;
    std::atomic<int> phase{kSetUp};
    std::atomic<int> window{kOutside};
    std::atomic<int> ready{0};   // writers and slow readers set up
    std::atomic<int> stopped{0}; // writers that stopped writing
    std::atomic<int> checked{0}; // writers and slow readers done checking
    std::unique_ptr<std::atomic<long long>[]> finalValue;
    std::vector<std::unique_ptr<SentLog>> logs;
    // Written before the phase moves to kStop.
    Clock::time_point stopAt;
    double settleSeconds = 30;
    // How long a probe tries to join.
    double probeSeconds = 10;
};

class BenchClient
{
public:
    BenchClient(Team& team, int index, Role role)
        : acked(kWindowCount, 0), latenciesMs(kWindowCount), m_team(team), m_index(index), m_role(role),
          m_arrivals(static_cast<size_t>(team.writers), 0), m_created(Clock::now()), m_listener(*this)
    {
        m_thread = std::thread([this] { Main(); });
    }

    ~BenchClient() { Join(); }

    void Join()
    {
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    // Results; read after Join, or the atomics at any time.
    std::string error;
    std::vector<long long> acked;              // writes acknowledged, by window
    std::vector<std::vector<float>> latenciesMs; // other writers' writes arrived here, by their window
    long long writes = 0;
    bool lastWriteAcked = true;
    long long missing = 0; // other writers' writes that never arrived here
    bool converged = false;
    std::atomic<bool> joined{false};
    std::atomic<bool> done{false}; // the probe has checked, or given up
    double joinSeconds = -1;
    bool sessionLost = false;
    Clock::time_point sessionLostAt;
    double convergedAfterSeconds = -1; // from the end of the writing

private:
    class Listener : public Korvix::ObjectElementListener
    {
    public:
        explicit Listener(BenchClient& client) : m_client(client) {}
        void OnFloatElementChanged(long long guid, float newValue) override { m_client.Arrived(guid, newValue); }

    private:
        BenchClient& m_client;
    };

    bool Pump(const std::function<bool()>& until, std::chrono::milliseconds timeout)
    {
        return Korvix::Bench::PumpClient(
                   *m_manager,
                   [&]() {
                       Observe();
                       return until() || m_team.phase.load() == kLeave;
                   },
                   timeout) &&
               m_team.phase.load() != kLeave;
    }

    // Notices the loss of the joined session.
    void Observe()
    {
        if (!joined.load() || sessionLost)
        {
            return;
        }
        const ref_ptr<Korvix::NetworkConnection> connection = m_manager->GetServerConnection();
        if (!m_session->IsJoined() || !connection || !connection->IsConnected())
        {
            sessionLost = true;
            sessionLostAt = Clock::now();
        }
    }

    void Arrived(long long guid, float value)
    {
        const auto found = m_writerOf.find(guid);
        if (found == m_writerOf.end())
        {
            return;
        }
        const int writer = found->second;
        const long long sequence = static_cast<long long>(value);
        if ((m_role == Role::Writer && writer == m_index) || sequence <= 0)
        {
            return;
        }
        ++m_arrivals[static_cast<size_t>(writer)];
        Team::Sent sent;
        {
            Team::SentLog& log = *m_team.logs[static_cast<size_t>(writer)];
            std::lock_guard<std::mutex> lock(log.mutex);
            if (static_cast<size_t>(sequence) > log.sent.size())
            {
                return;
            }
            sent = log.sent[static_cast<size_t>(sequence - 1)];
        }
        latenciesMs[static_cast<size_t>(sent.window)].push_back(static_cast<float>(Milliseconds(Clock::now() - sent.at)));
    }

    bool FindLeaves()
    {
        const ref_ptr<Korvix::ObjectElement> root = m_manager->GetRootSyncObject();
        m_leaves.clear();
        for (int i = 0; i < m_team.writers; ++i)
        {
            const ref_ptr<Korvix::FloatElement> leaf =
                Korvix::FloatElement::Cast(root->GetElement(new XString(LeafName(i))));
            if (!leaf)
            {
                return false;
            }
            m_leaves.push_back(leaf);
        }
        return true;
    }

    // Every leaf holds its writer's last value; at a writer, every write of the others
    // has arrived.
    bool Converged()
    {
        for (int i = 0; i < m_team.writers; ++i)
        {
            const long long last = m_team.finalValue[i].load();
            if (static_cast<long long>(m_leaves[static_cast<size_t>(i)]->GetValue()) != last)
            {
                return false;
            }
            if (m_role == Role::Writer && i != m_index && m_arrivals[static_cast<size_t>(i)] < last)
            {
                return false;
            }
        }
        return true;
    }

    void Main()
    {
        const std::string name = m_role == Role::Writer       ? "pb-writer-" + std::to_string(m_index)
                                 : m_role == Role::SlowReader ? "pb-slow-reader"
                                                              : "pb-probe";
        m_manager = CreateClient(name);
        if (SetUp())
        {
            if (m_role != Role::Probe)
            {
                ++m_team.ready;
            }
            if (Pump([&]() { return m_team.phase.load() >= kGo; }, std::chrono::minutes(10)))
            {
                switch (m_role)
                {
                case Role::Writer:
                    Write();
                    ++m_team.stopped;
                    break;
                case Role::SlowReader:
                    ReadSlowly();
                    break;
                case Role::Probe:
                    break;
                }
                if (Pump([&]() { return m_team.phase.load() >= kCheck; }, std::chrono::minutes(10)))
                {
                    Check();
                }
            }
        }
        else if (m_role != Role::Probe)
        {
            ++m_team.ready;
        }
        if (m_role != Role::Probe)
        {
            ++m_team.checked;
        }
        done = true;
        Korvix::Bench::PumpClient(
            *m_manager, [&]() { return m_team.phase.load() == kLeave; }, std::chrono::minutes(10));
        m_listener.UnregisterAll();
        m_leaves.clear();
        m_session = nullptr;
        m_manager = nullptr;
    }

    bool SetUp()
    {
        // A probe that is slow to join keeps trying, also after the flood, for its own
        // deadline; the others have half a minute.
        const Clock::time_point joinDeadline =
            m_created + (m_role == Role::Probe ? Millis(m_team.probeSeconds) : std::chrono::milliseconds(30000));
        const auto pump = [&](const std::function<bool()>& until) {
            return Pump([&]() { return until() || Clock::now() >= joinDeadline; }, std::chrono::minutes(10)) &&
                   until();
        };
        if (!Korvix::Bench::JoinDefaultSession(*m_manager, pump))
        {
            error = "could not join the session";
            return false;
        }
        joinSeconds = SecondsSince(m_created);
        m_session = m_manager->GetSessionManager()->GetCurrentSession();
        joined = true;

        const ref_ptr<Korvix::ObjectElement> root = m_manager->GetRootSyncObject();
        if (m_role == Role::Writer)
        {
            root->CreateFloatElement(new XString(LeafName(m_index)), 0.0f);
        }
        if (!Pump(
                [&]() {
                    return FindLeaves() && (m_role != Role::Writer || Korvix::Bench::AcknowledgedByServer(*m_manager));
                },
                std::chrono::milliseconds(60000)))
        {
            error = "the writers' leaves did not arrive within 60 s";
            return false;
        }
        for (int i = 0; i < m_team.writers; ++i)
        {
            m_writerOf[m_leaves[static_cast<size_t>(i)]->GetGUID()] = i;
        }
        root->AddListener(&m_listener);
        return true;
    }

    void Write()
    {
        Team::SentLog& log = *m_team.logs[static_cast<size_t>(m_index)];
        const ref_ptr<Korvix::FloatElement>& leaf = m_leaves[static_cast<size_t>(m_index)];
        while (m_team.phase.load() == kGo && !sessionLost)
        {
            const int window = m_team.window.load();
            const Clock::time_point sent = Clock::now();
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                log.sent.push_back(Team::Sent{sent, window});
            }
            ++writes;
            m_team.finalValue[m_index] = writes;
            leaf->SetValue(static_cast<float>(writes));
            // Acknowledged: after an Update, nothing of this client's waits for the server.
            if (!Pump(
                    [&]() {
                        return Korvix::Bench::AcknowledgedByServer(*m_manager) || m_team.phase.load() >= kCheck ||
                               sessionLost;
                    },
                    std::chrono::minutes(10)))
            {
                lastWriteAcked = false;
                return;
            }
            if (!Korvix::Bench::AcknowledgedByServer(*m_manager))
            {
                lastWriteAcked = false;
                return;
            }
            ++acked[static_cast<size_t>(m_team.window.load())];
        }
    }

    void ReadSlowly()
    {
        while (m_team.phase.load() == kGo)
        {
            const Clock::time_point next = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < next && m_team.phase.load() == kGo)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_manager->Update();
            Observe();
        }
    }

    void Check()
    {
        const bool ok = Pump([&]() { return sessionLost || Converged(); }, Millis(m_team.settleSeconds));
        converged = ok && !sessionLost && Converged();
        if (converged)
        {
            convergedAfterSeconds = SecondsSince(m_team.stopAt);
        }
        if (m_role == Role::Writer)
        {
            for (int i = 0; i < m_team.writers; ++i)
            {
                if (i != m_index)
                {
                    missing += std::max(0LL, m_team.finalValue[i].load() - m_arrivals[static_cast<size_t>(i)]);
                }
            }
        }
    }

    Team& m_team;
    const int m_index;
    const Role m_role;
    std::vector<long long> m_arrivals;
    const Clock::time_point m_created;
    Listener m_listener;
    ref_ptr<Korvix::SharingManager> m_manager;
    ref_ptr<Korvix::Session> m_session;
    std::vector<ref_ptr<Korvix::FloatElement>> m_leaves;
    std::unordered_map<long long, int> m_writerOf;
    std::thread m_thread;
};

// What the writers of a run did.
struct WriterSummary
{
    double opsPerSecond[kWindowCount] = {0, 0, 0};
    double p99Ms[kWindowCount] = {0, 0, 0};
    long long writes = 0;
    long long lost = 0; // unacknowledged writes and writes missing at another writer
    bool converged = true;
    std::string problems;
};

WriterSummary Summarise(std::vector<std::unique_ptr<BenchClient>>& writers, const double seconds[kWindowCount])
{
    WriterSummary summary;
    std::vector<float> latencies[kWindowCount];
    for (std::unique_ptr<BenchClient>& writer : writers)
    {
        for (int w = 0; w < kWindowCount; ++w)
        {
            summary.opsPerSecond[w] += seconds[w] > 0 ? static_cast<double>(writer->acked[static_cast<size_t>(w)]) / seconds[w] : 0;
            latencies[w].insert(latencies[w].end(), writer->latenciesMs[static_cast<size_t>(w)].begin(),
                                writer->latenciesMs[static_cast<size_t>(w)].end());
        }
        summary.writes += writer->writes;
        summary.lost += writer->missing + (writer->lastWriteAcked ? 0 : 1);
        summary.converged = summary.converged && writer->converged;
        if (!writer->error.empty() && summary.problems.empty())
        {
            summary.problems = writer->error;
        }
    }
    for (int w = 0; w < kWindowCount; ++w)
    {
        summary.p99Ms[w] = Percentile(latencies[w], 99);
    }
    return summary;
}

// ---- The server's log ------------------------------------------------------------------------

// The error and warning lines among the log lines from `first` on.
std::vector<std::string> ProblemLines(const std::vector<std::string>& lines, size_t first)
{
    std::vector<std::string> problems;
    for (size_t i = first; i < lines.size(); ++i)
    {
        if (lines[i].compare(0, 7, "Error: ") == 0 || lines[i].compare(0, 9, "Warning: ") == 0)
        {
            problems.push_back(lines[i]);
        }
    }
    return problems;
}

// Whether the line names the peer: its port as a whole number, or its user name.
bool NamesPeer(const std::string& line, unsigned short port, const std::string& userName)
{
    if (!userName.empty() && line.find(userName) != std::string::npos)
    {
        return true;
    }
    const std::string number = std::to_string(port);
    for (size_t at = line.find(number); at != std::string::npos; at = line.find(number, at + 1))
    {
        const bool startsWhole = at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]));
        const size_t end = at + number.size();
        const bool endsWhole = end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]));
        if (startsWhole && endsWhole)
        {
            return true;
        }
    }
    return false;
}

std::string Shortened(const std::string& text, size_t length = 150)
{
    return text.size() <= length ? text : text.substr(0, length) + "...";
}

// ---- Raw session-list clients ------------------------------------------------------------------

bool ConnectList(RawLayerPeer& peer)
{
    return peer.Connect(kListPort, std::chrono::milliseconds(10000)) &&
           peer.Handshake(std::chrono::milliseconds(10000));
}

// The port of a session, from the session list; 0 when it cannot be had.
unsigned short SessionPort(RawLayerPeer& list, const std::string& name)
{
    list.Queue(Korvix::Bench::SessionControlMessage(Korvix::ListSessionsRequest().ToJSONString()), true);
    std::string text;
    if (!list.WaitForText(Korvix::ListSessionsReply::GetMessageType(), text, std::chrono::milliseconds(10000)))
    {
        return 0;
    }
    try
    {
        const Korvix::ListSessionsReply reply(Korvix::JSONMessage::CreateFromMessage(text));
        for (int i = 0; i < reply.GetSessionCount(); ++i)
        {
            if (reply.GetSessionDescriptor(i)->GetName() == name)
            {
                return reply.GetSessionDescriptor(i)->GetPortID();
            }
        }
    }
    catch (...)
    {
    }
    return 0;
}

// ---- Flooders ----------------------------------------------------------------------------------

// A client that connects, joins (on a session port) and then floods, on a thread of its
// own. It stops at the end of its time, on Stop, or when the server drops it.
class Flooder
{
public:
    // `beforeClose` runs on the flooder's thread when the flood has ended, before the
    // flooder closes its connection itself.
    Flooder(unsigned short port, bool sessionPort, bool reliable, const std::function<void()>& beforeClose)
        : m_port(port), m_sessionPort(sessionPort), m_reliable(reliable), m_beforeClose(beforeClose)
    {
        m_thread = std::thread([this] { Main(); });
    }

    ~Flooder()
    {
        Stop();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    static const char* UserName() { return "pb-flooder"; }

    // Waits until connected (and joined); false when that failed.
    bool WaitReady(std::chrono::milliseconds timeout)
    {
        Korvix::Bench::PollUntil([&] { return m_state.load() != kConnecting; }, timeout);
        return m_state.load() == kReady;
    }

    void Go(double seconds)
    {
        m_seconds = seconds;
        m_state = kFlooding;
    }

    void Stop() { m_stop = true; }
    bool Finished() const { return m_state.load() == kFinished || m_state.load() == kFailed; }

    // Results, once Finished.
    std::string error;
    long long sent = 0;
    double floodSeconds = 0;
    bool closed = false;        // the connection ended during the flood
    bool closedByServer = false; // with the server's notice (rather than a time-out)
    double closedAfter = 0;
    unsigned short localPort = 0;

private:
    enum State
    {
        kConnecting,
        kReady,
        kFlooding,
        kFinished,
        kFailed,
    };

    void Main()
    {
        RawLayerPeer peer;
        if (!peer.Connect(m_port, std::chrono::milliseconds(10000)) || !peer.Handshake(std::chrono::milliseconds(10000)))
        {
            error = "the flooder could not connect";
            m_state = kFailed;
            return;
        }
        peer.m_keptTextLimit = 0;
        if (m_sessionPort)
        {
            peer.m_keptTextLimit = 8;
            if (!peer.Join(UserName(), 900001, std::chrono::milliseconds(10000)))
            {
                error = "the flooder could not join";
                m_state = kFailed;
                return;
            }
            peer.m_keptTextLimit = 0;
            peer.Queue(Korvix::Bench::SyncIdentityMessage(UserName(), 900001, 0x5eed0001), true);
        }
        localPort = peer.LocalPort();
        peer.Unthrottle();
        m_state = kReady;
        while (m_state.load() == kReady && !m_stop.load())
        {
            peer.Service(5);
        }

        const std::vector<unsigned char> message =
            m_sessionPort ? Korvix::Bench::SyncAckMessage()
                          : std::vector<unsigned char>(kIgnoredMessage, kIgnoredMessage + sizeof(kIgnoredMessage));
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + Millis(m_seconds);
        while (!m_stop.load() && Clock::now() < end)
        {
            if (peer.Idle())
            {
                for (int i = 0; i < kFloodBatch; ++i)
                {
                    if (!peer.Queue(message.data(), message.size(), m_reliable))
                    {
                        break;
                    }
                    ++sent;
                }
            }
            peer.Service(0);
            if (peer.IsClosed())
            {
                closed = true;
                closedByServer = peer.ClosedByRemote();
                closedAfter = std::chrono::duration<double>(peer.ClosedAt() - start).count();
                break;
            }
        }
        floodSeconds = SecondsSince(start);
        if (m_beforeClose)
        {
            m_beforeClose();
        }
        peer.Close();
        m_state = kFinished;
    }

    const unsigned short m_port;
    const bool m_sessionPort;
    const bool m_reliable;
    const std::function<void()> m_beforeClose;
    double m_seconds = 0;
    std::atomic<int> m_state{kConnecting};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A session-list client that asks for the list at an interval while a flood runs, and
// counts the replies that came within 2 s.
class ListProbe
{
public:
    ListProbe() { m_thread = std::thread([this] { Main(); }); }
    ~ListProbe()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    bool WaitReady(std::chrono::milliseconds timeout)
    {
        Korvix::Bench::PollUntil([&] { return m_state.load() != kConnecting; }, timeout);
        return m_state.load() == kReady;
    }

    // Asks every `interval` seconds for `seconds`, then waits up to 2 s for the last replies.
    void Go(double seconds, double interval)
    {
        m_seconds = seconds;
        m_interval = interval;
        m_state = kAsking;
    }

    bool Finished() const { return m_state.load() >= kFinished; }

    int asked = 0;
    int answeredInTime = 0;
    int answeredLate = 0;

private:
    enum State
    {
        kConnecting,
        kReady,
        kAsking,
        kFinished,
        kFailed,
    };

    void Main()
    {
        RawLayerPeer peer;
        if (!ConnectList(peer))
        {
            m_state = kFailed;
            return;
        }
        m_state = kReady;
        while (m_state.load() == kReady && !m_stop.load())
        {
            peer.Service(5);
        }
        const std::string request = Korvix::ListSessionsRequest().ToJSONString();
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + Millis(m_seconds);
        Clock::time_point next = start;
        std::vector<Clock::time_point> outstanding;
        const std::string& replyType = Korvix::ListSessionsReply::GetMessageType();
        while (!m_stop.load())
        {
            const Clock::time_point now = Clock::now();
            if (now < end && now >= next)
            {
                peer.Queue(Korvix::Bench::SessionControlMessage(request), true);
                outstanding.push_back(now);
                ++asked;
                next += Millis(m_interval);
            }
            peer.Service(2);
            std::string text;
            while (!outstanding.empty() && peer.TakeText(replyType, text))
            {
                if (Clock::now() - outstanding.front() <= std::chrono::seconds(2))
                {
                    ++answeredInTime;
                }
                else
                {
                    ++answeredLate;
                }
                outstanding.erase(outstanding.begin());
            }
            if (now >= end && (outstanding.empty() || now - outstanding.front() > std::chrono::seconds(2)))
            {
                break;
            }
        }
        m_state = kFinished;
    }

    double m_seconds = 0;
    double m_interval = 1;
    std::atomic<int> m_state{kConnecting};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- Scenario runs -------------------------------------------------------------------------------

struct Context
{
    Options options;
    Table table;
    MemoryWatch* watch = nullptr;
};

// "5,755,904 msgs in 20.0 s, 0.29 M/s"
std::string FloodText(long long messages, double seconds)
{
    return Format("%s msgs in %.1f s, %.2f M/s", Grouped(messages).c_str(), seconds,
                  seconds > 0 ? messages / seconds / 1e6 : 0.0);
}

// A peak against the watchdog's limit: "> 2048 MiB" when it tripped.
std::string PeakText(double peak, double before, bool tripped, double limit)
{
    if (tripped)
    {
        return Format("> %.0f MiB (stopped there)", limit);
    }
    return Format("%+.1f MiB (%.1f -> %.1f)", peak - before, before, peak);
}

// Starts the server, or says why not.
bool StartServer(Context& context, ServerProgram& server)
{
    std::string problem;
    if (server.Start(context.options.server, problem))
    {
        return true;
    }
    context.table.Error(problem + Format(". Its last output: %s", Shortened(server.Output(), 300).c_str()));
    return false;
}

// The port of "Default", from the server's session list; 0 (with an error row) when the
// list does not say.
unsigned short DefaultSessionPort(Context& context)
{
    RawLayerPeer list;
    const unsigned short port = ConnectList(list) ? SessionPort(list, kDefaultSession) : 0;
    if (port == 0)
    {
        context.table.Error("the session list did not answer with \"Default\"");
    }
    return port;
}

// Runs writers (and a slow reader) in "Default" until they are set up; false when they
// could not be.
bool SetUpTeam(Context& context, Team& team, std::vector<std::unique_ptr<BenchClient>>& writers,
               std::unique_ptr<BenchClient>* slowReader)
{
    for (int i = 0; i < team.writers; ++i)
    {
        writers.emplace_back(new BenchClient(team, i, Role::Writer));
    }
    int expected = team.writers;
    if (slowReader != nullptr)
    {
        slowReader->reset(new BenchClient(team, 0, Role::SlowReader));
        ++expected;
    }
    const bool ready = Korvix::Bench::PollUntil([&] { return team.ready.load() == expected; },
                                                std::chrono::milliseconds(120000));
    int joined = 0;
    for (std::unique_ptr<BenchClient>& writer : writers)
    {
        joined += writer->joined.load() ? 1 : 0;
    }
    if (!ready || joined < team.writers)
    {
        context.table.Error(Format("the writers could not set up in \"Default\" within 120 s (%d of %d joined)", joined,
                                   team.writers));
        return false;
    }
    return true;
}

// Stops the writers, lets them settle and check, and ends the clients.
void FinishTeam(Team& team, std::vector<BenchClient*> clients, bool serverAlive)
{
    team.window = kOutside;
    team.stopAt = Clock::now();
    team.phase = kStop;
    if (serverAlive)
    {
        Korvix::Bench::PollUntil([&] { return team.stopped.load() == team.writers; }, Millis(team.settleSeconds));
    }
    team.phase = kCheck;
    if (serverAlive)
    {
        Korvix::Bench::PollUntil(
            [&] {
                for (BenchClient* client : clients)
                {
                    if (!client->done.load())
                    {
                        return false;
                    }
                }
                return true;
            },
            Millis(team.settleSeconds + 5));
    }
    team.phase = kLeave;
    for (BenchClient* client : clients)
    {
        client->Join();
    }
}

// a and b: one flood of one port, reliable or not, with writers in "Default".
void RunFlood(Context& context, bool sessionPort, bool reliable)
{
    const Options& options = context.options;
    Table& table = context.table;
    table.Scenario(Format("%s. %s flood, %s", sessionPort ? "a" : "b", sessionPort ? "session-port" : "list-port",
                          reliable ? "reliable" : "unreliable"));

    ServerProgram server;
    if (!StartServer(context, server))
    {
        return;
    }
    const pid_t serverPid = server.GetPid();
    context.watch->Watch(serverPid, true);
    const pid_t self = getpid();

    const unsigned short port = sessionPort ? DefaultSessionPort(context) : kListPort;
    if (port == 0)
    {
        context.watch->Forget(serverPid);
        return;
    }

    Team team(options.writers);
    team.settleSeconds = options.drainSeconds;
    team.probeSeconds = options.quick ? 4 : 10;
    std::vector<std::unique_ptr<BenchClient>> writers;
    if (!SetUpTeam(context, team, writers, nullptr))
    {
        context.watch->Forget(serverPid);
        team.phase = kLeave;
        return;
    }
    // The lines the server logged before the flooder left by itself: lines about its
    // leaving are not lines about a drop.
    std::atomic<size_t> logLinesAtEnd{0};
    Flooder flooder(port, sessionPort, reliable, [&] {
        // The server writes its line as it closes the connection, and the flooder may hear
        // of the close first: the line has a moment to reach the file.
        if (flooder.closedByServer)
        {
            Korvix::Bench::PollUntil(
                [&] {
                    const std::vector<std::string> lines = server.LogLines();
                    return std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& line) { return NamesPeer(line, flooder.localPort, ""); });
                },
                std::chrono::milliseconds(1000));
        }
        logLinesAtEnd = server.LogLines().size();
    });
    ListProbe listProbe;
    if (!flooder.WaitReady(std::chrono::milliseconds(20000)) || !listProbe.WaitReady(std::chrono::milliseconds(20000)))
    {
        table.Error(flooder.error.empty() ? "the list probe could not connect" : flooder.error);
        context.watch->Forget(serverPid);
        team.phase = kLeave;
        return;
    }

    double windowSeconds[kWindowCount] = {0, options.baselineSeconds, 0};
    team.window = kBefore;
    team.phase = kGo;
    std::this_thread::sleep_for(Millis(options.baselineSeconds));

    const double rssBefore = Korvix::Bench::ResidentMiBOf(serverPid);
    const size_t logLinesBefore = server.LogLines().size();
    context.watch->ResetPeak(serverPid);
    context.watch->ResetPeak(self);
    team.window = kMeasured;
    const Clock::time_point floodStart = Clock::now();
    flooder.Go(options.floodSeconds);
    listProbe.Go(options.floodSeconds, options.quick ? 0.25 : 1.0);

    std::unique_ptr<BenchClient> probe;
    bool overLimit = false;
    while (SecondsSince(floodStart) < options.floodSeconds)
    {
        if (!probe && SecondsSince(floodStart) >= 0.25)
        {
            probe.reset(new BenchClient(team, 0, Role::Probe));
        }
        if (context.watch->Tripped(serverPid) || context.watch->Tripped(self) || !server.IsRunning())
        {
            overLimit = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    windowSeconds[kMeasured] = SecondsSince(floodStart);
    flooder.Stop();
    Korvix::Bench::PollUntil([&] { return flooder.Finished(); }, std::chrono::milliseconds(10000));
    const double peak = context.watch->Peak(serverPid);
    const bool serverTripped = context.watch->Tripped(serverPid);
    const bool serverAlive = server.IsRunning();
    if (overLimit && serverAlive)
    {
        // This process passed the limit: the server goes too, so that nothing waits on it.
        server.Kill();
    }
    const bool settle = serverAlive && !overLimit;
    const Clock::time_point floodEnd = Clock::now();

    std::vector<BenchClient*> clients;
    for (std::unique_ptr<BenchClient>& writer : writers)
    {
        clients.push_back(writer.get());
    }
    if (probe)
    {
        clients.push_back(probe.get());
    }
    Korvix::Bench::PollUntil([&] { return listProbe.Finished(); }, std::chrono::milliseconds(settle ? 5000 : 0));
    FinishTeam(team, clients, settle);
    // The server's memory after the flood: at least 2 s (0.5 s in a quick run) after it.
    if (settle)
    {
        const double wait = (options.quick ? 0.5 : 2.0) - SecondsSince(floodEnd);
        if (wait > 0)
        {
            std::this_thread::sleep_for(Millis(wait));
        }
    }
    const double rssAfter = settle ? Korvix::Bench::ResidentMiBOf(serverPid) : 0;
    const WriterSummary summary = Summarise(writers, windowSeconds);
    context.watch->Forget(serverPid);

    std::vector<std::string> logLines = server.LogLines();
    logLines.resize(std::min(logLines.size(), std::max(logLinesAtEnd.load(), logLinesBefore)));
    const std::vector<std::string> problems = ProblemLines(logLines, logLinesBefore);
    int namingLines = 0;
    std::string firstNaming;
    for (const std::string& line : problems)
    {
        if (NamesPeer(line, flooder.localPort, sessionPort ? Flooder::UserName() : ""))
        {
            if (namingLines++ == 0)
            {
                firstNaming = line;
            }
        }
    }
    const std::string stopped = server.Stop(std::chrono::milliseconds(options.quick ? 3000 : 10000));

    // The rows.
    const double limit = context.watch->LimitMiB();
    table.Row("server RSS peak - before", PeakText(peak, rssBefore, serverTripped, limit), "<= 64 MiB",
              !serverTripped && peak - rssBefore <= 64);
    if (settle)
    {
        table.Info("server RSS after - before", Format("%+.1f MiB (%.1f s after the flood)", rssAfter - rssBefore,
                                                       SecondsSince(floodEnd)));
    }
    else
    {
        table.Info("server RSS after - before", serverTripped ? "not measured (server killed at the limit)"
                                                : serverAlive ? "not measured (this process over the limit)"
                                                              : "not measured (the server ended)");
    }
    std::string dropped;
    if (flooder.closed)
    {
        dropped = Format("%.2f s (%s)", flooder.closedAfter,
                         flooder.closedByServer ? "closed by the server" : "lost, no notice");
    }
    else
    {
        dropped = Format("not dropped in %.1f s%s", flooder.floodSeconds, settle ? "" : " (flood stopped)");
    }
    table.Row("flooder dropped after", dropped, "<= 1 s", flooder.closed && flooder.closedAfter <= 1.0);
    table.Row("drop line in server log",
              namingLines == 0 ? Format("none (%zu error/warning lines)", problems.size())
                               : Format("%d line%s name%s the flooder", namingLines, namingLines == 1 ? "" : "s",
                                        namingLines == 1 ? "s" : ""),
              "one line", namingLines == 1);
    if (!firstNaming.empty())
    {
        table.Note("server log: " + Shortened(firstNaming));
    }
    else if (!problems.empty())
    {
        table.Note("server log, first problem during the flood: " + Shortened(problems.front()));
    }
    table.Info("flood sent", FloodText(flooder.sent, flooder.floodSeconds));
    const double before = summary.opsPerSecond[kBefore];
    const double during = summary.opsPerSecond[kMeasured];
    table.Info("writer ops/s before -> during", Format("%.0f -> %.0f (%.0f%%)", before, during,
                                                        before > 0 ? 100.0 * during / before : 0.0));
    table.Row("writer p99 during (before)",
              Format("%.2f ms (%.2f ms)", summary.p99Ms[kMeasured], summary.p99Ms[kBefore]), "< 10 ms",
              summary.p99Ms[kMeasured] > 0 && summary.p99Ms[kMeasured] < 10);
    table.Row("writes lost",
              summary.converged ? Format("%s of %s", Grouped(summary.lost).c_str(), Grouped(summary.writes).c_str())
                                : Format("%s of %s; not settled in %.0f s%s", Grouped(summary.lost).c_str(),
                                         Grouped(summary.writes).c_str(), options.drainSeconds,
                                         settle ? "" : " (server killed)"),
              "0, replicas equal", summary.converged && summary.lost == 0);
    if (probe && probe->joinSeconds >= 0)
    {
        table.Row("new client lists and joins", Format("%.2f s", probe->joinSeconds), "<= 2 s",
                  probe->joinSeconds <= 2.0);
        if (!probe->converged)
        {
            table.Note("the client that joined during the flood did not reach the writers' values");
        }
    }
    else
    {
        table.Row("new client lists and joins", Format("not joined in %.0f s", team.probeSeconds), "<= 2 s", false);
    }
    table.Row("list requests answered in 2 s",
              Format("%d of %d%s", listProbe.answeredInTime, listProbe.asked,
                     listProbe.answeredLate > 0 ? Format(" (%d later)", listProbe.answeredLate).c_str() : ""),
              "all", listProbe.asked > 0 && listProbe.answeredInTime == listProbe.asked);
    if (!summary.problems.empty())
    {
        table.Note("a writer: " + summary.problems);
    }
    if (!stopped.empty() && !serverTripped && !(overLimit && serverAlive))
    {
        table.Note("the server " + stopped);
    }
}

// d: writers in "Default", with a slow reader or without one.
struct SlowRun
{
    bool ran = false;
    double opsPerSecond = 0;
    double p99Ms = 0;
    long long lost = 0;
    long long writes = 0;
    bool converged = false;
    double rssGrowth = 0;
    bool tripped = false;
    // The slow reader's fate.
    bool readerLost = false;
    double readerLostAfter = 0; // from the start of the run
    bool readerCaughtUp = false;
    double readerCaughtUpAfter = 0; // from the end of the writing
    std::vector<std::string> logProblems;
};

SlowRun RunSlowReader(Context& context, bool withReader)
{
    const Options& options = context.options;
    SlowRun run;
    ServerProgram server;
    if (!StartServer(context, server))
    {
        return run;
    }
    const pid_t serverPid = server.GetPid();
    context.watch->Watch(serverPid, true);

    Team team(options.writers);
    team.settleSeconds = options.drainSeconds;
    std::vector<std::unique_ptr<BenchClient>> writers;
    std::unique_ptr<BenchClient> reader;
    if (!SetUpTeam(context, team, writers, withReader ? &reader : nullptr))
    {
        context.watch->Forget(serverPid);
        team.phase = kLeave;
        return run;
    }
    const size_t logLinesBefore = server.LogLines().size();
    const double rssBefore = Korvix::Bench::ResidentMiBOf(serverPid);
    double windowSeconds[kWindowCount] = {0, 0, 0};
    team.window = kMeasured;
    team.phase = kGo;
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < options.slowSeconds && !context.watch->Tripped(serverPid) && server.IsRunning())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    windowSeconds[kMeasured] = SecondsSince(start);
    run.tripped = context.watch->Tripped(serverPid);
    run.rssGrowth = run.tripped ? context.watch->LimitMiB() : Korvix::Bench::ResidentMiBOf(serverPid) - rssBefore;

    std::vector<BenchClient*> clients;
    for (std::unique_ptr<BenchClient>& writer : writers)
    {
        clients.push_back(writer.get());
    }
    if (reader)
    {
        clients.push_back(reader.get());
    }
    FinishTeam(team, clients, server.IsRunning());
    const WriterSummary summary = Summarise(writers, windowSeconds);
    context.watch->Forget(serverPid);
    run.ran = true;
    run.opsPerSecond = summary.opsPerSecond[kMeasured];
    run.p99Ms = summary.p99Ms[kMeasured];
    run.lost = summary.lost;
    run.writes = summary.writes;
    run.converged = summary.converged;
    if (reader)
    {
        run.readerLost = reader->sessionLost;
        run.readerLostAfter = std::chrono::duration<double>(reader->sessionLostAt - start).count();
        run.readerCaughtUp = reader->converged;
        run.readerCaughtUpAfter = reader->convergedAfterSeconds;
    }
    const std::vector<std::string> logLines = server.LogLines();
    run.logProblems = ProblemLines(logLines, std::min(logLinesBefore, logLines.size()));
    const std::string stopped = server.Stop(std::chrono::milliseconds(options.quick ? 3000 : 10000));
    if (!stopped.empty() && !run.tripped)
    {
        context.table.Note(Format("the server (%s the slow reader) ", withReader ? "with" : "without") + stopped);
    }
    return run;
}

void RunSlowReaders(Context& context)
{
    Table& table = context.table;
    table.Scenario("d. slow reader (Update every 2 s)");
    const SlowRun without = RunSlowReader(context, false);
    const SlowRun with = without.ran ? RunSlowReader(context, true) : SlowRun();
    if (!without.ran || !with.ran)
    {
        return;
    }
    const double share = without.opsPerSecond > 0 ? with.opsPerSecond / without.opsPerSecond : 0;
    table.Row("writer ops/s with / without", Format("%.0f / %.0f (%.0f%%)", with.opsPerSecond, without.opsPerSecond,
                                                    100 * share),
              ">= 90%", share >= 0.9);
    table.Info("writer p99 with / without", Format("%.2f / %.2f ms", with.p99Ms, without.p99Ms));
    table.Row("server RSS growth over the run",
              with.tripped ? Format("> %.0f MiB (stopped there)", context.watch->LimitMiB())
                           : Format("%+.1f MiB in %.0f s (without: %+.1f)", with.rssGrowth,
                                    context.options.slowSeconds, without.rssGrowth),
              "<= 64 MiB", !with.tripped && with.rssGrowth <= 64);
    // Nothing else logs errors or warnings in this run: a line is the reader's (the note
    // below shows it).
    const bool logged = !with.logProblems.empty();
    std::string fate;
    bool fatePass = false;
    if (with.readerLost)
    {
        fate = Format("dropped after %.1f s; %s", with.readerLostAfter,
                      with.logProblems.empty() ? "no log line" : "log line below");
        fatePass = logged;
    }
    else if (with.readerCaughtUp)
    {
        fate = Format("caught up %.2f s after the writing", with.readerCaughtUpAfter);
        fatePass = true;
    }
    else
    {
        fate = Format("neither, %.0f s after the writing", context.options.drainSeconds);
    }
    table.Row("slow reader afterwards", fate, "caught up / dropped+log", fatePass);
    if (!with.logProblems.empty())
    {
        table.Note("server log with the slow reader: " + Shortened(with.logProblems.front()));
    }
    table.Row("writes lost (with the reader)",
              Format("%s of %s%s", Grouped(with.lost).c_str(), Grouped(with.writes).c_str(),
                     with.converged ? "" : "; not settled"),
              "0, replicas equal", with.converged && with.lost == 0);
}

// ---- Client children ------------------------------------------------------------------------------

// A child process of this program that runs one client library instance; it prints
// "status key=value ..." lines, read here.
class ClientChild
{
public:
    ClientChild(Context& context, const std::vector<std::string>& arguments) : m_context(context)
    {
        char pattern[] = "/tmp/gw-bench-client-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_workDir = made != nullptr ? made : "/tmp";
        m_started = m_process.Start(context.options.self, arguments, m_workDir, "");
        if (m_started)
        {
            m_context.watch->Watch(m_process.GetPid(), true);
        }
    }

    ~ClientChild()
    {
        if (m_started)
        {
            m_context.watch->Forget(m_process.GetPid());
        }
        m_process.Kill();
        if (m_workDir != "/tmp")
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_workDir, ignored);
        }
    }

    bool Started() const { return m_started; }
    pid_t GetPid() const { return m_process.GetPid(); }
    bool IsRunning() { return m_process.IsRunning(); }
    bool OverLimit() { return m_overLimit || (m_started && m_context.watch->Tripped(m_process.GetPid())); }

    // Reads what the child printed; the last value of each status key is kept.
    void Read()
    {
        for (const std::string& line : m_process.ReadOutputLines())
        {
            if (line.compare(0, 7, "status ") != 0)
            {
                continue;
            }
            std::istringstream fields(line.substr(7));
            for (std::string field; fields >> field;)
            {
                const size_t equals = field.find('=');
                if (equals != std::string::npos)
                {
                    const std::string key = field.substr(0, equals);
                    m_values[key] = field.substr(equals + 1);
                    double& peak = m_peaks[key];
                    peak = std::max(peak, std::atof(m_values[key].c_str()));
                }
            }
        }
    }

    std::string Value(const std::string& key)
    {
        const auto found = m_values.find(key);
        return found == m_values.end() ? std::string() : found->second;
    }

    double Number(const std::string& key) { return std::atof(Value(key).c_str()); }
    // The highest number the key had.
    double Peak(const std::string& key) { return m_peaks[key]; }

    // Reads until `done` holds, the child ends, or the deadline.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                 const std::function<void()>& meanwhile = nullptr)
    {
        return Korvix::Bench::PollUntil(
            [&] {
                if (meanwhile)
                {
                    meanwhile();
                }
                Read();
                return done() || !m_process.IsRunning();
            },
            timeout, std::chrono::milliseconds(meanwhile ? 1 : 10)) &&
               done();
    }

    // Closes the child's input (it prints its last status and ends) and waits for it.
    // The way it ended, when not by itself with status 0.
    std::string Finish(std::chrono::milliseconds timeout)
    {
        // Not watched once it may be reaped: its number could be reused.
        const bool overLimit = OverLimit();
        if (m_started)
        {
            m_context.watch->Forget(m_process.GetPid());
            m_started = false;
        }
        m_overLimit = overLimit;
        m_process.CloseInput();
        const bool ended = WaitFor([&] { return !m_process.IsRunning(); }, timeout) || !m_process.IsRunning();
        Read();
        if (!ended)
        {
            m_process.Kill();
            return "did not end when told; killed";
        }
        const int status = m_process.GetStatus();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        {
            return "";
        }
        return "ended with " + Korvix::Bench::DescribeWaitStatus(status);
    }

private:
    Context& m_context;
    std::string m_workDir;
    ChildProgram m_process;
    bool m_started = false;
    bool m_overLimit = false;
    std::map<std::string, std::string> m_values;
    std::map<std::string, double> m_peaks;
};

// A fake session-list server on the real port and a client child connected to it, which
// has asked for the list; false (with an error row) when the port stays taken or the
// client does not connect.
bool ConnectClientChild(Context& context, RawLayerPeer& fake, std::unique_ptr<ClientChild>& child)
{
    Korvix::Bench::PollUntil([] { return Korvix::IsUdpPortFree(kListPort); }, std::chrono::milliseconds(30000),
                             std::chrono::milliseconds(20));
    if (!fake.Listen(kListPort))
    {
        context.table.Error("UDP port 20602 is taken; the fake session-list server cannot listen");
        return false;
    }
    child.reset(new ClientChild(context, {"--child", "list-client"}));
    if (!child->Started())
    {
        context.table.Error("could not start a client child process");
        return false;
    }
    if (!fake.Accept(std::chrono::milliseconds(15000)) || !fake.Handshake(std::chrono::milliseconds(10000)))
    {
        context.table.Error("the client did not connect to the fake session-list server");
        return false;
    }
    std::string request;
    if (!fake.WaitForText(Korvix::ListSessionsRequest::GetMessageType(), request, std::chrono::milliseconds(10000)))
    {
        context.table.Error("the client did not ask for the session list");
        return false;
    }
    fake.m_keptTextLimit = 0;
    return true;
}

std::string ChildOutcome(Context& context, ClientChild& child, const std::string& finish)
{
    if (child.OverLimit())
    {
        return Format("killed over %.0f MiB", context.watch->LimitMiB());
    }
    return finish.empty() ? "ran to the end" : finish;
}

// c: a hostile session-list server floods the client.
void RunClientFlood(Context& context)
{
    const Options& options = context.options;
    Table& table = context.table;
    table.Scenario("c. hostile server floods a client");
    RawLayerPeer fake;
    std::unique_ptr<ClientChild> started;
    if (!ConnectClientChild(context, fake, started))
    {
        return;
    }
    ClientChild& child = *started;
    fake.Queue(Korvix::Bench::SessionControlMessage(Korvix::ListSessionsReply().ToJSONString()), true);
    if (!child.WaitFor([&] { return child.Value("connected") == "1"; }, std::chrono::milliseconds(10000),
                       [&] { fake.Service(0); }))
    {
        table.Error("the client did not report its connection");
        return;
    }
    const double rssBefore = Korvix::Bench::ResidentMiBOf(child.GetPid());
    context.watch->ResetPeak(child.GetPid());
    long long sent = 0;
    const Clock::time_point start = Clock::now();
    double closedAfter = -1;
    for (int half = 0; half < 2 && closedAfter < 0 && !child.OverLimit(); ++half)
    {
        const bool reliable = half == 0;
        const Clock::time_point end = Clock::now() + Millis(options.clientFloodSeconds);
        Clock::time_point nextRead = Clock::now();
        while (Clock::now() < end && !child.OverLimit() && child.IsRunning())
        {
            if (fake.Idle())
            {
                for (int i = 0; i < kFloodBatch; ++i)
                {
                    if (!fake.Queue(kIgnoredMessage, sizeof(kIgnoredMessage), reliable))
                    {
                        break;
                    }
                    ++sent;
                }
            }
            fake.Service(0);
            if (fake.IsClosed())
            {
                closedAfter = std::chrono::duration<double>(fake.ClosedAt() - start).count();
                break;
            }
            if (Clock::now() >= nextRead)
            {
                child.Read();
                nextRead = Clock::now() + std::chrono::milliseconds(50);
            }
        }
    }
    const double floodSeconds = SecondsSince(start);
    const double peak = context.watch->Peak(child.GetPid());
    const bool tripped = child.OverLimit();
    // What the client still has to work through comes out of its Update.
    child.WaitFor([] { return false; }, Millis(options.quick ? 0.5 : 2), [&] { fake.Service(0); });
    const double rssAfter = Korvix::Bench::ResidentMiBOf(child.GetPid());
    fake.Close();
    const std::string finish = child.Finish(std::chrono::milliseconds(options.quick ? 5000 : 20000));

    table.Row("client RSS peak - before", PeakText(peak, rssBefore, tripped, context.watch->LimitMiB()),
              "<= 64 MiB", !tripped && peak - rssBefore <= 64);
    if (!tripped && rssAfter > 0)
    {
        table.Info("client RSS after - before", Format("%+.1f MiB", rssAfter - rssBefore));
    }
    const double longest = child.Number("longest_ms");
    table.Row("longest Update", Format("%.1f ms%s", longest, tripped ? " (until killed)" : ""), "<= 20 ms",
              !tripped && finish.empty() && longest <= 20);
    table.Info("flood sent, reliable+unreliable", FloodText(sent, floodSeconds));
    table.Info("client outcome", closedAfter >= 0 ? Format("closed the connection after %.2f s", closedAfter)
                                                  : ChildOutcome(context, child, finish));
}

// f: session-list cases against a client.
enum class ListCase
{
    AddedSessions,
    JoinedUsers,
    DuplicateIDs,
};

ref_ptr<Korvix::SessionDescriptorImpl> Descriptor(unsigned int id, const std::string& name)
{
    ref_ptr<Korvix::SessionDescriptorImpl> descriptor(new Korvix::SessionDescriptorImpl());
    descriptor->SetName(name);
    descriptor->SetID(id);
    descriptor->SetSessionType(Korvix::SessionType::PERSISTENT);
    descriptor->SetAddress("127.0.0.1");
    descriptor->SetPortID(20700);
    return descriptor;
}

const unsigned int kMarkerID = 1;
const char* const kMarkerName = "pb-marker";

void RunListCase(Context& context, ListCase which)
{
    const Options& options = context.options;
    Table& table = context.table;
    const int count = which == ListCase::DuplicateIDs ? 300 : options.notices;
    switch (which)
    {
    case ListCase::AddedSessions:
        table.Scenario(Format("f. %s session-added notices", Grouped(count).c_str()));
        break;
    case ListCase::JoinedUsers:
        table.Scenario(Format("f. %s user-joined, one session", Grouped(count).c_str()));
        break;
    case ListCase::DuplicateIDs:
        table.Scenario("f. list reply: 300 entries of one ID");
        break;
    }
    RawLayerPeer fake;
    std::unique_ptr<ClientChild> started;
    if (!ConnectClientChild(context, fake, started))
    {
        return;
    }
    ClientChild& child = *started;

    // The first reply lists a marker session; the last message closes it. Once the client
    // no longer lists the marker, it has handled everything sent before.
    Korvix::ListSessionsReply reply;
    std::vector<ref_ptr<Korvix::SessionDescriptorImpl>> listed{Descriptor(kMarkerID, kMarkerName)};
    if (which == ListCase::JoinedUsers)
    {
        listed.push_back(Descriptor(2, "pb-crowd"));
    }
    if (which == ListCase::DuplicateIDs)
    {
        for (int i = 0; i < count; ++i)
        {
            listed.push_back(Descriptor(5, "pb-dup"));
        }
    }
    reply.SetSessionCount(static_cast<int>(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i)
    {
        reply.SetSessionDescriptor(static_cast<int>(i), listed[i]);
    }
    const Clock::time_point start = Clock::now();
    fake.Queue(Korvix::Bench::SessionControlMessage(reply.ToJSONString()), true);
    if (!child.WaitFor([&] { return child.Value("marker") == "1"; }, std::chrono::milliseconds(20000),
                       [&] { fake.Service(0); }))
    {
        table.Error("the client did not list the first reply");
        return;
    }
    const double rssBefore = Korvix::Bench::ResidentMiBOf(child.GetPid());
    const int warningsBefore = which == ListCase::DuplicateIDs ? 0 : static_cast<int>(child.Number("warnings"));
    context.watch->ResetPeak(child.GetPid());

    // The notices, as fast as the connection takes them.
    int next = 0;
    const int total = which == ListCase::DuplicateIDs ? 0 : count;
    while (next < total && child.IsRunning() && fake.IsConnected())
    {
        if (fake.Idle())
        {
            for (int i = 0; i < 256 && next < total; ++i, ++next)
            {
                std::string text;
                if (which == ListCase::AddedSessions)
                {
                    Korvix::SessionAddedMsg added;
                    const unsigned int id = 1000 + static_cast<unsigned int>(next);
                    added.SetSessionDescriptor(Descriptor(id, "pb-s" + std::to_string(id)));
                    text = added.ToJSONString();
                }
                else
                {
                    text = Korvix::UserJoinedSessionMsg(2, "pb-u" + std::to_string(next), 1000 + next, false)
                               .ToJSONString();
                }
                fake.Queue(Korvix::Bench::SessionControlMessage(text), true);
            }
        }
        fake.Service(1);
        child.Read();
    }
    fake.Queue(Korvix::Bench::SessionControlMessage(Korvix::SessionClosedMsg(kMarkerID).ToJSONString()), true);
    const double deadline = options.quick ? 20 : 120;
    // A client may also close a connection that sends more than it takes.
    const bool handled = child.WaitFor([&] { return child.Value("marker") == "0" || fake.IsClosed(); },
                                       Millis(deadline), [&] { fake.Service(0); }) &&
                         !fake.IsClosed();
    const bool closed = fake.IsClosed();
    const double handledAfter =
        closed ? std::chrono::duration<double>(fake.ClosedAt() - start).count() : SecondsSince(start);
    // The most the client held at once (losing the connection empties its list).
    const int sessionsKept = static_cast<int>(child.Peak("sessions"));
    const int usersKept = static_cast<int>(child.Peak("max_users"));
    const int duplicatesKept = static_cast<int>(child.Peak("dups"));
    const bool ended = handled || closed;
    const int warnings = static_cast<int>(child.Number("warnings")) - warningsBefore;
    const std::string firstWarning = child.Value("first_warning");
    const double peak = context.watch->Peak(child.GetPid());
    const bool tripped = child.OverLimit();
    fake.Close();
    const std::string finish = child.Finish(std::chrono::milliseconds(options.quick ? 5000 : 30000));

    const double longest = child.Number("longest_ms");
    switch (which)
    {
    case ListCase::AddedSessions:
    {
        table.Row("sessions kept (most at once)", Grouped(sessionsKept), "<= 1,024", ended && sessionsKept <= 1024);
        break;
    }
    case ListCase::JoinedUsers:
    {
        table.Row("users kept (most at once)", Grouped(usersKept), "<= 1,024", ended && usersKept <= 1024);
        break;
    }
    case ListCase::DuplicateIDs:
    {
        table.Row("sessions kept for the ID", Grouped(duplicatesKept), "1 (later replaces)",
                  ended && duplicatesKept == 1);
        break;
    }
    }
    table.Row("longest Update", Format("%.1f ms", longest), "<= 20 ms", finish.empty() && !tripped && longest <= 20);
    table.Row("client warnings and errors", Grouped(warnings), "1", warnings == 1);
    table.Info("all handled", handled  ? Format("in %.2f s", handledAfter)
                              : closed ? Format("no: the client closed the connection after %.2f s", handledAfter)
                                       : Format("not within %.0f s (%s)", deadline,
                                                ChildOutcome(context, child, finish).c_str()));
    table.Info("client RSS peak - before", PeakText(peak, rssBefore, tripped, context.watch->LimitMiB()));
    if (!firstWarning.empty())
    {
        table.Note("client's first warning: " + Shortened(firstWarning));
    }
}

// e: a large tree reaches a new client.
void RunLargeTree(Context& context)
{
    const Options& options = context.options;
    Table& table = context.table;
    table.Scenario(Format("e. %s-op tree to a new client", Grouped(options.treeOperations).c_str()));
    ServerProgram server;
    if (!StartServer(context, server))
    {
        return;
    }
    const pid_t serverPid = server.GetPid();
    context.watch->Watch(serverPid, true);
    const double deadline = options.quick ? 60 : 900;

    ClientChild writer(context, {"--child", "tree-writer", std::to_string(options.treeOperations)});
    if (!writer.Started())
    {
        table.Error("could not start the writer child process");
        context.watch->Forget(serverPid);
        return;
    }
    const Clock::time_point writeStart = Clock::now();
    const bool written = writer.WaitFor([&] { return writer.Value("phase") == "acknowledged"; }, Millis(deadline));
    const double writeSeconds = SecondsSince(writeStart);
    if (!written)
    {
        const std::string phase = writer.Value("phase");
        if (writer.OverLimit() || context.watch->Tripped(serverPid))
        {
            table.Row("tree written and acknowledged",
                      Format("%s over %.0f MiB while %s", writer.OverLimit() ? "writer" : "server",
                             context.watch->LimitMiB(), phase.empty() ? "starting" : phase.c_str()),
                      "", Mark::Fail);
        }
        else if (!server.IsRunning())
        {
            table.Row("tree written and acknowledged",
                      Format("no: the server %s", server.Stop(std::chrono::milliseconds(0)).c_str()), "",
                      Mark::Fail);
        }
        else
        {
            table.Error(Format("the writer did not build and upload the tree within %.0f s (%s; %s)", deadline,
                               phase.empty() ? "no status" : phase.c_str(),
                               writer.IsRunning() ? "still running" : "ended"));
        }
        context.watch->Forget(serverPid);
        return;
    }
    const double serverRss = Korvix::Bench::ResidentMiBOf(serverPid);
    const std::string writerDigest = writer.Value("digest");

    ClientChild joiner(context, {"--child", "tree-joiner", std::to_string(options.treeOperations),
                                 Format("%.0f", deadline)});
    const bool joined = joiner.WaitFor([&] { return joiner.Value("phase") == "done"; }, Millis(deadline + 10),
                                       [&] { writer.Read(); });
    const std::string joinerFinish = joiner.Finish(std::chrono::milliseconds(10000));
    writer.Finish(std::chrono::milliseconds(options.quick ? 5000 : 30000));
    context.watch->Forget(serverPid);
    const std::string stopped = server.Stop(std::chrono::milliseconds(options.quick ? 5000 : 30000));
    if (!stopped.empty())
    {
        table.Note("the server " + stopped);
    }

    const bool tripped = joiner.OverLimit();
    const double longest = joiner.Number("longest_ms");
    table.Row("longest Update of the joiner",
              Format("%.1f ms%s", longest, joined ? "" : tripped ? " (until killed)" : " (until it gave up)"),
              "<= 20 ms", joined && longest <= 20);
    const std::string synced = joiner.Value("synced_s");
    table.Info("time to IsFullySynced", synced.empty() ? "never" : synced + " s");
    const std::string digest = joiner.Value("digest");
    table.Row("tree equal to the writer's",
              digest.empty() ? Format("not compared (%s)", tripped ? "joiner over the limit"
                                                           : joinerFinish.empty() ? "tree incomplete"
                                                                                  : joinerFinish.c_str())
              : digest == writerDigest ? Format("equal (%s elements)", Grouped(std::atoll(joiner.Value("elements").c_str())).c_str())
                                       : Format("DIFFERS (%s elements)", Grouped(std::atoll(joiner.Value("elements").c_str())).c_str()),
              "equal", !digest.empty() && digest == writerDigest);
    const std::string early = joiner.Value("synced_early");
    table.Row("IsFullySynced before whole tree",
              early.empty() ? "not seen" : early == "0" ? "never" : "yes, with " + early + " elements", "never",
              early == "0");
    table.Info("writer built and uploaded it", Format("in %.1f s; server RSS then %.0f MiB", writeSeconds, serverRss));
}

// g: the server's memory per connection.
void RunConnectionMemory(Context& context, bool join)
{
    const Options& options = context.options;
    Table& table = context.table;
    ServerProgram server;
    if (!StartServer(context, server))
    {
        return;
    }
    const pid_t serverPid = server.GetPid();
    context.watch->Watch(serverPid, true);
    const unsigned short port = join ? DefaultSessionPort(context) : kListPort;
    if (port == 0)
    {
        context.watch->Forget(serverPid);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = Korvix::Bench::ResidentMiBOf(serverPid);
    std::vector<std::unique_ptr<RawLayerPeer>> peers;
    const auto serviceAll = [&] {
        for (std::unique_ptr<RawLayerPeer>& peer : peers)
        {
            peer->Service(0);
        }
    };
    std::string problem;
    for (int i = 0; i < options.connections && problem.empty() && !context.watch->Tripped(serverPid); ++i)
    {
        std::unique_ptr<RawLayerPeer> peer(new RawLayerPeer());
        peer->m_keptTextLimit = 8;
        if (!peer->Connect(port, std::chrono::milliseconds(10000)) ||
            !peer->Handshake(std::chrono::milliseconds(10000)))
        {
            problem = Format("connection %d could not connect", i + 1);
            break;
        }
        if (join)
        {
            const std::string name = "pb-idle-" + std::to_string(i);
            if (!peer->Join(name, 700000 + i, std::chrono::milliseconds(10000)))
            {
                problem = Format("client %d could not join", i + 1);
                break;
            }
            peer->Queue(Korvix::Bench::SyncIdentityMessage(name, 700000 + i, 0x6000 + i), true);
            peer->m_keptTextLimit = 0;
        }
        peers.push_back(std::move(peer));
        if (i % 16 == 15)
        {
            serviceAll();
        }
    }
    // Settled: every connection serviced for a while.
    const Clock::time_point settle = Clock::now();
    while (SecondsSince(settle) < 1.0)
    {
        serviceAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double after = Korvix::Bench::ResidentMiBOf(serverPid);
    const size_t connected = static_cast<size_t>(std::count_if(
        peers.begin(), peers.end(), [](const std::unique_ptr<RawLayerPeer>& peer) { return peer->IsConnected(); }));
    peers.clear();
    context.watch->Forget(serverPid);
    server.Stop(std::chrono::milliseconds(10000));
    if (!problem.empty())
    {
        table.Note(problem);
    }
    const std::string what = join ? "per joined client" : "per idle list connection";
    if (connected == 0)
    {
        table.Info(what, "not measured");
        return;
    }
    table.Info(what, Format("%.1f KiB (%+.2f MiB over %zu)", (after - before) * 1024.0 / connected, after - before,
                            connected));
}

// ---- Child processes: one client each --------------------------------------------------------------

// True once standard input has ended (the parent closed it).
bool InputEnded()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
    {
        return false;
    }
    char byte;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

// The longest Update of a frame loop.
class UpdateTimer
{
public:
    void Update(Korvix::SharingManager& client)
    {
        const Clock::time_point start = Clock::now();
        client.Update();
        const double ms = Milliseconds(Clock::now() - start);
        if (m_measuring)
        {
            m_longestMs = std::max(m_longestMs, ms);
        }
        ++m_updates;
    }
    void StartMeasuring() { m_measuring = true; }
    double LongestMs() const { return m_longestMs; }
    long long Updates() const { return m_updates; }

private:
    bool m_measuring = false;
    double m_longestMs = 0;
    long long m_updates = 0;
};

// The text as one word of a status line.
std::string OneWord(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    std::replace(text.begin(), text.end(), '\n', '_');
    return text;
}

// A client of the session list: prints what it lists every 100 ms until its input ends.
int RunListClientChild()
{
    ref_ptr<Korvix::SharingManager> manager = CreateClient("pb-listener");
    const ref_ptr<Korvix::SessionManager>& sessions = manager->GetSessionManager();
    UpdateTimer timer;
    Clock::time_point nextStatus = Clock::now();
    const Clock::time_point giveUp = Clock::now() + std::chrono::minutes(15);
    bool ended = false;
    while (!ended && Clock::now() < giveUp)
    {
        timer.Update(*manager);
        const bool connected = sessions->IsServerConnected();
        if (connected)
        {
            timer.StartMeasuring();
        }
        ended = InputEnded();
        if (Clock::now() >= nextStatus || ended)
        {
            int marker = 0;
            int dups = 0;
            int maxUsers = 0;
            const int count = sessions->GetSessionCount();
            for (int i = 0; i < count; ++i)
            {
                const ref_ptr<Korvix::Session> session = sessions->GetSession(i);
                const std::string& name = session->GetName()->GetString();
                marker += name == kMarkerName ? 1 : 0;
                dups += name == "pb-dup" ? 1 : 0;
                maxUsers = std::max(maxUsers, session->GetUserCount());
            }
            std::printf("status connected=%d sessions=%d marker=%d dups=%d max_users=%d longest_ms=%.2f updates=%lld "
                        "warnings=%d first_warning=%s\n",
                        connected ? 1 : 0, count - marker, marker, dups, maxUsers, timer.LongestMs(), timer.Updates(),
                        ProcessLogWriter().Count(), OneWord(ProcessLogWriter().First()).c_str());
            std::fflush(stdout);
            nextStatus = Clock::now() + std::chrono::milliseconds(100);
        }
        manager->WaitUntilUpdateDue(16);
    }
    manager = nullptr;
    return 0;
}

std::string ObjectName(long long index)
{
    return "o" + std::to_string(index);
}

// Order-free digest of a tree: the count and the sum of one hash per element (its GUID,
// which comes from its path, its type and its value).
struct TreeDigest
{
    long long elements = 0;
    unsigned long long sum = 0;

    std::string Text() const { return Format("%lld:%016llx", elements, sum); }
};

unsigned long long Mix(unsigned long long value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return value;
}

TreeDigest Digest(const ref_ptr<Korvix::ObjectElement>& root, bool values = true)
{
    TreeDigest digest;
    std::vector<ref_ptr<Korvix::ObjectElement>> pending{root};
    while (!pending.empty())
    {
        const ref_ptr<Korvix::ObjectElement> object = pending.back();
        pending.pop_back();
        const int count = object->GetElementCount();
        for (int i = 0; i < count; ++i)
        {
            const ref_ptr<Korvix::Element> element = object->GetElementAt(i);
            ++digest.elements;
            const ref_ptr<Korvix::ObjectElement> child = Korvix::ObjectElement::Cast(element);
            if (child)
            {
                pending.push_back(child);
            }
            if (!values)
            {
                continue;
            }
            unsigned long long hash = Mix(static_cast<unsigned long long>(element->GetGUID()) * 31 +
                                          static_cast<unsigned long long>(element->GetElementType()));
            const ref_ptr<Korvix::IntElement> integer = Korvix::IntElement::Cast(element);
            if (integer)
            {
                hash = Mix(hash ^ static_cast<unsigned long long>(integer->GetValue()));
            }
            digest.sum += hash;
        }
    }
    return digest;
}

bool JoinDefault(Korvix::SharingManager& client, UpdateTimer* timer, std::chrono::milliseconds timeout)
{
    const auto pump = [&](const std::function<bool()>& until) {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!until())
        {
            if (Clock::now() >= deadline)
            {
                return false;
            }
            if (timer != nullptr)
            {
                timer->Update(client);
            }
            else
            {
                client.Update();
            }
            client.WaitUntilUpdateDue(16);
        }
        return true;
    };
    return Korvix::Bench::JoinDefaultSession(client, pump);
}

// Builds a tree of `operations` creations in "Default", waits until the server has
// acknowledged all of it, prints its digest and stays joined until its input ends.
int RunTreeWriterChild(long long operations)
{
    ref_ptr<Korvix::SharingManager> manager = CreateClient("pb-tree-writer");
    std::printf("status phase=joining\n");
    std::fflush(stdout);
    if (!JoinDefault(*manager, nullptr, std::chrono::milliseconds(30000)))
    {
        std::printf("status phase=could-not-join\n");
        return 1;
    }
    std::printf("status phase=building\n");
    std::fflush(stdout);
    const ref_ptr<Korvix::ObjectElement> root = manager->GetRootSyncObject();
    const ref_ptr<XString> objectType(new XString("PbTree"));
    const long long perObject = 1000; // the object and 999 leaves
    long long made = 0;
    for (long long object = 0; made < operations; ++object)
    {
        const ref_ptr<Korvix::ObjectElement> parent = root->CreateObjectElement(new XString(ObjectName(object)), objectType);
        ++made;
        for (long long leaf = 1; leaf < perObject && made < operations; ++leaf, ++made)
        {
            parent->CreateIntElement(new XString("i" + std::to_string(leaf)), static_cast<int>(made));
        }
    }
    std::printf("status phase=uploading\n");
    std::fflush(stdout);
    bool acknowledged = false;
    while (!InputEnded())
    {
        manager->Update();
        if (!acknowledged && Korvix::Bench::AcknowledgedByServer(*manager))
        {
            acknowledged = true;
            std::printf("status digest=%s phase=acknowledged\n", Digest(root).Text().c_str());
            std::fflush(stdout);
        }
        manager->WaitUntilUpdateDue(16);
    }
    manager = nullptr;
    return 0;
}

// Joins "Default" and receives the tree; prints its longest Update, when IsFullySynced
// first held and whether the tree was whole then, and the digest.
int RunTreeJoinerChild(long long operations, double seconds)
{
    ref_ptr<Korvix::SharingManager> manager = CreateClient("pb-tree-joiner");
    UpdateTimer timer;
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + Millis(seconds);
    if (!JoinDefault(*manager, &timer, std::chrono::milliseconds(30000)))
    {
        std::printf("status phase=could-not-join\n");
        std::printf("status phase=done\n");
        return 1;
    }
    timer.StartMeasuring();
    const ref_ptr<Korvix::ObjectElement> root = manager->GetRootSyncObject();
    bool seenSynced = false;
    long long earlyElements = 0;
    bool whole = false;
    Clock::time_point nextStatus = Clock::now();
    Clock::time_point nextCount = Clock::now();
    while (!whole && Clock::now() < giveUp && !InputEnded())
    {
        timer.Update(*manager);
        // IsFullySynced of the client's sync manager waits for every peer, the paired
        // device too, which this client does not have: its server peer is what tells.
        if (Korvix::Bench::AcknowledgedByServer(*manager) && Clock::now() >= nextCount)
        {
            const long long elements = Digest(root, false).elements;
            if (!seenSynced)
            {
                seenSynced = true;
                if (elements < operations)
                {
                    earlyElements = elements;
                }
                else
                {
                    std::printf("status synced_s=%.2f\n", SecondsSince(start));
                }
            }
            whole = elements >= operations;
            if (whole && earlyElements > 0)
            {
                std::printf("status synced_s=%.2f\n", SecondsSince(start));
            }
            // Counting is not free: at most once a second after the first time.
            nextCount = Clock::now() + std::chrono::seconds(1);
        }
        if (Clock::now() >= nextStatus)
        {
            std::printf("status longest_ms=%.2f updates=%lld\n", timer.LongestMs(), timer.Updates());
            std::fflush(stdout);
            nextStatus = Clock::now() + std::chrono::milliseconds(200);
        }
        manager->WaitUntilUpdateDue(16);
    }
    const TreeDigest digest = Digest(root);
    std::printf("status longest_ms=%.2f updates=%lld elements=%lld synced_early=%lld\n", timer.LongestMs(),
                timer.Updates(), digest.elements, seenSynced ? earlyElements : -1LL);
    if (whole)
    {
        std::printf("status digest=%s\n", digest.Text().c_str());
    }
    std::printf("status phase=done\n");
    std::fflush(stdout);
    manager = nullptr;
    return 0;
}

int RunChild(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "list-client")
    {
        return RunListClientChild();
    }
    if (mode == "tree-writer" && argc > 3)
    {
        return RunTreeWriterChild(std::atoll(argv[3]));
    }
    if (mode == "tree-joiner" && argc > 4)
    {
        return RunTreeJoinerChild(std::atoll(argv[3]), std::atof(argv[4]));
    }
    std::fprintf(stderr, "unknown child mode\n");
    return 2;
}

// ---- Main ----------------------------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--quick")
        {
            options.quick = true;
            options.floodSeconds = 1.5;
            options.baselineSeconds = 0.5;
            options.drainSeconds = 5;
            options.clientFloodSeconds = 1;
            options.slowSeconds = 4.5;
            options.treeOperations = 100000;
            options.notices = 5000;
            options.connections = 32;
        }
        else if (argument == "--scenarios" && hasValue)
        {
            options.scenarios = argv[++i];
        }
        else if (argument == "--flood" && hasValue)
        {
            options.floodSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--baseline" && hasValue)
        {
            options.baselineSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--drain" && hasValue)
        {
            options.drainSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--client-flood" && hasValue)
        {
            options.clientFloodSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--slow" && hasValue)
        {
            options.slowSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--writers" && hasValue)
        {
            options.writers = std::atoi(argv[++i]);
        }
        else if (argument == "--tree" && hasValue)
        {
            options.treeOperations = std::atoll(argv[++i]);
        }
        else if (argument == "--notices" && hasValue)
        {
            options.notices = std::atoi(argv[++i]);
        }
        else if (argument == "--connections" && hasValue)
        {
            options.connections = std::atoi(argv[++i]);
        }
        else if (argument == "--limit-mib" && hasValue)
        {
            options.limitMiB = std::atof(argv[++i]);
        }
        else if (argument == "--server" && hasValue)
        {
            options.server = argv[++i];
        }
        else
        {
            return false;
        }
    }
    return options.floodSeconds > 0 && options.baselineSeconds > 0 && options.drainSeconds > 0 &&
           options.clientFloodSeconds > 0 && options.slowSeconds > 0 && options.writers >= 2 &&
           options.treeOperations >= 1 && options.notices >= 1 && options.connections >= 1 &&
           options.limitMiB > 0 && !options.server.empty() &&
           options.scenarios.find_first_not_of("abcdefg") == std::string::npos;
}

bool Wants(const Options& options, char scenario)
{
    return options.scenarios.find(scenario) != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child")
    {
        return RunChild(argc, argv);
    }

    Context context;
    Options& options = context.options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--quick] [--scenarios abcdefg] [--flood S] [--baseline S] [--drain S] "
                     "[--client-flood S] [--slow S] [--writers N] [--tree N] [--notices N] [--connections N] "
                     "[--limit-mib N] [--server PATH]\n",
                     argv[0]);
        return 2;
    }
    if (access(options.server.c_str(), X_OK) != 0)
    {
        std::fprintf(stderr, "PeerBoundsBench: no server program at '%s' (--server PATH)\n", options.server.c_str());
        return 2;
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
    {
        std::fprintf(stderr, "PeerBoundsBench: cannot find its own program\n");
        return 2;
    }
    options.self.assign(self, static_cast<size_t>(length));
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "PeerBoundsBench: ENet failed to initialise\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    MemoryWatch watch(options.limitMiB);
    watch.Watch(getpid(), false);
    context.watch = &watch;

    std::printf("PeerBoundsBench: one hostile or slow peer against the Release server and the client library, on "
                "loopback; a fresh server per run.\n");
    std::printf("Floods of %.1f s (%.1f s of writing before), %d writers in \"Default\", client floods of 2 x %.1f s, "
                "slow-reader runs of %.1f s, a %s-creation tree, %s notices, %d connections; watchdog at %.0f MiB.\n\n",
                options.floodSeconds, options.baselineSeconds, options.writers, options.clientFloodSeconds,
                options.slowSeconds, Grouped(options.treeOperations).c_str(), Grouped(options.notices).c_str(),
                options.connections, options.limitMiB);
    context.table.Header();

    if (Wants(options, 'a'))
    {
        RunFlood(context, true, true);
        RunFlood(context, true, false);
    }
    if (Wants(options, 'b'))
    {
        RunFlood(context, false, true);
        RunFlood(context, false, false);
    }
    if (Wants(options, 'c'))
    {
        RunClientFlood(context);
    }
    if (Wants(options, 'd'))
    {
        RunSlowReaders(context);
    }
    if (Wants(options, 'e'))
    {
        RunLargeTree(context);
    }
    if (Wants(options, 'f'))
    {
        RunListCase(context, ListCase::AddedSessions);
        RunListCase(context, ListCase::JoinedUsers);
        RunListCase(context, ListCase::DuplicateIDs);
    }
    if (Wants(options, 'g'))
    {
        context.table.Scenario("g. server memory per connection");
        RunConnectionMemory(context, false);
        RunConnectionMemory(context, true);
    }
    context.table.Footer();
    return context.table.HasErrors() ? 1 : 0;
}
