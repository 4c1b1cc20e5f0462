// Cost of the operational-transformation core: transforms per second for each family of
// rules (whole elements, replacements, array indices), and the cost of applying a Modify
// to a large tree against a small one, which should not grow with the tree. Ratios are
// against a direct Modify applied to a 100-element tree, measured in the same run.
//
//   ninja -C <build> SyncOtBench && <build>/Bench/SyncOtBench
//
// ci-run: --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Bench/BenchMain.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/TransformManager.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/User.h"
#include "Tests/Support/SyncTreeBuilders.h"

using namespace Korvix;
using namespace Korvix::Sync;
using Op = ref_ptr<Operation const>;
using Pairs = std::vector<std::pair<Op, Op>>;

namespace
{

// Ancestors run from the nearest parent to the root: an element with this hierarchy sits in object
// 100, which sits in the root, 1. This agrees with Delete(100, 1, context) below, where 1 is the
// parent of 100.
const std::vector<long long> kUnderP = {100, 1};
const std::vector<long long> kUnderRoot = {1};
// In the pairs below, the first operation is the local one and carries the primary level where a
// level is given; the second is the remote one and carries the server's.
const AuthorityLevel kServer = AuthorityLevel::Server;
const AuthorityLevel kPrimary = AuthorityLevel::PrimaryClient;

// Takes the ancestor list directly, so no tree has to hold the element. The name and the owner
// (-1) are the same for all, so two creates differ only in what the caller passes.
ref_ptr<CreateOperation const> Create(long long guid, ElementType type, const XValue& value, AuthorityLevel level,
                                      const std::vector<long long>& hierarchy)
{
    return new CreateOperation(type, ref_ptr<XString>(new XString("e")), guid, -1, value, level, hierarchy);
}

// Among the pair operations only the deletes are built from a context instead of an ancestor list,
// which is why ElementPairs needs a context and the other two families do not.
Op Delete(long long guid, long long parent, const ref_ptr<SyncContext>& context)
{
    return new DeleteOperation(guid, parent, context);
}

// Pairs that exercise every outcome of each family: unchanged, voided and rebuilt.
Pairs ElementPairs(const ref_ptr<SyncContext>& context)
{
    // The first three pairs meet on the same element: equal types with different values, different
    // types, then two modifies. The last three set an operation on a child of 100 (200 or 201)
    // against the deletion of 100 itself, with the deletion on either side.
    return {
        {Create(200, ElementType::Int32Type, XValue(5), kPrimary, kUnderP),
         Create(200, ElementType::Int32Type, XValue(7), kServer, kUnderP)},
        {Create(200, ElementType::Int32Type, XValue(5), kPrimary, kUnderP),
         Create(200, ElementType::FloatType, XValue(1.0f), kServer, kUnderP)},
        {new ModifyOperation(200, XValue(3), kPrimary, kUnderP), new ModifyOperation(200, XValue(4), kServer, kUnderP)},
        {new ModifyOperation(201, XValue(3), kPrimary, kUnderP), Delete(100, 1, context)},
        {Delete(100, 1, context), new ModifyOperation(200, XValue(4), kServer, kUnderP)},
        {Delete(200, 100, context), Delete(100, 1, context)},
    };
}

Pairs ReplacePairs()
{
    // Both creates claim GUID 200 but disagree on the type, int against object, so the
    // replacements made from them conflict as well.
    const ref_ptr<CreateOperation const> createLow = Create(200, ElementType::Int32Type, XValue(5), kPrimary, kUnderP);
    const ref_ptr<CreateOperation const> createHigh = Create(200, ElementType::ObjectType, XValue(std::string("T")), kServer, kUnderP);
    const Op replaceLow = new ReplaceOperation(createLow);
    const Op replaceHigh = new ReplaceOperation(createHigh);
    // The last pair differs from the rest: it replaces 100, the parent of 200, with an int, while
    // the other side creates 200 beneath it.
    return {
        {replaceLow, createHigh},
        {createLow, replaceHigh},
        {replaceLow, new ModifyOperation(200, XValue(4), kServer, kUnderP)},
        {replaceLow, replaceHigh},
        {replaceLow, new UpdateOperation(200, 0, XValue(1), kServer, kUnderP)},
        {new ReplaceOperation(Create(100, ElementType::Int32Type, XValue(1), kPrimary, kUnderRoot)), createHigh},
    };
}

Pairs ArrayPairs()
{
    // Every pair addresses array 300, and the indices decide the case. Inserts at 2 and 2 tie.
    // Removing 1 moves entry 2 down to 1; inserting at 3 pushes the updated entry 3 to 4; removing
    // 3 takes away the very entry being updated. Removing 2 moves entry 5 to 4, and removing 1
    // moves the remotely updated entry 4 to 3.
    return {
        {new InsertOperation(300, 2, XValue(1), kPrimary, kUnderP), new InsertOperation(300, 2, XValue(2), kServer, kUnderP)},
        {new InsertOperation(300, 2, XValue(1), kPrimary, kUnderP), new RemoveOperation(300, 1, kServer, kUnderP)},
        {new UpdateOperation(300, 3, XValue(1), kPrimary, kUnderP), new InsertOperation(300, 3, XValue(2), kServer, kUnderP)},
        {new UpdateOperation(300, 3, XValue(1), kPrimary, kUnderP), new RemoveOperation(300, 3, kServer, kUnderP)},
        {new RemoveOperation(300, 5, kPrimary, kUnderP), new RemoveOperation(300, 2, kServer, kUnderP)},
        {new RemoveOperation(300, 1, kPrimary, kUnderP), new UpdateOperation(300, 4, XValue(2), kServer, kUnderP)},
    };
}

ref_ptr<SyncContext> MakeContext()
{
    return Test::MakeContext(AuthorityLevel::Server, 1);
}

// A tree of about `elements` elements: objects of 99 int children each under the root.
// Returns the GUID of one int element in the middle of it.
long long FillTree(const ref_ptr<SyncContext>& context, int elements)
{
    const long long root = context->GetRootObject()->GetGUID();
    long long middle = kInvalidXGuid;
    // The root counts as the first element. For 100 elements that leaves one object and 98 ints;
    // for 10000 it leaves 100 objects, the last with 98 ints instead of 99.
    int made = 1;
    for (int object = 0; made < elements; ++object)
    {
        const long long objectGuid = Test::AddChild(context, root, "o" + std::to_string(object),
                                                    ElementType::ObjectType, XValue(std::string("T")));
        ++made;
        for (int child = 0; child < 99 && made < elements; ++child, ++made)
        {
            const long long guid =
                Test::AddChild(context, objectGuid, "i" + std::to_string(child), ElementType::Int32Type, XValue(0));
            // The test is >= because the halfway count can be passed while an object is being
            // added, where nothing is checked. `made` does not yet include this child: with 100
            // elements the choice falls on i48 of o0, with 10000 on i98 of o49. A tree too small
            // to hold an int yields kInvalidXGuid.
            if (made >= elements / 2 && middle == kInvalidXGuid)
            {
                middle = guid;
            }
        }
    }
    return middle;
}

void RunPairs(const TransformManager& table, const Pairs& pairs)
{
    for (const auto& pair : pairs)
    {
        // The operations are const, so the same pairs serve every pass. Both results are handed to
        // DoNotOptimize, or the compiler could drop work whose outcome nobody reads.
        TransformedPair result = table.Transform(pair.first, pair.second);
        benchmark::DoNotOptimize(result.localOp.get());
        benchmark::DoNotOptimize(result.remoteOp.get());
    }
}

void TransformFamily(benchmark::State& state, const Pairs& pairs)
{
    TransformManager table;
    for (auto _ : state)
    {
        RunPairs(table, pairs);
    }
    // One iteration transforms the whole family, so items are counted per pair: six per iteration
    // for each family here. The reported rate is then transforms, not passes.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}

void BM_TransformElement(benchmark::State& state)
{
    ref_ptr<SyncContext> context = MakeContext();
    TransformFamily(state, ElementPairs(context));
}

void BM_TransformReplace(benchmark::State& state)
{
    TransformFamily(state, ReplacePairs());
}

void BM_TransformArray(benchmark::State& state)
{
    TransformFamily(state, ArrayPairs());
}

void BM_ApplyModify(benchmark::State& state)
{
    ref_ptr<SyncContext> context = MakeContext();
    const long long guid = FillTree(context, static_cast<int>(state.range(0)));
    // Two values alternate so that every Apply changes the element. It starts at 0 and then goes
    // 2, 1, 2, and so on; a single operation would write a value already present from the second
    // pass on.
    ref_ptr<Operation> modify[2] = {new ModifyOperation(guid, XValue(1), kServer, context),
                                    new ModifyOperation(guid, XValue(2), kServer, context)};
    int i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(modify[i ^= 1]->Apply(context));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TransformElement);
BENCHMARK(BM_TransformReplace);
BENCHMARK(BM_TransformArray);
BENCHMARK(BM_ApplyModify)->Arg(100)->Arg(10000);

// Best of five timed runs, in nanoseconds per call.
double NsPerCall(const std::function<void()>& call, int calls)
{
    double best = 1e30;
    for (int run = 0; run < 5; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
        {
            // The cost of calling through std::function is part of the result, and `calls` must be
            // above zero because it divides the elapsed time. Taking the minimum drops runs slowed
            // by other load on the machine.
            call();
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count() / calls);
    }
    return best;
}

// Repeats the work of BM_ApplyModify under its own timer, because PrintRatios needs the figure as
// a number to divide by. The tree is built before timing starts.
double ApplyModifyNs(int elements)
{
    ref_ptr<SyncContext> context = MakeContext();
    const long long guid = FillTree(context, elements);
    ref_ptr<Operation> modify[2] = {new ModifyOperation(guid, XValue(1), kServer, context),
                                    new ModifyOperation(guid, XValue(2), kServer, context)};
    int i = 0;
    return NsPerCall([&] { benchmark::DoNotOptimize(modify[i ^= 1]->Apply(context)); }, 200000);
}

void PrintRatios()
{
    // The divisor of every ratio printed below. A ratio near 1 for the large tree means that the
    // cost of Apply does not depend on tree size.
    const double small = ApplyModifyNs(100);
    const double large = ApplyModifyNs(10000);
    ref_ptr<SyncContext> context = MakeContext();
    TransformManager table;
    const struct
    {
        const char* name;
        Pairs pairs;
    } families[] = {{"element", ElementPairs(context)}, {"replace", ReplacePairs()}, {"array", ArrayPairs()}};

    std::printf("\nBaseline: direct Modify apply, 100-element tree: %.1f ns\n", small);
    std::printf("%-34s %12s %14s %10s\n", "measure", "ns/op", "ops/s", "ratio");
    std::printf("%-34s %12.1f %14.0f %10.2f\n", "Modify apply, 10000-element tree", large, 1e9 / large, large / small);
    for (const auto& family : families)
    {
        // A call runs all the pairs of a family, so the time is divided by their number: 20000
        // calls of six pairs make 120000 transforms per run. At 250 ns each, the table would show
        // 4000000 ops/s.
        const double ns = NsPerCall([&] { RunPairs(table, family.pairs); }, 20000) / family.pairs.size();
        std::printf("%-34s %12.1f %14.0f %10.2f\n", (std::string(family.name) + " transform").c_str(), ns, 1e9 / ns,
                    ns / small);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The ratios are only printed and not compared with a limit, so the callback has no failure to
    // report.
    return Korvix::Bench::RunBenchmarks(argc, argv, nullptr, [] {
        PrintRatios();
        return true;
    });
}
