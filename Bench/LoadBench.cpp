// Load benchmark: the real GatherwellServer and N clients of one session, each client a
// thread of this process with a sharing manager of its own (the client library as an
// application runs it: session list, session, both trees), writing into one shared tree
// in a closed loop. Prints one table row per client count; then one row per number K of
// sessions run at once on one server, each with its own clients and tree; and the
// server's cost with idle sessions.
//
// The workload, the one other systems are compared on:
// - one session, whose application root holds objects g0..g9, each with objects s0..s9,
//   each with leaves k0..k9: 1,000 leaves, of which 830 floats, 100 strings of 24 bytes,
//   50 bools and 20 float arrays of 3 values;
// - every client keeps one write outstanding: it changes a leaf, then waits until the
//   server has acknowledged the change before it makes the next one;
// - a write goes to one of 10 hot float leaves (g0..g9/s0/k0) one time in ten, and to one
//   of the other 990 leaves otherwise, drawn uniformly;
// - a float or string is set, one element of an array is replaced, a bool is toggled;
// - warm-up, then the measured time; then every client's tree is compared with the tree
//   that a client joining afterwards receives, which is the server's tree.
//
// Each written value is unique on its leaf (a per-leaf sequence number is the float, the
// array element, or part of the string), so an arrival at another client's listener can
// be matched with the write it carries and the time of that write. A bool can only
// toggle: its arrival is matched with the oldest write of that value by another client
// that this client has not yet matched.
//
// What the table shows, per client count N:
// - acked/s: writes whose acknowledgement came back during the measured time, per second;
// - applied/s: writes announced to a listener of another client during the measured time,
//   per second (each write is applied at N-1 other clients); "share" divides it by
//   (N-1) x acked/s: a write that lost to a concurrent write of the same leaf is never
//   applied elsewhere;
// - latency p50/p95/p99 from the change at one client to the listener callback at each
//   other client, for writes made during the measured time, in ms and as a multiple of
//   the raw ENet round trip measured at the start of the same run (Bench/RawEnetBaseline.h);
// - the server's resident memory when idle (fresh server, no client) and after the run
//   (clients still joined);
// - the server's processor time (user and system, all its threads) over the measured
//   time, as a share of one core, and divided by the writes acknowledged in that time.
// The rows with K sessions show the same in all sessions together (each session gets the
// workload above, with its own clients), and the throughput as a multiple of the row with
// one session.
// The rows of one session run again with a share of the datagrams lost (--loss, in percent;
// 0, 1 and 5 by default): this process's peers and the server's drop that share of what
// they receive, at random from a fixed seed (the simulated link of the reliable-UDP layer,
// Private/Transport/ReliableUdp/LinkSimulator.h), so every direction loses it once. The
// rows of K sessions run without loss.
// Last, a fresh server with only its "Default" session, then with as many persistent
// sessions as it accepts up to the total asked for (256, "Default" included) and no
// client joined: resident memory, and CPU time over a few seconds as a share of one core.
//
// Usage: LoadBench [--quick] [--clients 2,8,32,64,128|none] [--loss 0,1,5]
//                  [--session-counts 1,2,4,8|none] [--writers-per-session 4] [--warmup S]
//                  [--measure S] [--sessions N] [--idle-seconds S] [--round-trips N]
//                  [--server PATH] [--key]
// --clients: the rows of one session; --session-counts and --writers-per-session: the rows
// of K sessions at once; --sessions: the idle sessions asked for.
// --key runs everything with an access key: the server with -key-file on a fresh key, every
// client keyed with it, so that every message is sealed.
// --quick is a smoke run: 2 clients at 0% and 5% loss, 2 sessions of 2 clients, 0.2 s +
// 0.5 s each, 8 idle sessions over 0.5 s, 200 round trips.
// ci-run: --quick
// Exit status 0 when every run completed and every replica equalled the server's tree.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "Bench/RawEnetBaseline.h"
#include "Bench/SharingClientSteps.h"
#include "Private/Transport/ReliableUdp/LinkSimulator.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Public/ObjectElement.h"
#include "Server/Core/PortProbe.h"
#include "Harness/ServerTestDriver.h"
#include "Harness/SyncTreeSnapshot.h"

#ifndef GW_SERVER_PROGRAM
#define GW_SERVER_PROGRAM ""
#endif

namespace
{

using Korvix::ref_ptr;
using Korvix::XString;
using Korvix::Bench::AcknowledgedByServer;
using Korvix::Bench::Clock;
using Korvix::Test::ClientHost;
using Korvix::Test::ListClient;
using Korvix::Test::ServerProcess;

// With --key: the key file the server is started with, and its key for the clients.
std::string g_keyFile;
Korvix::AccessKey g_accessKey;

// A test client host keyed like the load clients.
void KeyHost(ClientHost& host)
{
    Korvix::XSocketManagerImpl* manager = Korvix::reflection_cast<Korvix::XSocketManagerImpl>(host.GetSocketManager());
    if (manager != nullptr)
    {
        manager->SetAccessKey(g_accessKey);
    }
}
using Korvix::Test::SessionClient;
using Korvix::Test::TreeSnapshot;

const unsigned short kListPort = 20602;
// Clients that join at once, at most (see RunLoad).
const size_t kJoinWave = 32;

// ---- The tree ----------------------------------------------------------------------------

const int kGroups = 10;
const int kSubgroups = 10;
const int kLeavesPerSubgroup = 10;
const int kLeafCount = kGroups * kSubgroups * kLeavesPerSubgroup;
const int kArraySize = 3;
const int kHotLeafCount = 10;
const size_t kStringBytes = 24;

enum class LeafKind
{
    Float,
    String,
    Bool,
    FloatArray,
};

// Leaf i is g(i/100)/s(i/10%10)/k(i%10). k9 is a string (100), k8 of an even s a bool
// (50), k7 of s0 and s5 a float array (20), every other leaf a float (830).
LeafKind KindOf(int leaf)
{
    const int k = leaf % kLeavesPerSubgroup;
    const int s = leaf / kLeavesPerSubgroup % kSubgroups;
    if (k == 9)
    {
        return LeafKind::String;
    }
    if (k == 8 && s % 2 == 0)
    {
        return LeafKind::Bool;
    }
    if (k == 7 && s % 5 == 0)
    {
        return LeafKind::FloatArray;
    }
    return LeafKind::Float;
}

// The hot leaves: g0..g9/s0/k0, all floats.
int HotLeaf(int index)
{
    return index * kSubgroups * kLeavesPerSubgroup;
}

bool IsHot(int leaf)
{
    return leaf % (kSubgroups * kLeavesPerSubgroup) == 0;
}

ref_ptr<XString> Name(char prefix, int index)
{
    return new XString(std::string(1, prefix) + std::to_string(index));
}

// A 24-byte string that carries the leaf and the write's sequence number.
std::string StringValue(int leaf, unsigned int sequence)
{
    // Room for any int, though a leaf index has three digits and the text is 24 bytes.
    char text[64];
    std::snprintf(text, sizeof(text), "L%03d:%010u:payload.", leaf, sequence);
    return std::string(text).substr(0, kStringBytes);
}

unsigned int SequenceOfString(const std::string& text)
{
    return text.size() > 5 ? static_cast<unsigned int>(std::strtoul(text.c_str() + 5, nullptr, 10)) : 0;
}

void BuildTree(const ref_ptr<Korvix::ObjectElement>& root)
{
    const ref_ptr<XString> objectType(new XString("LoadGroup"));
    for (int g = 0; g < kGroups; ++g)
    {
        const ref_ptr<Korvix::ObjectElement> group = root->CreateObjectElement(Name('g', g), objectType);
        for (int s = 0; s < kSubgroups; ++s)
        {
            const ref_ptr<Korvix::ObjectElement> subgroup = group->CreateObjectElement(Name('s', s), objectType);
            for (int k = 0; k < kLeavesPerSubgroup; ++k)
            {
                const int leaf = (g * kSubgroups + s) * kLeavesPerSubgroup + k;
                switch (KindOf(leaf))
                {
                case LeafKind::Float:
                    subgroup->CreateFloatElement(Name('k', k), 0.0f);
                    break;
                case LeafKind::String:
                    subgroup->CreateStringElement(Name('k', k), new XString(StringValue(leaf, 0)));
                    break;
                case LeafKind::Bool:
                    subgroup->CreateBoolElement(Name('k', k), false);
                    break;
                case LeafKind::FloatArray:
                {
                    const ref_ptr<Korvix::FloatArrayElement> array = subgroup->CreateFloatArrayElement(Name('k', k));
                    for (int i = 0; i < kArraySize; ++i)
                    {
                        array->InsertValue(i, 0.0f);
                    }
                    break;
                }
                }
            }
        }
    }
}

// The leaves in index order and the subgroup objects, when the whole tree is there.
bool FindTree(const ref_ptr<Korvix::ObjectElement>& root, std::vector<ref_ptr<Korvix::Element>>& leaves,
              std::vector<ref_ptr<Korvix::ObjectElement>>& subgroups)
{
    leaves.clear();
    subgroups.clear();
    for (int g = 0; g < kGroups; ++g)
    {
        const ref_ptr<Korvix::ObjectElement> group = Korvix::ObjectElement::Cast(root->GetElement(Name('g', g)));
        if (!group)
        {
            return false;
        }
        for (int s = 0; s < kSubgroups; ++s)
        {
            const ref_ptr<Korvix::ObjectElement> subgroup =
                Korvix::ObjectElement::Cast(group->GetElement(Name('s', s)));
            if (!subgroup)
            {
                return false;
            }
            subgroups.push_back(subgroup);
            for (int k = 0; k < kLeavesPerSubgroup; ++k)
            {
                const ref_ptr<Korvix::Element> leaf = subgroup->GetElement(Name('k', k));
                if (!leaf)
                {
                    return false;
                }
                leaves.push_back(leaf);
            }
        }
    }
    const ref_ptr<Korvix::FloatArrayElement> lastArray =
        Korvix::FloatArrayElement::Cast(leaves[(kGroups - 1) * 100 + 5 * kLeavesPerSubgroup + 7]);
    return lastArray && lastArray->GetCount() == kArraySize;
}

// ---- Writes and their arrivals -----------------------------------------------------------

struct SentWrite
{
    Clock::time_point sent;
    int writer = -1;
    bool measured = false;
};

// Every write of a run, shared by the client threads: who made it and when, per leaf.
class WriteLog
{
public:
    WriteLog() : m_leaves(kLeafCount) {}

    // A value never written to the leaf before (sequence numbers start at 1; the tree
    // starts with 0).
    unsigned int NextSequence(int leaf) { return m_leaves[leaf].next.fetch_add(1) + 1; }

    void Record(int leaf, unsigned int sequence, const SentWrite& write)
    {
        Leaf& entry = m_leaves[leaf];
        std::lock_guard<std::mutex> lock(entry.mutex);
        entry.bySequence[sequence] = write;
    }

    void RecordToggle(int leaf, bool value, const SentWrite& write)
    {
        Leaf& entry = m_leaves[leaf];
        std::lock_guard<std::mutex> lock(entry.mutex);
        entry.toggles.push_back(Toggle{value, write});
    }

    bool Match(int leaf, unsigned int sequence, int receiver, SentWrite& write)
    {
        Leaf& entry = m_leaves[leaf];
        std::lock_guard<std::mutex> lock(entry.mutex);
        const auto found = entry.bySequence.find(sequence);
        if (found == entry.bySequence.end() || found->second.writer == receiver)
        {
            return false;
        }
        write = found->second;
        return true;
    }

    // `cursor` is the receiver's own position in the leaf's toggles.
    bool MatchToggle(int leaf, bool value, int receiver, size_t& cursor, SentWrite& write)
    {
        Leaf& entry = m_leaves[leaf];
        std::lock_guard<std::mutex> lock(entry.mutex);
        for (size_t i = cursor; i < entry.toggles.size(); ++i)
        {
            if (entry.toggles[i].value == value && entry.toggles[i].write.writer != receiver)
            {
                cursor = i + 1;
                write = entry.toggles[i].write;
                return true;
            }
        }
        return false;
    }

private:
    struct Toggle
    {
        bool value;
        SentWrite write;
    };

    struct Leaf
    {
        std::mutex mutex;
        std::atomic<unsigned int> next{0};
        std::unordered_map<unsigned int, SentWrite> bySequence;
        std::vector<Toggle> toggles;
    };

    std::vector<Leaf> m_leaves;
};

// ---- One run -----------------------------------------------------------------------------

enum Phase
{
    kSetUp,
    kLoad,
    kCheck,
    kLeave,
};

// What the main thread and the client threads share during one run.
struct Run
{
    Run(int clients, unsigned short port, const std::string& session) : clients(clients), port(port), session(session)
    {
    }

    const int clients;
    const unsigned short port;
    const std::string session;
    WriteLog log;
    std::atomic<int> phase{kSetUp};
    // Written before the phase moves to kLoad.
    Clock::time_point measureStart;
    Clock::time_point measureEnd;
    // Written before the phase moves to kCheck.
    const TreeSnapshot* reference = nullptr;
    // Clients that have joined the session (or given up), and that have the tree too.
    std::atomic<int> joined{0};
    std::atomic<int> ready{0};
    std::atomic<int> stopped{0};
    std::atomic<int> checked{0};
    std::atomic<bool> failed{false};

    bool InWindow(Clock::time_point time) const { return time >= measureStart && time < measureEnd; }
};

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// What a client logs is kept out of the table; its warnings and errors are counted.
class QuietLogWriter : public Korvix::LogWriter
{
public:
    void WriteLogEntry(Korvix::LogSeverity severity, const std::string& text) override
    {
        if (severity != Korvix::LogSeverity::Info && m_firstProblem.empty())
        {
            m_firstProblem = text;
        }
    }
    // Written with the logger's lock held; read once the client is gone.
    std::string m_firstProblem;
};

// One client: a thread that owns a sharing manager and its listeners. The client joins
// the session "Default" through the session list, as an application does.
class LoadClient
{
public:
    LoadClient(Run& run, int index) : m_run(run), m_index(index), m_random(1000u + static_cast<unsigned>(index))
    {
        m_thread = std::thread([this]() { Main(); });
    }

    ~LoadClient() { Join(); }

    void Join()
    {
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }

    // Read after Join.
    std::vector<double> latenciesMs;
    std::vector<double> ackLatenciesMs;
    long long acked = 0;
    long long applied = 0;
    long long unmatched = 0;
    std::string error;
    std::string differences;
    // The first warning or error the client logged, if any.
    std::string logged;

    // Arrivals, called by the listeners on this client's thread.
    void Arrived(int leaf, unsigned int sequence)
    {
        const Clock::time_point now = Clock::now();
        SentWrite write;
        Count(now, m_run.log.Match(leaf, sequence, m_index, write), write);
    }

    void ArrivedToggle(int leaf, bool value)
    {
        const Clock::time_point now = Clock::now();
        SentWrite write;
        Count(now, m_run.log.MatchToggle(leaf, value, m_index, m_toggleCursors[leaf], write), write);
    }

    int LeafOf(long long guid) const
    {
        const auto found = m_leafOfGuid.find(guid);
        return found == m_leafOfGuid.end() ? -1 : found->second;
    }

private:
    class SubgroupListener : public Korvix::ObjectElementListener
    {
    public:
        explicit SubgroupListener(LoadClient& client) : m_client(client) {}
        void OnFloatElementChanged(long long guid, float newValue) override
        {
            Forward(guid, static_cast<unsigned int>(newValue));
        }
        void OnStringElementChanged(long long guid, const ref_ptr<XString>& newValue) override
        {
            Forward(guid, SequenceOfString(newValue->GetString()));
        }
        void OnBoolElementChanged(long long guid, bool newValue) override
        {
            const int leaf = m_client.LeafOf(guid);
            if (leaf >= 0)
            {
                m_client.ArrivedToggle(leaf, newValue);
            }
        }

    private:
        void Forward(long long guid, unsigned int sequence)
        {
            const int leaf = m_client.LeafOf(guid);
            if (leaf >= 0)
            {
                m_client.Arrived(leaf, sequence);
            }
        }
        LoadClient& m_client;
    };

    class ArrayListener : public Korvix::FloatArrayListener
    {
    public:
        ArrayListener(LoadClient& client, int leaf) : m_client(client), m_leaf(leaf) {}
        void OnValueChanged(int index, float newValue) override
        {
            m_client.Arrived(m_leaf, static_cast<unsigned int>(newValue));
        }

    private:
        LoadClient& m_client;
        int m_leaf;
    };

    void Count(Clock::time_point now, bool matched, const SentWrite& write)
    {
        if (!matched)
        {
            ++unmatched;
            return;
        }
        if (write.measured)
        {
            latenciesMs.push_back(Milliseconds(now - write.sent));
        }
        if (m_run.InWindow(now))
        {
            ++applied;
        }
    }

    // Updates until `done`, the deadline, or the run being called off.
    bool Pump(Korvix::SharingManager& client, const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        return Korvix::Bench::PumpClient(client, [&]() { return done() || m_run.phase.load() == kLeave; }, timeout) &&
               m_run.phase.load() != kLeave;
    }

    void Main()
    {
        QuietLogWriter logWriter;
        ref_ptr<Korvix::ClientConfig> config(new Korvix::ClientConfig(Korvix::ClientRole::Primary));
        config->SetServerAddress("127.0.0.1");
        config->SetServerPort(kListPort);
        // One profiler per process and port: none for the load clients.
        config->SetProfilerEnabled(false);
        config->SetLogWriter(&logWriter);
        if (g_accessKey.IsSet())
        {
            config->SetAccessKey(g_accessKey.ToText());
        }
        ref_ptr<Korvix::SharingManager> manager = Korvix::SharingManager::Create(config);
        Korvix::SharingManager& client = *manager;
        client.SetUserName(new XString("load-" + std::to_string(m_index)));
        SubgroupListener subgroupListener(*this);
        std::vector<std::unique_ptr<ArrayListener>> arrayListeners;

        if (SetUp(client, subgroupListener, arrayListeners))
        {
            ++m_run.ready;
            if (Pump(client, [&]() { return m_run.phase.load() >= kLoad; }, std::chrono::minutes(5)))
            {
                Load(client);
            }
        }
        else
        {
            m_run.failed = true;
            ++m_run.ready;
        }
        ++m_run.stopped;

        if (Pump(client, [&]() { return m_run.phase.load() >= kCheck; }, std::chrono::minutes(5)))
        {
            Check(client);
        }
        ++m_run.checked;
        Korvix::Bench::PumpClient(client, [&]() { return m_run.phase.load() == kLeave; }, std::chrono::minutes(5));

        arrayListeners.clear();
        subgroupListener.UnregisterAll();
        // The client's teardown: it leaves the session and lets go of the writer.
        manager = nullptr;
        if (!logWriter.m_firstProblem.empty() && error.empty())
        {
            logged = logWriter.m_firstProblem;
        }
    }

    bool SetUp(Korvix::SharingManager& client, SubgroupListener& subgroupListener,
               std::vector<std::unique_ptr<ArrayListener>>& arrayListeners)
    {
        const auto pump = [&](const std::function<bool()>& done) {
            return Pump(client, done, std::chrono::milliseconds(30000));
        };
        const bool joined = Korvix::Bench::JoinSessionNamed(client, m_run.session, pump);
        ++m_run.joined;
        if (!joined)
        {
            error = "could not join the session";
            return false;
        }
        // The first client makes the tree; the others receive it.
        if (m_index == 0)
        {
            BuildTree(client.GetRootSyncObject());
        }
        std::vector<ref_ptr<Korvix::ObjectElement>> subgroups;
        if (!Pump(
                client,
                [&]() {
                    return FindTree(client.GetRootSyncObject(), m_leaves, subgroups) && AcknowledgedByServer(client);
                },
                std::chrono::milliseconds(60000)))
        {
            error = "the tree did not arrive within 60 s";
            return false;
        }
        for (const ref_ptr<Korvix::ObjectElement>& subgroup : subgroups)
        {
            subgroup->AddListener(&subgroupListener);
        }
        for (int leaf = 0; leaf < kLeafCount; ++leaf)
        {
            m_leafOfGuid[m_leaves[leaf]->GetGUID()] = leaf;
            if (KindOf(leaf) == LeafKind::FloatArray)
            {
                arrayListeners.emplace_back(new ArrayListener(*this, leaf));
                Korvix::FloatArrayElement::Cast(m_leaves[leaf])->AddListener(arrayListeners.back().get());
            }
        }
        m_toggleCursors.assign(kLeafCount, 0);
        return true;
    }

    int PickLeaf()
    {
        if (std::uniform_int_distribution<int>(0, 9)(m_random) == 0)
        {
            return HotLeaf(std::uniform_int_distribution<int>(0, kHotLeafCount - 1)(m_random));
        }
        for (;;)
        {
            const int leaf = std::uniform_int_distribution<int>(0, kLeafCount - 1)(m_random);
            if (!IsHot(leaf))
            {
                return leaf;
            }
        }
    }

    // Changes one leaf; the write is recorded before the change, which is sent on the
    // next Update, so no other client can see it unrecorded.
    void Write(int leaf)
    {
        SentWrite write;
        write.writer = m_index;
        write.sent = Clock::now();
        write.measured = m_run.InWindow(write.sent);
        const ref_ptr<Korvix::Element>& element = m_leaves[leaf];
        switch (KindOf(leaf))
        {
        case LeafKind::Float:
        {
            const unsigned int sequence = m_run.log.NextSequence(leaf);
            m_run.log.Record(leaf, sequence, write);
            Korvix::FloatElement::Cast(element)->SetValue(static_cast<float>(sequence));
            break;
        }
        case LeafKind::String:
        {
            const unsigned int sequence = m_run.log.NextSequence(leaf);
            m_run.log.Record(leaf, sequence, write);
            Korvix::StringElement::Cast(element)->SetValue(new XString(StringValue(leaf, sequence)));
            break;
        }
        case LeafKind::Bool:
        {
            const ref_ptr<Korvix::BoolElement> flag = Korvix::BoolElement::Cast(element);
            const bool value = !flag->GetValue();
            m_run.log.RecordToggle(leaf, value, write);
            flag->SetValue(value);
            break;
        }
        case LeafKind::FloatArray:
        {
            const unsigned int sequence = m_run.log.NextSequence(leaf);
            m_run.log.Record(leaf, sequence, write);
            const int index = std::uniform_int_distribution<int>(0, kArraySize - 1)(m_random);
            Korvix::FloatArrayElement::Cast(element)->SetValue(index, static_cast<float>(sequence));
            break;
        }
        }
    }

    void Load(Korvix::SharingManager& client)
    {
        while (Clock::now() < m_run.measureEnd && m_run.phase.load() != kLeave)
        {
            const Clock::time_point sent = Clock::now();
            Write(PickLeaf());
            // Acknowledged: after an Update, nothing of this client's waits for the
            // server's acknowledgement (the Update has also applied what arrived).
            if (!Pump(client, [&]() { return AcknowledgedByServer(client); }, std::chrono::milliseconds(10000)))
            {
                if (m_run.phase.load() != kLeave)
                {
                    error = "a write was not acknowledged within 10 s";
                    m_run.failed = true;
                }
                return;
            }
            const Clock::time_point ack = Clock::now();
            if (m_run.InWindow(ack))
            {
                ++acked;
            }
            if (m_run.InWindow(sent))
            {
                ackLatenciesMs.push_back(Milliseconds(ack - sent));
            }
        }
    }

    void Check(Korvix::SharingManager& client)
    {
        const TreeSnapshot& reference = *m_run.reference;
        if (!Pump(
                client, [&]() { return Korvix::Test::TakeSnapshot(client.GetRootSyncObject()) == reference; },
                std::chrono::milliseconds(20000)))
        {
            differences =
                Korvix::Test::DescribeDifferences(reference, Korvix::Test::TakeSnapshot(client.GetRootSyncObject()), 4);
            if (differences.empty())
            {
                differences = "the check was called off";
            }
        }
    }

    Run& m_run;
    const int m_index;
    std::mt19937 m_random;
    std::vector<ref_ptr<Korvix::Element>> m_leaves;
    std::unordered_map<long long, int> m_leafOfGuid;
    std::vector<size_t> m_toggleCursors;
    std::thread m_thread;
};

// ---- The server process --------------------------------------------------------------------

// A number field of /proc/<pid>/status, such as "VmRSS:" (in kB) or "Threads:".
double StatusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.compare(0, field.size(), field) == 0)
        {
            return std::strtod(line.c_str() + field.size(), nullptr);
        }
    }
    return 0;
}

double ResidentMiB(pid_t pid)
{
    return StatusField(pid, "VmRSS:") / 1024.0;
}

int ThreadCount(pid_t pid)
{
    return static_cast<int>(StatusField(pid, "Threads:"));
}

// User and system CPU time of the whole process, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    // From the state (field 3): utime is field 14 and stime field 15.
    for (int number = 3; number <= 15 && fields >> field; ++number)
    {
        if (number >= 14)
        {
            ticks += std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LastLines(const std::string& text, size_t count)
{
    size_t start = text.size();
    for (size_t lines = 0; start > 0 && lines <= count; --start)
    {
        if (text[start - 1] == '\n')
        {
            ++lines;
        }
    }
    return text.substr(start);
}

// Starts the server; another program on the session-list port is said, and waited for
// (ServerProcess waits up to 30 s for the fixed ports), never hung on.
bool StartServer(ServerProcess& server, const std::string& program)
{
    if (!Korvix::IsUdpPortFree(kListPort))
    {
        std::printf("note: UDP port %u (session list) is taken by another program; waiting up to 30 s for it\n",
                    kListPort);
        std::fflush(stdout);
    }
    if (server.Start(program, g_keyFile.empty() ? std::vector<std::string>()
                                                : std::vector<std::string>{"-key-file", g_keyFile}))
    {
        return true;
    }
    std::fprintf(stderr, "LoadBench: %s did not start%s. Its last output:\n%s\n", program.c_str(),
                 Korvix::IsUdpPortFree(kListPort) ? "" : " (UDP port 20602 is still taken by another program)",
                 LastLines(server.Output(), 10).c_str());
    return false;
}

// The port of the "Default" session, from the session list; 0 when it cannot be had.
unsigned short DefaultSessionPort(ListClient& list)
{
    Korvix::ListSessionsReply* reply = nullptr;
    if (!list.FetchList(reply, std::chrono::milliseconds(10000)))
    {
        return 0;
    }
    for (int i = 0; i < reply->GetSessionCount(); ++i)
    {
        if (reply->GetSessionDescriptor(i)->GetName() == "Default")
        {
            return reply->GetSessionDescriptor(i)->GetPortID();
        }
    }
    return 0;
}

bool ConnectList(ClientHost& host, ListClient& list)
{
    KeyHost(host);
    list.Connect(kListPort);
    return host.PumpUntil([&]() { return list.GetState() != ListClient::State::Handshaking; },
                          std::chrono::milliseconds(10000)) &&
           list.IsConnected();
}

// ---- Runs and the table --------------------------------------------------------------------

struct RunResult
{
    int sessions = 1;
    int clients = 0; // in all sessions
    double lossPercent = 0;
    bool completed = false;
    bool replicasEqual = false;
    int equalReplicas = 0;
    double ackedPerSecond = 0;
    double appliedPerSecond = 0;
    double appliedShare = 0;
    double ackP50Ms = 0;
    double p50Ms = 0;
    double p95Ms = 0;
    double p99Ms = 0;
    double rssIdleMiB = 0;
    double rssAfterMiB = 0;
    // The server's processor time over the measured time, as a share of one core, and
    // divided by the writes acknowledged in that time.
    double serverCpuSeconds = 0;
    double serverCpuPercent = 0;
    double serverCpuUsPerWrite = 0;
    long long unmatched = 0;
    std::string notes;
};

double Percentile(std::vector<double>& sorted, int percent)
{
    if (sorted.empty())
    {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(percent) / 100)];
}

// Runs `sessions` sessions of `clientsPerSession` clients each, all at once, on one fresh
// server: "Default" and, beyond one, sessions made through the session list.
RunResult RunLoad(const std::string& program, int sessions, int clientsPerSession, double warmUpSeconds,
                  double measureSeconds)
{
    RunResult result;
    result.sessions = sessions;
    result.clients = sessions * clientsPerSession;
    ServerProcess server;
    if (!StartServer(server, program))
    {
        result.notes = "the server did not start";
        return result;
    }
    const pid_t pid = server.Process().GetPid();
    result.rssIdleMiB = ResidentMiB(pid);

    ClientHost host;
    ListClient list(host);
    const unsigned short defaultPort = ConnectList(host, list) ? DefaultSessionPort(list) : 0;
    if (defaultPort == 0)
    {
        result.notes = "the session list did not answer";
        return result;
    }
    std::vector<std::unique_ptr<Run>> runs;
    runs.emplace_back(new Run(clientsPerSession, defaultPort, "Default"));
    for (int i = 1; i < sessions; ++i)
    {
        const std::string name = "load-" + std::to_string(i);
        const Korvix::Test::CreatedSession created =
            Korvix::Test::RequestSession(host, list, name, Korvix::SessionType::PERSISTENT);
        if (!created.m_result)
        {
            result.notes = "session " + name + " could not be made";
            return result;
        }
        runs.emplace_back(new Run(clientsPerSession, created.m_port, name));
    }
    const auto all = [&](const std::function<bool(const Run&)>& holds) {
        return std::all_of(runs.begin(), runs.end(), [&](const std::unique_ptr<Run>& run) { return holds(*run); });
    };
    const auto any = [&](const std::function<bool(const Run&)>& holds) {
        return std::any_of(runs.begin(), runs.end(), [&](const std::unique_ptr<Run>& run) { return holds(*run); });
    };
    const auto setPhase = [&](Phase phase) {
        for (const std::unique_ptr<Run>& run : runs)
        {
            run->phase = phase;
        }
    };

    // The clients join in waves: all of them come from one address, and the server lets
    // at most 64 connections from one address be in the handshake at once.
    std::vector<std::unique_ptr<LoadClient>> loadClients;
    const auto joined = [&]() {
        int count = 0;
        for (const std::unique_ptr<Run>& run : runs)
        {
            count += run->joined.load();
        }
        return count;
    };
    for (const std::unique_ptr<Run>& run : runs)
    {
        for (int i = 0; i < clientsPerSession; ++i)
        {
            if (loadClients.size() % kJoinWave == 0)
            {
                const int started = static_cast<int>(loadClients.size());
                host.PumpUntil([&]() { return joined() == started; }, std::chrono::milliseconds(60000));
            }
            loadClients.emplace_back(new LoadClient(*run, i));
        }
    }
    const auto allReady = [&]() { return all([](const Run& run) { return run.ready.load() == run.clients; }); };
    const auto anyFailed = [&]() { return any([](const Run& run) { return run.failed.load(); }); };
    if (!host.PumpUntil(allReady, std::chrono::milliseconds(120000 + 1000 * result.clients)) || anyFailed())
    {
        result.notes = "the clients could not join and receive the tree";
    }
    else
    {
        const Clock::time_point measureStart =
            Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmUpSeconds));
        const Clock::time_point measureEnd =
            measureStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(measureSeconds));
        for (const std::unique_ptr<Run>& run : runs)
        {
            run->measureStart = measureStart;
            run->measureEnd = measureEnd;
        }
        setPhase(kLoad);
        // The server's processor time over the measured time.
        host.PumpUntil([&]() { return Clock::now() >= measureStart || anyFailed(); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(measureEnd - Clock::now()));
        const double cpuStart = CpuSeconds(pid);
        const Clock::time_point cpuStartTime = Clock::now();
        host.PumpUntil([&]() { return Clock::now() >= measureEnd || anyFailed(); },
                       std::chrono::duration_cast<std::chrono::milliseconds>(measureEnd - Clock::now()) +
                           std::chrono::milliseconds(1000));
        const double cpuSeconds = CpuSeconds(pid) - cpuStart;
        const double cpuWall = std::chrono::duration<double>(Clock::now() - cpuStartTime).count();
        result.serverCpuPercent = cpuWall > 0 ? 100.0 * cpuSeconds / cpuWall : 0;
        result.serverCpuSeconds = cpuSeconds;

        const auto allStopped = [&]() { return all([](const Run& run) { return run.stopped.load() == run.clients; }); };
        if (!host.PumpUntil(allStopped, std::chrono::milliseconds(30000)) || anyFailed())
        {
            result.notes = "the clients did not finish their writes";
        }
        else
        {
            // Every write has been acknowledged, so the server has applied it: a client
            // that joins a session now receives the server's final tree of it.
            ClientHost lateHost;
            KeyHost(lateHost);
            std::vector<TreeSnapshot> references;
            references.reserve(runs.size());
            for (const std::unique_ptr<Run>& run : runs)
            {
                SessionClient late(lateHost, "late-joiner", 999);
                std::vector<ref_ptr<Korvix::Element>> leaves;
                std::vector<ref_ptr<Korvix::ObjectElement>> subgroups;
                const bool received =
                    late.ConnectAndJoin(run->port, std::chrono::milliseconds(30000)) &&
                    lateHost.PumpUntil(
                        [&]() {
                            return FindTree(late.AppRoot(), leaves, subgroups) && late.AppSync()->IsFullySynced();
                        },
                        std::chrono::milliseconds(60000));
                if (received)
                {
                    references.push_back(Korvix::Test::TakeSnapshot(late.AppRoot()));
                }
                late.Disconnect();
                if (!received)
                {
                    result.notes = "a late joiner did not receive the tree of " + run->session;
                    break;
                }
            }
            if (references.size() == runs.size())
            {
                for (size_t i = 0; i < runs.size(); ++i)
                {
                    runs[i]->reference = &references[i];
                }
                setPhase(kCheck);
                result.completed = lateHost.PumpUntil(
                    [&]() { return all([](const Run& run) { return run.checked.load() == run.clients; }); },
                    std::chrono::milliseconds(60000));
                result.rssAfterMiB = ResidentMiB(pid);
                setPhase(kLeave);
                for (std::unique_ptr<LoadClient>& client : loadClients)
                {
                    client->Join();
                }
            }
        }
    }
    setPhase(kLeave);
    for (std::unique_ptr<LoadClient>& client : loadClients)
    {
        client->Join();
    }

    std::vector<double> latencies;
    std::vector<double> ackLatencies;
    long long acked = 0;
    long long applied = 0;
    result.replicasEqual = result.completed;
    for (size_t i = 0; i < loadClients.size(); ++i)
    {
        const LoadClient& client = *loadClients[i];
        latencies.insert(latencies.end(), client.latenciesMs.begin(), client.latenciesMs.end());
        ackLatencies.insert(ackLatencies.end(), client.ackLatenciesMs.begin(), client.ackLatenciesMs.end());
        acked += client.acked;
        applied += client.applied;
        result.unmatched += client.unmatched;
        if (!client.error.empty())
        {
            result.notes += "client " + std::to_string(i) + ": " + client.error + "; ";
        }
        if (!client.logged.empty())
        {
            // The first client's logger is the process logger: it hears every client.
            result.notes += "the clients logged: " + client.logged + "; ";
        }
        if (result.completed && client.differences.empty() && client.error.empty())
        {
            ++result.equalReplicas;
        }
        if (!client.differences.empty())
        {
            if (result.replicasEqual)
            {
                result.notes += "client " + std::to_string(i) + " differs from the server:\n" + client.differences;
            }
            result.replicasEqual = false;
        }
    }
    loadClients.clear();

    std::sort(latencies.begin(), latencies.end());
    std::sort(ackLatencies.begin(), ackLatencies.end());
    result.ackedPerSecond = static_cast<double>(acked) / measureSeconds;
    result.appliedPerSecond = static_cast<double>(applied) / measureSeconds;
    if (acked > 0 && clientsPerSession > 1)
    {
        result.appliedShare = static_cast<double>(applied) / (static_cast<double>(acked) * (clientsPerSession - 1));
    }
    if (acked > 0)
    {
        result.serverCpuUsPerWrite = 1e6 * result.serverCpuSeconds / static_cast<double>(acked);
    }
    result.ackP50Ms = Percentile(ackLatencies, 50);
    result.p50Ms = Percentile(latencies, 50);
    result.p95Ms = Percentile(latencies, 95);
    result.p99Ms = Percentile(latencies, 99);
    result.completed = result.completed && acked > 0 && !latencies.empty();

    list.Disconnect();
    const std::string problems = server.QuitAndCheck();
    if (!problems.empty())
    {
        result.notes += problems;
    }
    return result;
}

struct IdleResult
{
    bool measured = false;
    int asked = 0;
    int sessions = 0; // "Default" included
    std::string refusal;
    double rssOneMiB = 0;
    double cpuOnePercent = 0;
    int threadsOne = 0;
    double rssManyMiB = 0;
    double cpuManyPercent = 0;
    int threadsMany = 0;
};

// The server's CPU time over `seconds`, as a percentage of one core.
double CpuPercent(ClientHost& host, pid_t pid, double seconds)
{
    const double cpuBefore = CpuSeconds(pid);
    const Clock::time_point before = Clock::now();
    host.PumpFor(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    const double wall = std::chrono::duration<double>(Clock::now() - before).count();
    return wall > 0 ? 100.0 * (CpuSeconds(pid) - cpuBefore) / wall : 0;
}

// A fresh server with only "Default", then with `total` sessions in all, none joined.
IdleResult MeasureIdleSessions(const std::string& program, int total, double seconds)
{
    IdleResult result;
    result.asked = total;
    ServerProcess server;
    if (!StartServer(server, program))
    {
        return result;
    }
    ClientHost host;
    ListClient list(host);
    if (!ConnectList(host, list))
    {
        std::fprintf(stderr, "LoadBench: the session list did not answer\n");
        return result;
    }
    const pid_t pid = server.Process().GetPid();
    result.cpuOnePercent = CpuPercent(host, pid, seconds);
    result.rssOneMiB = ResidentMiB(pid);
    result.threadsOne = ThreadCount(pid);

    const int requests = std::max(0, total - 1);
    for (int i = 1; i <= requests; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "idle-%03d", i);
        list.RequestNewSession(name, Korvix::SessionType::PERSISTENT);
    }
    const std::string& replyType = Korvix::NewSessionReply::GetMessageType();
    host.PumpUntil([&]() { return list.Count(replyType) >= static_cast<size_t>(requests); },
                   std::chrono::milliseconds(120000));
    result.sessions = 1;
    for (const ref_ptr<Korvix::JSONMessage>& json : list.OfType(replyType))
    {
        const Korvix::NewSessionReply reply(json);
        if (reply.GetResult())
        {
            ++result.sessions;
        }
        else if (result.refusal.empty())
        {
            result.refusal = reply.GetFailureReason();
            if (result.refusal.empty())
            {
                result.refusal = "refused without a reason";
            }
        }
    }
    result.cpuManyPercent = CpuPercent(host, pid, seconds);
    result.rssManyMiB = ResidentMiB(pid);
    result.threadsMany = ThreadCount(pid);
    result.measured = true;

    list.Disconnect();
    const std::string problems = server.QuitAndCheck(std::chrono::milliseconds(60000));
    if (!problems.empty())
    {
        std::fprintf(stderr, "LoadBench: %s\n", problems.c_str());
    }
    return result;
}

struct Options
{
    std::vector<int> clientCounts{2, 8, 32, 64, 128};
    std::vector<double> lossPercents{0, 1, 5};
    std::vector<int> sessionCounts{1, 2, 4, 8};
    int writersPerSession = 4;
    double warmUpSeconds = 2;
    double measureSeconds = 10;
    int sessions = 256;
    double idleSeconds = 3;
    int roundTrips = 2000;
    std::string server = GW_SERVER_PROGRAM;
    bool key = false;
};

// A comma-separated list of counts, each at least `least`, or "none".
bool ParseCounts(const char* text, int least, std::vector<int>& counts)
{
    counts.clear();
    if (std::string(text) == "none")
    {
        return true;
    }
    std::istringstream list(text);
    for (std::string count; std::getline(list, count, ',');)
    {
        const int n = std::atoi(count.c_str());
        if (n < least)
        {
            return false;
        }
        counts.push_back(n);
    }
    return !counts.empty();
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--quick")
        {
            options.clientCounts = {2};
            options.lossPercents = {0, 5};
            options.sessionCounts = {2};
            options.writersPerSession = 2;
            options.warmUpSeconds = 0.2;
            options.measureSeconds = 0.5;
            options.sessions = 8;
            options.idleSeconds = 0.5;
            options.roundTrips = 200;
        }
        else if (argument == "--clients" && hasValue)
        {
            if (!ParseCounts(argv[++i], 2, options.clientCounts))
            {
                return false;
            }
        }
        else if (argument == "--loss" && hasValue)
        {
            options.lossPercents.clear();
            std::istringstream list(argv[++i]);
            for (std::string percent; std::getline(list, percent, ',');)
            {
                char* end = nullptr;
                const double value = std::strtod(percent.c_str(), &end);
                if (end == percent.c_str() || *end != '\0' || !(value >= 0 && value <= 100))
                {
                    return false;
                }
                options.lossPercents.push_back(value);
            }
        }
        else if (argument == "--session-counts" && hasValue)
        {
            if (!ParseCounts(argv[++i], 1, options.sessionCounts))
            {
                return false;
            }
        }
        else if (argument == "--writers-per-session" && hasValue)
        {
            options.writersPerSession = std::atoi(argv[++i]);
        }
        else if (argument == "--warmup" && hasValue)
        {
            options.warmUpSeconds = std::max(0.0, std::atof(argv[++i]));
        }
        else if (argument == "--measure" && hasValue)
        {
            options.measureSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--sessions" && hasValue)
        {
            options.sessions = std::atoi(argv[++i]);
        }
        else if (argument == "--idle-seconds" && hasValue)
        {
            options.idleSeconds = std::atof(argv[++i]);
        }
        else if (argument == "--round-trips" && hasValue)
        {
            options.roundTrips = std::atoi(argv[++i]);
        }
        else if (argument == "--server" && hasValue)
        {
            options.server = argv[++i];
        }
        else if (argument == "--key")
        {
            options.key = true;
        }
        else
        {
            return false;
        }
    }
    return !options.lossPercents.empty() && options.writersPerSession >= 2 && options.measureSeconds > 0 && options.sessions >= 1 &&
           options.idleSeconds > 0 && options.roundTrips > 0 && !options.server.empty();
}

// How many replicas equal the server's tree.
std::string Replicas(const RunResult& run)
{
    if (!run.completed)
    {
        return "not measured";
    }
    return std::to_string(run.equalReplicas) + "/" + std::to_string(run.clients) + " equal" +
           (run.replicasEqual ? "" : ": DIFFER");
}

double Ratio(double value, double base)
{
    return base > 0 ? value / base : 0;
}

// One row of the table: a client count at a loss rate.
struct Row
{
    double lossPercent;
    int clients;
};

std::vector<Row> Rows(const Options& options)
{
    std::vector<Row> rows;
    for (double lossPercent : options.lossPercents)
    {
        for (int clients : options.clientCounts)
        {
            rows.push_back(Row{lossPercent, clients});
        }
    }
    return rows;
}

// Makes this process's peers, and the server programs it starts, lose `percent` of what
// they receive from now on; a heading above the rows says so.
void SimulateLoss(double percent)
{
    const uint64_t kSeed = 1;
    RakNet::LinkConditions conditions;
    conditions.seed = kSeed;
    conditions.loss = percent / 100.0;
    RakNet::LinkSimulator::SetProcessConditions(&conditions);
    if (percent == 0)
    {
        std::printf("-- no datagram lost --\n");
        return;
    }
    std::printf("-- %g%% of the datagrams lost in each direction (simulated, seed %llu) --\n", percent,
                static_cast<unsigned long long>(kSeed));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr,
                     "usage: %s [--quick] [--clients 2,8,32,64,128|none] [--loss 0,1,5] "
                     "[--session-counts 1,2,4,8|none] [--writers-per-session 4] [--warmup S] [--measure S] "
                     "[--sessions N] [--idle-seconds S] [--round-trips N] [--server PATH] [--key]\n",
                     argv[0]);
        return 2;
    }
    if (access(options.server.c_str(), X_OK) != 0)
    {
        std::fprintf(stderr, "LoadBench: no server program at '%s' (--server PATH)\n", options.server.c_str());
        return 2;
    }
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "LoadBench: ENet failed to initialise\n");
        return 2;
    }

    char keyFolder[] = "/tmp/LoadBenchKey.XXXXXX";
    if (options.key)
    {
        std::string error;
        if (mkdtemp(keyFolder) == nullptr ||
            !Korvix::WriteNewAccessKeyFile(g_keyFile = std::string(keyFolder) + "/access.key", error) ||
            !Korvix::ReadAccessKeyFile(g_keyFile, g_accessKey, error))
        {
            std::fprintf(stderr, "LoadBench: no access key: %s\n", error.c_str());
            return 2;
        }
    }
    const Korvix::Bench::RoundTrip raw = Korvix::Bench::MeasureRawEnetRoundTrip(options.roundTrips);
    std::printf("LoadBench%s: sessions of 1,000 leaves (830 float, 100 string of %zu bytes, 50 bool, 20 float[%d]);\n"
                "closed loop, one write outstanding per client; 10%% of writes to %d hot floats; %.1f s warm-up, "
                "%.1f s measured\n",
                options.key ? " with an access key (every message sealed)" : "", kStringBytes, kArraySize,
                kHotLeafCount, options.warmUpSeconds, options.measureSeconds);
    std::printf("Raw ENet round trip on loopback (%zu bytes, %d round trips): median %.1f us, p99 %.1f us\n",
                Korvix::Bench::kRoundTripBytes, options.roundTrips, raw.medianUs, raw.p99Us);
    std::printf("Latency: a change at one client to the listener callback at each other client; x = latency / raw "
                "ENet median round trip\n");
    std::printf("Server CPU: the server's processor time over the measured time, %% of one core; per write: that "
                "time / writes acknowledged\n\n");

    bool ok = raw.medianUs > 0;
    std::vector<RunResult> results;
    const double rtt = raw.medianUs / 1000.0;
    if (!options.clientCounts.empty())
    {
        std::printf("One session:\n");
        std::printf("%7s %9s %9s %6s | %7s | %8s %6s | %8s %6s | %8s %6s | %7s %8s | %8s %9s | %s\n", "clients",
                    "acked/s", "applied/s", "share", "ack p50", "p50", "x", "p95", "x", "p99", "x", "srv CPU",
                    "per write", "RSS idle", "RSS after", "replicas");
        std::printf("%7s %9s %9s %6s | %7s | %8s %6s | %8s %6s | %8s %6s | %7s %8s | %8s %9s |\n", "", "", "", "",
                    "ms", "ms", "", "ms", "", "ms", "", "%", "us", "MiB", "MiB");
        std::fflush(stdout);
    }
    double simulatedLoss = -1;
    for (const Row& row : Rows(options))
    {
        if (row.lossPercent != simulatedLoss)
        {
            simulatedLoss = row.lossPercent;
            SimulateLoss(simulatedLoss);
        }
        const int clients = row.clients;
        RunResult run = RunLoad(options.server, 1, clients, options.warmUpSeconds, options.measureSeconds);
        run.lossPercent = row.lossPercent;
        std::printf(
            "%7d %9.0f %9.0f %5.1f%% | %7.2f | %8.2f %6.0f | %8.2f %6.0f | %8.2f %6.0f | %7.0f %9.1f | %8.1f %9.1f | "
            "%s\n",
            clients, run.ackedPerSecond, run.appliedPerSecond, 100.0 * run.appliedShare, run.ackP50Ms, run.p50Ms,
            Ratio(run.p50Ms, rtt), run.p95Ms, Ratio(run.p95Ms, rtt), run.p99Ms, Ratio(run.p99Ms, rtt),
            run.serverCpuPercent, run.serverCpuUsPerWrite, run.rssIdleMiB, run.rssAfterMiB, Replicas(run).c_str());
        std::fflush(stdout);
        results.push_back(run);
        ok = ok && run.completed && run.replicasEqual;
    }

    RakNet::LinkSimulator::SetProcessConditions(nullptr);

    if (!options.sessionCounts.empty())
    {
        std::printf("\nSessions at once on one server, %d writers each; x = acked/s / acked/s of one session "
                    "(the first row with one):\n",
                    options.writersPerSession);
        std::printf("%8s %7s %9s %9s %6s | %7s | %8s %8s | %7s %8s | %s\n", "sessions", "clients", "acked/s",
                    "/session", "x", "ack p50", "p50", "p99", "srv CPU", "per write", "replicas");
        std::printf("%8s %7s %9s %9s %6s | %7s | %8s %8s | %7s %8s |\n", "", "", "", "", "", "ms", "ms", "ms", "%",
                    "us");
        std::fflush(stdout);
    }
    double oneSession = 0;
    for (int sessions : options.sessionCounts)
    {
        const RunResult run = RunLoad(options.server, sessions, options.writersPerSession, options.warmUpSeconds,
                                      options.measureSeconds);
        if (sessions == 1 && oneSession == 0)
        {
            oneSession = run.ackedPerSecond;
        }
        char times[16] = "     -";
        if (oneSession > 0)
        {
            std::snprintf(times, sizeof(times), "%6.2f", run.ackedPerSecond / oneSession);
        }
        std::printf("%8d %7d %9.0f %9.0f %6s | %7.2f | %8.2f %8.2f | %7.0f %9.1f | %s\n", sessions, run.clients,
                    run.ackedPerSecond, run.ackedPerSecond / sessions, times, run.ackP50Ms, run.p50Ms, run.p99Ms,
                    run.serverCpuPercent, run.serverCpuUsPerWrite, Replicas(run).c_str());
        std::fflush(stdout);
        results.push_back(run);
        ok = ok && run.completed && run.replicasEqual;
    }

    for (const RunResult& run : results)
    {
        char loss[32];
        std::snprintf(loss, sizeof(loss), ", %g%% loss", run.lossPercent);
        const std::string what = std::to_string(run.sessions) + (run.sessions == 1 ? " session, " : " sessions, ") +
                                 std::to_string(run.clients) + " clients" + loss;
        if (!run.notes.empty())
        {
            std::printf("note (%s): %s\n", what.c_str(), run.notes.c_str());
        }
        if (run.unmatched > 0)
        {
            std::printf("note (%s): %lld listener callbacks matched no write of another client\n", what.c_str(),
                        run.unmatched);
        }
    }

    const IdleResult idle = MeasureIdleSessions(options.server, options.sessions, options.idleSeconds);
    std::printf("\nServer with idle sessions (fresh server, no client joined; CPU over %.1f s, %% of one core):\n",
                options.idleSeconds);
    std::printf("%9s %8s %8s %8s\n", "sessions", "RSS MiB", "CPU %", "threads");
    if (idle.measured)
    {
        std::printf("%9d %8.1f %8.2f %8d\n", 1, idle.rssOneMiB, idle.cpuOnePercent, idle.threadsOne);
        std::printf("%9d %8.1f %8.2f %8d   (%d asked, \"Default\" included%s%s)\n", idle.sessions, idle.rssManyMiB,
                    idle.cpuManyPercent, idle.threadsMany, idle.asked, idle.refusal.empty() ? "" : "; first refusal: ",
                    idle.refusal.c_str());
    }
    else
    {
        std::printf("not measured\n");
    }
    ok = ok && idle.measured;

    if (!g_keyFile.empty())
    {
        std::remove(g_keyFile.c_str());
        rmdir(keyFolder);
    }
    enet_deinitialize();
    return ok ? 0 : 1;
}
