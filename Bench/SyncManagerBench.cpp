// Cost of the sync manager itself, over in-process links.
//
// (a) Relay: a server-role manager with N primary peers, each of which modifies its own
//     element once per round. Timed: the server receiving the N change lists and its
//     Update (transform, apply, relay to the N-1 others, write N change lists). Reported:
//     operations applied per second, relayed operations and change lists per second, and
//     the per-operation cost at N = 32 against N = 2.
// (b) Whole tree: a new peer receives and applies a tree of 10,000 elements (the server's
//     Update that queues it, the message, the peer's parse, transforms, applies and
//     announcements), against applying the same Create and Insert operations directly
//     to a fresh context, measured in the same run.
//
//   ninja -C <build> SyncManagerBench && <build>/Bench/SyncManagerBench
//
// ci-run: --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Bench/BenchMain.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/StandardSyncTypes.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ListenerList.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/ObjectElement.h"
#include "Public/XSocket.h"
#include "Tests/Support/StubConnection.h"
#include "Tests/Support/SyncTreeBuilders.h"
#include "Harness/SyncTreeSnapshot.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;

namespace
{

typedef std::vector<unsigned char> Bytes;

// One end of an in-process link: what is sent waits in the other end's queue until
// Deliver; connection events are not modelled (the link is up from the start).
class BenchConnection : public Test::StubConnection
{
public:
    static void Join(const ref_ptr<BenchConnection>& a, const ref_ptr<BenchConnection>& b)
    {
        a->m_peer = b.get();
        b->m_peer = a.get();
    }

    bool IsConnected() const override { return true; }
    unsigned long long GetConnectionGUID() const override { return reinterpret_cast<unsigned long long>(this); }
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority, MessageReliability, MessageChannel, bool) override
    {
        m_peer->m_queue.emplace_back(msg->GetData(), msg->GetData() + msg->GetSize());
        ++m_sent;
        return true;
    }
    void Disconnect() override {}
    ref_ptr<XString> GetRemoteAddress() const override { return new XString("bench"); }

    size_t Deliver()
    {
        size_t delivered = 0;
        const ref_ptr<NetworkConnection> self(this);
        while (!m_queue.empty())
        {
            const Bytes bytes = std::move(m_queue.front());
            m_queue.pop_front();
            NetworkInMessageImpl reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
            reader.ReadByte();
            m_listeners->NotifyListener(0, &NetworkConnectionListener::OnMessageReceived, self, reader);
            ++delivered;
        }
        return delivered;
    }

    size_t SentCount() const { return m_sent; }

private:
    BenchConnection* m_peer = nullptr;
    std::deque<Bytes> m_queue;
    size_t m_sent = 0;
};

using Korvix::Test::Str;

struct Member
{
    ref_ptr<Sync::SyncManager> manager;
    ref_ptr<BenchConnection> end;        // this member's end
    ref_ptr<BenchConnection> serverEnd;  // the server's end of this member's link
    ref_ptr<IntElement> element;
};

// A server and N primaries, connected and settled, each primary owning one int element.
class RelaySetup
{
public:
    explicit RelaySetup(int peers)
        : m_server(Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::Server,
                                             new UserImpl("SessionServer", -1, false)))
    {
        for (int i = 0; i < peers; ++i)
        {
            Member m;
            m.manager = Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::PrimaryClient,
                                                  new UserImpl("P" + std::to_string(i), 100 + i, false));
            m.end = new BenchConnection();
            m.serverEnd = new BenchConnection();
            BenchConnection::Join(m.end, m.serverEnd);
            m_server->AddConnection(m.serverEnd);
            m.manager->AddConnection(m.end);
            m_members.push_back(m);
        }
        for (int i = 0; i < peers; ++i)
        {
            m_members[i].element = m_members[i].manager->GetRootObject()->CreateIntElement(Str("e" + std::to_string(i)), 0);
        }
        for (int round = 0; round < 4; ++round)
        {
            ClientsSend();
            ServerRound();
            ClientsReceive();
        }
    }

    void ClientsSend()
    {
        ++m_value;
        for (Member& m : m_members)
        {
            m.element->SetValue(m_value);
            m.manager->Update();
        }
    }

    // What is timed: the server takes in one change list per peer and runs its Update.
    void ServerRound()
    {
        for (Member& m : m_members)
        {
            m.serverEnd->Deliver();
        }
        m_server->Update();
    }

    void ClientsReceive()
    {
        for (Member& m : m_members)
        {
            m.end->Deliver();
            m.manager->Update();
        }
    }

    size_t ServerMessagesSent() const
    {
        size_t sent = 0;
        for (const Member& m : m_members)
        {
            sent += m.serverEnd->SentCount();
        }
        return sent;
    }

private:
    ref_ptr<Sync::SyncManager> m_server;
    std::vector<Member> m_members;
    int m_value = 0;
};

// Nanoseconds of server work per applied operation, averaged over `rounds`.
double RelayRound(RelaySetup& setup, int peers, int rounds, size_t* messages)
{
    double ns = 0;
    const size_t before = setup.ServerMessagesSent();
    for (int r = 0; r < rounds; ++r)
    {
        setup.ClientsSend();
        const auto start = std::chrono::steady_clock::now();
        setup.ServerRound();
        ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        setup.ClientsReceive();
    }
    if (messages != nullptr)
    {
        *messages = setup.ServerMessagesSent() - before;
    }
    return ns / (static_cast<double>(rounds) * peers);
}

void BM_RelayModify(benchmark::State& state)
{
    const int peers = static_cast<int>(state.range(0));
    RelaySetup setup(peers);
    size_t rounds = 0;
    size_t messages = 0;
    for (auto _ : state)
    {
        size_t sent = 0;
        const double nsPerOp = RelayRound(setup, peers, 1, &sent);
        state.SetIterationTime(nsPerOp * peers * 1e-9);
        messages += sent;
        ++rounds;
    }
    state.counters["ops_applied"] = benchmark::Counter(static_cast<double>(rounds * peers), benchmark::Counter::kIsRate);
    state.counters["ops_relayed"] =
        benchmark::Counter(static_cast<double>(rounds * peers * (peers - 1)), benchmark::Counter::kIsRate);
    state.counters["msgs_relayed"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayModify)->Arg(2)->Arg(8)->Arg(32)->UseManualTime();

// ---------------------------------------------------------------------------------------
// Whole tree

const int kTreeElements = 10000;

// 10,000 elements with the root: objects of up to 99 children each, every tenth child an
// int array of three entries (each entry an operation of its own), the others ints and
// strings.
void FillTree(const ref_ptr<ObjectElement>& root, int elements)
{
    int made = 1;
    for (int o = 0; made < elements; ++o)
    {
        ref_ptr<ObjectElement> object = root->CreateObjectElement(Str("o" + std::to_string(o)), Str("T"));
        ++made;
        for (int c = 0; c < 99 && made < elements; ++c, ++made)
        {
            const ref_ptr<XString> name = Str("c" + std::to_string(c));
            if (c % 10 == 0)
            {
                ref_ptr<IntArrayElement> array = object->CreateIntArrayElement(name);
                for (int v = 0; v < 3; ++v)
                {
                    array->InsertValue(v, v);
                }
            }
            else if (c % 2 == 0)
            {
                object->CreateStringElement(name, Str("value"));
            }
            else
            {
                object->CreateIntElement(name, c);
            }
        }
    }
}

// The operations a new peer receives, in order, made from a tree.
void CollectCreates(const ref_ptr<Sync::SyncContext>& context, const ref_ptr<Element>& element,
                    std::vector<ref_ptr<Sync::Operation>>& out)
{
    const ref_ptr<Element> parent = element->GetParent();
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    out.push_back(new Sync::CreateOperation(element->GetElementType(), element->GetName(), element->GetGUID(),
                                            parent ? parent->GetGUID() : kInvalidXGuid,
                                            object ? object->GetOwnerID() : -1, element->GetXValue(),
                                            AuthorityLevel::Server, context));
    if (object)
    {
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            CollectCreates(context, object->GetElementAt(i), out);
        }
        return;
    }
    const Sync::ArrayElement* array = reflection_cast<const Sync::ArrayElement>(element);
    if (array != nullptr)
    {
        for (int i = 0; i < array->GetCount(); ++i)
        {
            out.push_back(new Sync::InsertOperation(element->GetGUID(), i, array->GetXValue(i), AuthorityLevel::Server,
                                                    context));
        }
    }
}

// The baseline: the same operations, applied directly to a fresh context.
double DirectApplyNs(const ref_ptr<Sync::SyncManager>& source)
{
    const ref_ptr<Sync::SyncContext> sourceContext = static_cast<Sync::SyncManagerImpl*>(source.get())->GetContext();
    std::vector<ref_ptr<Sync::Operation>> ops;
    CollectCreates(sourceContext, ref_ptr<Element>(source->GetRootObject()), ops);

    ref_ptr<Sync::SyncContext> fresh =
        new Sync::SyncContext(Sync::GetStandardSyncTypes(), AuthorityLevel::PrimaryClient, 2,
                              new UserImpl("C", 2, false));
    const auto start = std::chrono::steady_clock::now();
    // The root exists in every context: the peer's Create of it meets its own.
    for (size_t i = 1; i < ops.size(); ++i)
    {
        ops[i]->Apply(fresh);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// The number of elements under `root`, root included.
size_t CountElements(const ref_ptr<ObjectElement>& root)
{
    return Test::TakeSnapshot(root).size();
}

// Times a new peer receiving the server's whole tree. `arrived` tells whether the peer's
// tree then equals the server's in every element, value and array entry: a ratio over a
// tree that arrived in part would measure less work than it claims.
double WholeTreeNs(const ref_ptr<Sync::SyncManager>& server, bool* arrived)
{
    ref_ptr<Sync::SyncManager> client = Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::PrimaryClient,
                                                                  new UserImpl("C", 2, false));
    ref_ptr<BenchConnection> serverEnd = new BenchConnection();
    ref_ptr<BenchConnection> clientEnd = new BenchConnection();
    BenchConnection::Join(serverEnd, clientEnd);
    server->AddConnection(serverEnd);
    client->AddConnection(clientEnd);
    // The identities.
    serverEnd->Deliver();
    clientEnd->Deliver();

    const auto start = std::chrono::steady_clock::now();
    server->Update();
    client->Update(); // queues its own (empty) tree
    clientEnd->Deliver();
    // The client applies what it received in slices of a few milliseconds per Update.
    do
    {
        client->Update();
    } while (static_cast<Sync::SyncManagerImpl*>(client.get())->HasPendingWork());
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();

    *arrived = Test::TakeSnapshot(server->GetRootObject()) == Test::TakeSnapshot(client->GetRootObject());
    server->RemoveConnection(serverEnd);
    return ns;
}

void BM_WholeTree(benchmark::State& state)
{
    ref_ptr<Sync::SyncManager> server = Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::Server,
                                                                  new UserImpl("SessionServer", -1, false));
    FillTree(server->GetRootObject(), kTreeElements);
    server->Update();
    for (auto _ : state)
    {
        bool arrived = false;
        state.SetIterationTime(WholeTreeNs(server, &arrived) * 1e-9);
        if (!arrived)
        {
            state.SkipWithError("the new peer's tree differs from the server's");
            break;
        }
    }
}
BENCHMARK(BM_WholeTree)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WholeTreeDirectApply(benchmark::State& state)
{
    ref_ptr<Sync::SyncManager> server = Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::Server,
                                                                  new UserImpl("SessionServer", -1, false));
    FillTree(server->GetRootObject(), kTreeElements);
    for (auto _ : state)
    {
        state.SetIterationTime(DirectApplyNs(server) * 1e-9);
    }
}
BENCHMARK(BM_WholeTreeDirectApply)->UseManualTime()->Unit(benchmark::kMillisecond);

// Best of `runs`.
double Best(int runs, const std::function<double()>& measure)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i)
    {
        best = std::min(best, measure());
    }
    return best;
}

// False when the whole-tree measure did not deliver the whole tree.
bool PrintRatios()
{
    std::printf("\n(a) Server relaying Modify operations, ns of server work per applied operation\n");
    std::printf("%-8s %14s %14s %16s %14s\n", "peers", "ns/op", "ops applied/s", "ops relayed/s", "vs N=2");
    double twoPeers = 0;
    for (int peers : {2, 8, 32})
    {
        RelaySetup setup(peers);
        const int rounds = std::max(20, 4000 / peers);
        size_t messages = 0;
        const double ns = Best(5, [&] { return RelayRound(setup, peers, rounds, &messages); });
        if (peers == 2)
        {
            twoPeers = ns;
        }
        std::printf("%-8d %14.1f %14.0f %16.0f %14.2f\n", peers, ns, 1e9 / ns, 1e9 / ns * (peers - 1), ns / twoPeers);
    }

    ref_ptr<Sync::SyncManager> server = Sync::SyncManager::Create(MessageID::SyncData, AuthorityLevel::Server,
                                                                  new UserImpl("SessionServer", -1, false));
    FillTree(server->GetRootObject(), kTreeElements);
    server->Update();
    const size_t elements = CountElements(server->GetRootObject());
    bool arrived = true;
    const double whole = Best(5, [&] {
        bool thisRun = false;
        const double ns = WholeTreeNs(server, &thisRun);
        arrived = arrived && thisRun;
        return ns;
    });
    const double direct = Best(5, [&] { return DirectApplyNs(server); });
    std::printf("\n(b) A new peer receiving a %zu-element tree (%s)\n", elements,
                arrived ? "every element arrived" : "MISSING ELEMENTS: the peer's tree differs from the server's");
    std::printf("%-34s %12.2f ms\n", "through the sync manager", whole / 1e6);
    std::printf("%-34s %12.2f ms\n", "same operations applied directly", direct / 1e6);
    std::printf("%-34s %12.2f\n", "ratio", whole / direct);
    return arrived;
}

} // namespace

int main(int argc, char** argv)
{
    return Korvix::Bench::RunBenchmarks(argc, argv, nullptr, [] { return PrintRatios(); });
}
