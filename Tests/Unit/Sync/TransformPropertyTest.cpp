// ctest: labels=unit,tsan
//
// Convergence of one transform step: two participants share a tree, each makes one change
// (L here, R there) and receives the other's. Whatever the pair, applying L and then the
// transformed R must give the same tree as applying R and then the transformed L. Pairs
// are random but valid on the shared tree, and favour the pairs where the rules matter:
// the same GUID, a parent and its child, the same array.
//
// Replay one case with GW_OT_SEED=<seed> (printed on failure); GW_OT_CASES sets the count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/StandardSyncTypes.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/TransformManager.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/ObjectElement.h"
#include "Public/User.h"
#include "Support/SyncTreeBuilders.h"

using namespace Korvix;
using namespace Korvix::Sync;

namespace
{

using Rng = std::mt19937_64;

int Pick(Rng& rng, int count)
{
    return static_cast<int>(rng() % static_cast<unsigned long long>(count));
}

bool Chance(Rng& rng, int percent)
{
    return Pick(rng, 100) < percent;
}

using Korvix::Test::Str;

// Small value pools, so that two sides often pick equal values.
XValue RandomValue(Rng& rng, ElementType type)
{
    switch (type)
    {
    case ElementType::BoolType:
        return XValue(Chance(rng, 50));
    case ElementType::Int32Type:
        return XValue(1 + Pick(rng, 3));
    case ElementType::Int64Type:
        return XValue(static_cast<long long>(1 + Pick(rng, 2)));
    case ElementType::FloatType:
        return XValue(Chance(rng, 50) ? 0.5f : 1.5f);
    case ElementType::DoubleType:
        return XValue(Chance(rng, 50) ? 0.25 : 2.0);
    case ElementType::StringType:
        return XValue(std::string(Chance(rng, 50) ? "a" : "b"));
    case ElementType::ObjectType:
        return XValue(std::string(Chance(rng, 50) ? "T1" : "T2"));
    default:
        return XValue();
    }
}

XValue RandomEntry(Rng& rng, ElementType arrayType)
{
    switch (arrayType)
    {
    case ElementType::Int32ArrayType:
        return XValue(1 + Pick(rng, 3));
    case ElementType::FloatArrayType:
        return XValue(Chance(rng, 50) ? 0.5f : 1.5f);
    default:
        return XValue(std::string(Chance(rng, 50) ? "x" : "y"));
    }
}

ElementType RandomType(Rng& rng)
{
    return static_cast<ElementType>(1 + Pick(rng, 10));
}

bool IsArray(ElementType type)
{
    return type == ElementType::Int32ArrayType || type == ElementType::FloatArrayType ||
           type == ElementType::StringArrayType;
}

const char* const kNames[] = {"a", "b", "c", "d"};

void Collect(const ref_ptr<Element>& element, std::vector<ref_ptr<Element>>& out)
{
    out.push_back(element);
    if (ref_ptr<ObjectElement> object = ObjectElement::Cast(element))
    {
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            Collect(object->GetElementAt(i), out);
        }
    }
}

std::vector<ref_ptr<Element>> AllElements(const ref_ptr<SyncContext>& context)
{
    std::vector<ref_ptr<Element>> out;
    Collect(ref_ptr<Element>(context->GetRootObject()), out);
    return out;
}

ArrayElement* AsArray(const ref_ptr<Element>& element)
{
    return IsArray(element->GetElementType()) ? reflection_cast<ArrayElement>(element) : nullptr;
}

// The same seed builds the same tree in every context.
void BuildTree(const ref_ptr<SyncContext>& context, unsigned long long seed)
{
    Rng rng(seed);
    const int count = 8 + Pick(rng, 14);
    for (int made = 0; made < count;)
    {
        std::vector<ref_ptr<Element>> objects;
        for (const ref_ptr<Element>& e : AllElements(context))
        {
            if (e->GetElementType() == ElementType::ObjectType)
            {
                objects.push_back(e);
            }
        }
        const ref_ptr<Element> parent = objects[Pick(rng, static_cast<int>(objects.size()))];
        const ref_ptr<XString> name = Str(kNames[Pick(rng, 4)]);
        const long long guid = context->CreateGUID(name, parent->GetGUID());
        if (context->ElementExists(guid))
        {
            ++made; // bounded even when the small name pool runs out
            continue;
        }
        const ElementType type = Chance(rng, 35) ? ElementType::ObjectType : RandomType(rng);
        ref_ptr<Operation> create = new CreateOperation(type, name, guid, parent->GetGUID(), -1,
                                                        RandomValue(rng, type), AuthorityLevel::Server, context);
        create->Apply(context);
        if (ArrayElement* array = AsArray(context->GetElement(guid)))
        {
            const int entries = Pick(rng, 5);
            for (int i = 0; i < entries; ++i)
            {
                array->InsertXValue(i, RandomEntry(rng, type));
            }
        }
        ++made;
    }
}

ref_ptr<SyncContext> MakeSite(unsigned long long treeSeed)
{
    ref_ptr<SyncContext> context =
        new SyncContext(GetStandardSyncTypes(), AuthorityLevel::Server, 1, ref_ptr<User>(new Test::StubUser(1, "u")));
    BuildTree(context, treeSeed);
    return context;
}

long long ParentGuid(const ref_ptr<Element>& element)
{
    const ref_ptr<Element> parent = element->GetParent();
    return parent ? parent->GetGUID() : kInvalidXGuid;
}

// An element related to `focus`, favouring the element itself, its parent and what lies
// under it; or any element.
ref_ptr<Element> Related(Rng& rng, const ref_ptr<SyncContext>& context, const ref_ptr<Element>& focus)
{
    const std::vector<ref_ptr<Element>> all = AllElements(context);
    if (focus)
    {
        const int roll = Pick(rng, 100);
        if (roll < 40)
        {
            return focus;
        }
        if (roll < 55 && focus->GetParent())
        {
            return focus->GetParent();
        }
        if (roll < 75)
        {
            std::vector<ref_ptr<Element>> under;
            Collect(focus, under);
            return under[Pick(rng, static_cast<int>(under.size()))];
        }
    }
    return all[Pick(rng, static_cast<int>(all.size()))];
}

// One operation that fits the tree as it is, with the given level.
ref_ptr<Operation> RandomOp(Rng& rng, const ref_ptr<SyncContext>& context, const ref_ptr<Element>& focus,
                            AuthorityLevel level)
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const ref_ptr<Element> target = Related(rng, context, focus);
        const bool isRoot = !target->GetParent();
        switch (Pick(rng, 7))
        {
        case 0: // Create under the target (or beside it)
        {
            const ref_ptr<Element> parent = target->GetElementType() == ElementType::ObjectType ? target : target->GetParent();
            if (!parent)
            {
                break;
            }
            const ref_ptr<XString> name = Str(kNames[Pick(rng, 4)]);
            const long long guid = context->CreateGUID(name, parent->GetGUID());
            if (context->ElementExists(guid))
            {
                break;
            }
            const ElementType type = RandomType(rng);
            return new CreateOperation(type, name, guid, parent->GetGUID(), Pick(rng, 3), RandomValue(rng, type), level,
                                       context);
        }
        case 1: // Modify
        {
            if (IsArray(target->GetElementType()))
            {
                break;
            }
            const XValue value = RandomValue(rng, target->GetElementType());
            return new ModifyOperation(target->GetGUID(), value, level, context->GetHierarchy(ParentGuid(target)));
        }
        case 2: // Delete
        {
            if (isRoot)
            {
                break;
            }
            ref_ptr<Operation> remove = new DeleteOperation(target->GetGUID(), ParentGuid(target), context);
            remove->SetAuthorityLevel(level);
            return remove;
        }
        case 3: // Replace with another type or value
        {
            if (isRoot)
            {
                break;
            }
            const ElementType type = Chance(rng, 50) ? target->GetElementType() : RandomType(rng);
            return new ReplaceOperation(ref_ptr<CreateOperation const>(
                new CreateOperation(type, target->GetName(), target->GetGUID(), ParentGuid(target), Pick(rng, 3),
                                    RandomValue(rng, type), level, context)));
        }
        default: // Insert, Update, Remove on an array
        {
            ArrayElement* array = AsArray(target);
            if (array == nullptr)
            {
                break;
            }
            const int count = array->GetCount();
            const std::vector<long long> hierarchy = context->GetHierarchy(ParentGuid(target));
            const XValue entry = RandomEntry(rng, target->GetElementType());
            const int kind = Pick(rng, 3);
            if (kind == 0 || count == 0)
            {
                return new InsertOperation(target->GetGUID(), Pick(rng, count + 1), entry, level, hierarchy);
            }
            if (kind == 1)
            {
                return new UpdateOperation(target->GetGUID(), Pick(rng, count), entry, level, hierarchy);
            }
            return new RemoveOperation(target->GetGUID(), Pick(rng, count), level, hierarchy);
        }
        }
    }
    return new ModifyOperation(context->GetRootObject()->GetGUID(), RandomValue(rng, ElementType::ObjectType), level,
                               std::vector<long long>());
}

// Element types, names, values, array entries and children by GUID. Owners are left out:
// two users who create one object with one object type each keep their own creation, so
// each side records its own user as the owner. Child order is left out too: concurrent
// creations under one parent append in the order each side applies them.
void Describe(const ref_ptr<Element>& element, int depth, std::string& out)
{
    std::ostringstream line;
    line << std::string(depth * 2, ' ') << element->GetGUID() << " " << element->GetName()->GetString() << " t"
         << static_cast<int>(element->GetElementType()) << " " << element->GetXValue().ToString();
    if (ArrayElement* array = AsArray(element))
    {
        line << " [";
        for (int i = 0; i < array->GetCount(); ++i)
        {
            line << " " << array->GetXValue(i).ToString();
        }
        line << " ]";
    }
    out += line.str() + "\n";
    if (ref_ptr<ObjectElement> object = ObjectElement::Cast(element))
    {
        std::vector<ref_ptr<Element>> children;
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            children.push_back(object->GetElementAt(i));
        }
        std::sort(children.begin(), children.end(),
                  [](const ref_ptr<Element>& a, const ref_ptr<Element>& b) { return a->GetGUID() < b->GetGUID(); });
        for (const ref_ptr<Element>& child : children)
        {
            Describe(child, depth + 1, out);
        }
    }
}

std::string Describe(const ref_ptr<SyncContext>& context)
{
    std::string out;
    Describe(ref_ptr<Element>(context->GetRootObject()), 0, out);
    return out;
}

// Applies a transformed operation, which the transform hands out as read-only.
bool ApplyTo(const ref_ptr<SyncContext>& context, const ref_ptr<Operation const>& op)
{
    if (op->GetType() == Operation::Noop)
    {
        return true;
    }
    return const_cast<Operation*>(op.get())->Apply(context);
}

// Runs one case; returns an empty string when it converges, else what went wrong.
std::string RunCase(unsigned long long seed)
{
    Rng rng(seed);
    const unsigned long long treeSeed = rng();
    const ref_ptr<SyncContext> here = MakeSite(treeSeed);  // applies L, then R'
    const ref_ptr<SyncContext> there = MakeSite(treeSeed); // applies R, then L'
    const ref_ptr<SyncContext> peer = MakeSite(treeSeed);  // applies R, then L as it transforms it itself

    // Distinct levels, as on every link of the star (server, primary, secondary).
    const AuthorityLevel levels[] = {AuthorityLevel::Server, AuthorityLevel::PrimaryClient,
                                     AuthorityLevel::SecondaryClient};
    const int first = Pick(rng, 3);
    const int second = (first + 1 + Pick(rng, 2)) % 3;

    const ref_ptr<Operation> local = RandomOp(rng, here, nullptr, levels[first]);
    ref_ptr<Operation> remote;
    if (local->GetType() == Operation::Create && Chance(rng, 50))
    {
        // Both sides create the same element, with types and values from small pools.
        const CreateOperation& create = static_cast<const CreateOperation&>(*local);
        const ElementType type = Chance(rng, 50) ? create.GetElementType() : RandomType(rng);
        remote = new CreateOperation(type, create.GetName(), create.GetTargetGuid(), create.GetParentGUID(),
                                     Pick(rng, 3), RandomValue(rng, type), levels[second], here);
    }
    else
    {
        const long long focusGuid = local->GetType() == Operation::Create
                                        ? static_cast<const CreateOperation&>(*local).GetParentGUID()
                                        : local->GetTargetGuid();
        remote = RandomOp(rng, here, here->GetElement(focusGuid), levels[second]);
    }

    // Build the transforms before anything is applied: operations made from a Create keep
    // no link to a tree.
    TransformManager table;
    const TransformedPair seenHere = table.Transform(local, remote);
    const TransformedPair seenThere = table.Transform(remote, local);

    std::ostringstream problem;
    if (!local->Apply(here) || !ApplyTo(here, seenHere.remoteOp))
    {
        problem << "apply failed here\n";
    }
    if (!remote->Apply(there) || !ApplyTo(there, seenHere.localOp))
    {
        problem << "apply failed there\n";
    }
    if (!remote->Apply(peer) || !ApplyTo(peer, seenThere.remoteOp))
    {
        problem << "apply failed at the peer\n";
    }
    const std::string a = Describe(here);
    const std::string b = Describe(there);
    const std::string c = Describe(peer);
    if (a != b || a != c)
    {
        problem << "trees differ\n";
    }
    if (problem.str().empty())
    {
        return std::string();
    }
    problem << "seed " << seed << " (replay with GW_OT_SEED=" << seed << ")\n"
            << "L: " << local->GetOpDescription() << " level " << int(local->GetAuthorityLevel()) << "\n"
            << "R: " << remote->GetOpDescription() << " level " << int(remote->GetAuthorityLevel()) << "\n"
            << "L': " << seenHere.localOp->GetOpDescription() << "\n"
            << "R': " << seenHere.remoteOp->GetOpDescription() << "\n"
            << "L as the peer transforms it: " << seenThere.remoteOp->GetOpDescription() << "\n"
            << "after L, R':\n" << a << "after R, L':\n" << b << "at the peer:\n" << c;
    return problem.str();
}

unsigned long long EnvNumber(const char* name, unsigned long long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(TransformPropertyTest, OneStepConvergesForRandomConcurrentPairs)
{
    if (std::getenv("GW_OT_SEED") != nullptr)
    {
        const std::string problem = RunCase(EnvNumber("GW_OT_SEED", 0));
        EXPECT_TRUE(problem.empty()) << problem;
        return;
    }

#if defined(GW_TSAN)
    const unsigned long long defaultCases = 2000;
#elif defined(__SANITIZE_ADDRESS__)
    const unsigned long long defaultCases = 4000;
#else
    const unsigned long long defaultCases = 12000;
#endif
    const unsigned long long cases = EnvNumber("GW_OT_CASES", defaultCases);
    const unsigned long long baseSeed = 0x5EED0000ULL;

    // Several threads at once, as the server runs its sessions: they share only the one
    // Noop instance that every voided operation becomes.
    const int threads = 4;
    std::mutex mutex;
    std::vector<std::string> failures;
    unsigned long long failureCount = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
    {
        workers.emplace_back([&, t] {
            for (unsigned long long i = t; i < cases; i += threads)
            {
                std::string problem = RunCase(baseSeed + i);
                if (!problem.empty())
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++failureCount;
                    if (failures.size() < 3)
                    {
                        failures.push_back(std::move(problem));
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }

    EXPECT_EQ(failureCount, 0u) << "of " << cases << " cases";
    for (const std::string& failure : failures)
    {
        ADD_FAILURE() << failure;
    }
}

} // namespace
