// What one SharingManager::Update costs, as a ratio to one Update of the client's own
// socket manager measured in the same run, against the real GatherwellServer (fixed
// ports 20601-20609; run it where no other server holds them):
// - idle: the client has joined a session and nothing arrives;
// - 1,000 remote changes pending: another client has changed 1,000 integers of the shared
//   tree, the server has acknowledged all of them, and everything the server relayed has
//   reached this client's network thread (it went quiet for 50 ms) before the timed
//   Updates begin. The first of those Updates, and all of them until the 1,000th change
//   has reached the listener, are timed.
// Every figure is the median of several rounds.
//
// Usage: SharingManagerUpdateBench [--rounds N] [--server PATH]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "Bench/SharingClientSteps.h"
#include "Public/IntElement.h"
#include "Public/ObjectElementListener.h"
#include "Harness/ServerTestDriver.h"

#ifndef GW_SERVER_PROGRAM
#define GW_SERVER_PROGRAM ""
#endif

namespace
{

using Korvix::ref_ptr;
using Korvix::Bench::AcknowledgedByServer;
using Korvix::SharingManager;
using Korvix::SharingManagerImpl;
using Korvix::XString;
typedef std::chrono::steady_clock Clock;

const int kChanges = 1000;
const int kIdleCalls = 1000;

class QuietLogWriter : public Korvix::LogWriter
{
public:
    void WriteLogEntry(Korvix::LogSeverity, const std::string&) override {}
};

class CountingListener : public Korvix::ObjectElementListener
{
public:
    void OnIntElementChanged(long long, int) override { ++m_changes; }
    void OnElementAdded(const ref_ptr<Korvix::Element>&) override { ++m_added; }
    int m_changes = 0;
    int m_added = 0;
};

double Median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool Pump(SharingManager& client, const std::function<bool()>& done)
{
    return Korvix::Bench::PumpClient(client, done, std::chrono::milliseconds(20000));
}

bool JoinDefault(SharingManager& client)
{
    const auto pump = [&](const std::function<bool()>& done) { return Pump(client, done); };
    return Korvix::Bench::JoinDefaultSession(client, pump);
}

// The mean time of one call of `call`, over `count` calls, in microseconds.
double TimePerCall(const std::function<void()>& call, int count)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        call();
    }
    return MicrosecondsSince(start) / count;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 9;
    std::string program = GW_SERVER_PROGRAM;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc)
        {
            rounds = std::max(1, std::atoi(argv[++i]));
        }
        else if (argument == "--server" && i + 1 < argc)
        {
            program = argv[++i];
        }
        else
        {
            std::fprintf(stderr, "usage: %s [--rounds N] [--server PATH]\n", argv[0]);
            return 2;
        }
    }
    if (access(program.c_str(), X_OK) != 0)
    {
        std::fprintf(stderr, "SharingManagerUpdateBench: no server program at '%s' (--server PATH)\n",
                     program.c_str());
        return 2;
    }

    Korvix::Test::ServerProcess server;
    if (!server.Start(program))
    {
        std::fprintf(stderr, "SharingManagerUpdateBench: the server did not start:\n%s\n", server.Output().c_str());
        return 1;
    }

    QuietLogWriter logWriter;
    const auto makeClient = [&]() {
        ref_ptr<Korvix::ClientConfig> config(new Korvix::ClientConfig(Korvix::ClientRole::Primary));
        config->SetServerAddress("127.0.0.1");
        config->SetServerPort(20602);
        config->SetProfilerEnabled(false);
        config->SetLogWriter(&logWriter);
        return SharingManager::Create(config);
    };
    ref_ptr<SharingManager> reader = makeClient();
    ref_ptr<SharingManager> writer = makeClient();
    bool ok = JoinDefault(*reader) && JoinDefault(*writer);

    CountingListener listener;
    reader->GetRootSyncObject()->AddListener(&listener);
    std::vector<ref_ptr<Korvix::IntElement>> values;
    for (int i = 0; ok && i < kChanges; ++i)
    {
        values.push_back(writer->GetRootSyncObject()->CreateIntElement(new XString("v" + std::to_string(i)), 0));
    }
    ok = ok && Pump(*writer, [&]() { return AcknowledgedByServer(*writer); }) &&
         Pump(*reader, [&]() { return listener.m_added >= kChanges; });
    if (!ok)
    {
        std::fprintf(stderr, "SharingManagerUpdateBench: the clients could not share the tree\n");
        return 1;
    }

    Korvix::XSocketManager& socketManager =
        *static_cast<SharingManagerImpl&>(*reader).GetClientContext()->GetXSocketManager();
    Korvix::Event& arrived = socketManager.GetMessageArrivedEvent();

    std::vector<double> socketIdle;
    std::vector<double> sharingIdle;
    std::vector<double> firstPending;
    std::vector<double> allPending;
    std::vector<double> callsPending;
    for (int round = 0; round < rounds && ok; ++round)
    {
        // Idle, both kinds of Update alternating by round.
        socketIdle.push_back(TimePerCall([&]() { socketManager.Update(); }, kIdleCalls));
        sharingIdle.push_back(TimePerCall([&]() { reader->Update(); }, kIdleCalls));

        // 1,000 changes made elsewhere, acknowledged, and arrived here.
        const int before = listener.m_changes;
        for (int i = 0; i < kChanges; ++i)
        {
            values[i]->SetValue((round + 1) * kChanges + i);
        }
        ok = Pump(*writer, [&]() { return AcknowledgedByServer(*writer); });
        while (arrived.WaitTimeout(50))
        {
        }

        const Clock::time_point start = Clock::now();
        reader->Update();
        firstPending.push_back(MicrosecondsSince(start));
        int calls = 1;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (listener.m_changes - before < kChanges && Clock::now() < deadline)
        {
            reader->Update();
            ++calls;
        }
        allPending.push_back(MicrosecondsSince(start));
        callsPending.push_back(calls);
        ok = ok && listener.m_changes - before == kChanges;
    }

    const double base = Median(socketIdle);
    const auto ratio = [&](double value) { return base > 0 ? value / base : 0; };
    std::printf("SharingManager::Update against one socket-manager Update of the same client (median of %d rounds)\n\n",
                rounds);
    std::printf("%-64s %12s %10s\n", "", "us", "ratio");
    std::printf("%-64s %12.3f %10.2f\n", "socket-manager Update, idle session (baseline)", base, 1.0);
    std::printf("%-64s %12.3f %10.2f\n", "SharingManager::Update, idle session", Median(sharingIdle),
                ratio(Median(sharingIdle)));
    std::printf("%-64s %12.1f %10.1f\n", "SharingManager::Update, 1,000 remote changes pending: first call",
                Median(firstPending), ratio(Median(firstPending)));
    char allLabel[96];
    std::snprintf(allLabel, sizeof(allLabel), "  all calls until the 1,000th change is announced (%.0f calls)",
                  Median(callsPending));
    std::printf("%-64s %12.1f %10.1f\n", allLabel, Median(allPending), ratio(Median(allPending)));
    if (!ok)
    {
        std::printf("note: a round did not complete\n");
    }

    listener.UnregisterAll();
    values.clear();
    writer = nullptr;
    reader = nullptr;
    const std::string problems = server.QuitAndCheck();
    if (!problems.empty())
    {
        std::printf("note: %s\n", problems.c_str());
    }
    return ok ? 0 : 1;
}
