// ctest: labels=unit
// The sync context: GUIDs and paths, the GUID map, making and deleting elements, the list
// of applied operations and the tree dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/Operation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/StandardSyncTypes.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/HashString.h"
#include "Public/ObjectElement.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

using Sync::Operation;
using Sync::SyncContext;

// Written out as a number rather than taken from a context, so a change in how the root's GUID is
// made fails these tests instead of passing along with it.
const long long kRootGuid = 330789582698LL;

using Korvix::Test::Str;
using Korvix::Test::MakeContext;

// Keeps the text of the Info lines in the order they were logged and drops other severities, so a
// whole dump can be compared with one expected list.
std::vector<std::string> InfoLines(const Korvix::Test::CapturingLogWriter& writer)
{
    std::vector<std::string> out;
    for (const Korvix::Test::LogLine& line : writer.Lines())
    {
        if (line.severity == LogSeverity::Info)
        {
            out.push_back(line.text);
        }
    }
    return out;
}

// Checks a fresh context from both sides: what the constructor arguments and the root must give
// back, and what lookups return for GUIDs that name nothing.
TEST(SyncContextTest, NewContextHoldsOnlyTheRoot)
{
    ref_ptr<User> user(new UserImpl("me", 42, false));
    ref_ptr<SyncContext> context(
        new SyncContext(Sync::GetStandardSyncTypes(), Sync::AuthorityLevel::SecondaryClient, 9, user));
    EXPECT_EQ(Sync::AuthorityLevel::SecondaryClient, context->GetAuthorityLevel());
    EXPECT_EQ(9, context->GetLocalSystemID());
    EXPECT_EQ(user.get(), context->GetLocalUser().get());

    EXPECT_EQ(kRootGuid, context->GetRootObject()->GetGUID());
    EXPECT_EQ(context->GetRootObject().get(), static_cast<ObjectElement*>(context->GetElement(kRootGuid).get()));
    EXPECT_EQ("/Root", context->GetElementPath(kRootGuid));
    // A hierarchy includes the element itself, so the root's has one entry. An empty hierarchy
    // therefore means that the GUID is unknown, as checked for 12345 below.
    EXPECT_EQ(std::vector<long long>{kRootGuid}, context->GetHierarchy(kRootGuid));
    EXPECT_EQ(0, context->GetRootObject()->GetElementCount());
    EXPECT_TRUE(context->GetAppliedOperations().empty());

    // Lookups of an unknown GUID answer with false, null or an empty result, so callers can probe
    // without checking for existence first.
    EXPECT_FALSE(context->ElementExists(kInvalidXGuid));
    EXPECT_FALSE(context->GetElement(12345));
    EXPECT_TRUE(context->GetHierarchy(12345).empty());
    EXPECT_EQ("", context->GetElementPath(12345));
}

// Every participant derives the same GUID from the same path.
TEST(SyncContextTest, GuidsHashThePath)
{
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    // The fixed number pins the hash itself: participants that computed another value for the same
    // path would no longer agree on which element is meant. The object "a" created under the root
    // below must get this same GUID.
    EXPECT_EQ(3374384533107142LL, context->CreateGUID(Str("a"), kRootGuid));
    // A parent that is invalid or not in the map adds nothing to the path, so both calls hash just
    // "/a" and no "/Root" prefix appears.
    EXPECT_EQ(HashString("/a"), context->CreateGUID(Str("a"), kInvalidXGuid));
    EXPECT_EQ(HashString("/a"), context->CreateGUID(Str("a"), 12345));

    ref_ptr<ObjectElement> a = context->GetRootObject()->CreateObjectElement(Str("a"), Str("T"));
    ref_ptr<IntElement> b = a->CreateIntElement(Str("b"), 1);
    EXPECT_EQ(3374384533107142LL, a->GetGUID());
    EXPECT_EQ(HashString("/Root/a/b"), b->GetGUID());
    EXPECT_EQ("/Root/a/b", context->GetElementPath(b->GetGUID()));
    // The order runs from the element up to the root: b, then a, then the root.
    EXPECT_EQ((std::vector<long long>{b->GetGUID(), a->GetGUID(), kRootGuid}), context->GetHierarchy(b->GetGUID()));
}

// Calls CreateElement directly with chosen GUIDs, so filing in the map and attaching to a parent
// can be checked apart from each other.
TEST(SyncContextTest, CreateElementFilesAndParents)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    ref_ptr<Element> child =
        context->CreateElement(ElementType::ObjectType, Str("obj"), 100, kRootGuid, 7, XValue(std::string("T")));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->IsValid());
    EXPECT_EQ(static_cast<Element*>(context->GetRootObject().get()), child->GetParent().get());
    EXPECT_EQ(7, ObjectElement::Cast(child)->GetOwnerID());
    // Nothing is recorded: that is the caller's business.
    EXPECT_TRUE(context->GetAppliedOperations().empty());

    // A parent that is missing, -1, or not an object leaves the element without one; it
    // is in the map but not in the tree dump.
    ref_ptr<Element> leaf = context->CreateElement(ElementType::Int32Type, Str("leaf"), 101, 100, -1, XValue(1));
    // The three kinds of unusable parent: the invalid GUID, 999 which names nothing, and 101, the
    // integer leaf made above, which exists but cannot hold children.
    const std::vector<long long> orphanParents = {kInvalidXGuid, 999, 101};
    long long guid = 200;
    for (long long parentGuid : orphanParents)
    {
        SCOPED_TRACE(parentGuid);
        ref_ptr<Element> orphan =
            context->CreateElement(ElementType::BoolType, Str("orphan"), guid, parentGuid, -1, XValue(true));
        ASSERT_TRUE(orphan);
        EXPECT_FALSE(orphan->GetParent());
        EXPECT_TRUE(context->ElementExists(guid));
        EXPECT_EQ(orphan.get(), context->GetElement(guid).get());
        // With no parent, the walk upwards ends at once and the hierarchy holds only the element's
        // own GUID, not the root's.
        EXPECT_EQ(std::vector<long long>{guid}, context->GetHierarchy(guid));
        ++guid;
    }
    // Clearing first makes the counts below cover the dump alone. The leaf sits two levels below
    // the root, through obj, which gives it two bars in the dump.
    log.Writer().Clear();
    context->PrintSyncDataTree();
    EXPECT_EQ(0u, log.Writer().Count("orphan"));
    EXPECT_EQ(1u, log.Writer().Count("| | leaf (Int32Type, 1)"));
}

// Arguments that only a peer breaking the protocol could send are refused, not asserted.
TEST(SyncContextTest, CreateElementRefusesBrokenArguments)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    // Occupies GUID 50 for the "GUID taken" case and is the one child the root must still have at
    // the end.
    ASSERT_TRUE(context->CreateElement(ElementType::Int32Type, Str("taken"), 50, kRootGuid, -1, XValue(1)));

    struct Case
    {
        const char* label;
        ElementType type;
        ref_ptr<XString> name;
        long long guid;
        XValue value;
    };
    // Each case spoils one thing and passes otherwise usable arguments, so the refusal can be put
    // down to its label. The cases with a free GUID use a different one each, 60 to 66, so none
    // can fail merely because an earlier one left an element behind.
    const std::vector<Case> cases = {
        {"unknown type", ElementType::UnknownType, Str("x"), 60, XValue(1)},
        {"type past the last", static_cast<ElementType>(11), Str("x"), 61, XValue(1)},
        {"invalid GUID", ElementType::Int32Type, Str("x"), kInvalidXGuid, XValue(1)},
        {"GUID taken", ElementType::Int32Type, Str("x"), 50, XValue(1)},
        {"root GUID", ElementType::ObjectType, Str("Root"), kRootGuid, XValue(std::string("Root"))},
        {"null name", ElementType::Int32Type, ref_ptr<XString>(), 62, XValue(1)},
        {"slash in name", ElementType::Int32Type, Str("a/b"), 63, XValue(1)},
        {"bool from an int", ElementType::BoolType, Str("x"), 64, XValue(1)},
        {"string from nothing", ElementType::StringType, Str("x"), 65, XValue()},
        {"object from an int", ElementType::ObjectType, Str("x"), 66, XValue(1)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Emptied for every case, so the count of one shows that this refusal logged exactly one
        // error.
        log.Writer().Clear();
        EXPECT_FALSE(context->CreateElement(c.type, c.name, c.guid, kRootGuid, -1, c.value));
        EXPECT_EQ(1u, log.Writer().Count("", static_cast<int>(LogSeverity::Error)));
        // GUID 50 and the root's GUID were in use before the call and must stay so. For the other
        // cases, the invalid GUID included, nothing may have been filed.
        if (c.guid != 50 && c.guid != kRootGuid)
        {
            EXPECT_FALSE(context->ElementExists(c.guid));
        }
    }
    EXPECT_EQ(1, context->GetRootObject()->GetElementCount());
}

// Builds a with children b and d, and c under b, then deletes only a. The sibling keep shows that
// the deletion stops at the subtree.
TEST(SyncContextTest, DeleteElementUnfilesTheWholeSubtree)
{
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<ObjectElement> a = root->CreateObjectElement(Str("a"), Str("T"));
    ref_ptr<ObjectElement> b = a->CreateObjectElement(Str("b"), Str("T"));
    ref_ptr<IntElement> c = b->CreateIntElement(Str("c"), 3);
    ref_ptr<IntArrayElement> d = a->CreateIntArrayElement(Str("d"));
    ref_ptr<IntElement> keep = root->CreateIntElement(Str("keep"), 1);
    // Creating through the elements records operations. Without this clear, the check for an empty
    // list at the end could not show that DeleteElement itself records nothing.
    context->ClearAppliedOperations();

    EXPECT_TRUE(context->DeleteElement(ref_ptr<Element>(a)));
    // The handles have different element types, so each is converted to the base type to fit in
    // one list.
    for (const ref_ptr<Element>& gone : {ref_ptr<Element>(a), ref_ptr<Element>(b), ref_ptr<Element>(c),
                                         ref_ptr<Element>(d)})
    {
        EXPECT_FALSE(context->ElementExists(gone->GetGUID())) << gone->GetName()->GetString();
        EXPECT_FALSE(gone->IsValid());
    }
    // A deleted element keeps its last value for whoever still holds a handle; only its place in
    // the context is gone.
    EXPECT_EQ(3, c->GetValue());
    EXPECT_TRUE(keep->IsValid());
    EXPECT_EQ(1, root->GetElementCount());
    EXPECT_TRUE(context->GetAppliedOperations().empty());
}

TEST(SyncContextTest, DeleteElementRefusesTheRootAndElementsOutOfTheTree)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    ref_ptr<IntElement> gone = context->GetRootObject()->CreateIntElement(Str("gone"), 1);
    ASSERT_TRUE(context->DeleteElement(ref_ptr<Element>(gone)));
    // The same name under the same parent gives the same path and so the same GUID, which leaves
    // gone as a stale handle to a GUID in use.
    ref_ptr<IntElement> again = context->GetRootObject()->CreateIntElement(Str("gone"), 2);
    log.Writer().Clear();

    // Three refusals, each with one error: the root, a null handle and the stale handle. The last
    // shows that the object passed in must be the one filed under its GUID; a match by GUID alone
    // would delete again.
    EXPECT_FALSE(context->DeleteElement(ref_ptr<Element>(context->GetRootObject())));
    EXPECT_FALSE(context->DeleteElement(ref_ptr<Element>()));
    // The old object of a GUID that now names a new element.
    EXPECT_FALSE(context->DeleteElement(ref_ptr<Element>(gone)));
    EXPECT_EQ(3u, log.Writer().Count("", static_cast<int>(LogSeverity::Error)));

    EXPECT_TRUE(context->GetRootObject()->IsValid());
    EXPECT_TRUE(again->IsValid());
    EXPECT_EQ(1, context->GetRootObject()->GetElementCount());
}

// An element handle stays invalid once its GUID has been created again as a new element.
TEST(SyncContextTest, StaleHandleStaysInvalidWhenItsGuidIsReused)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<ObjectElement> oldObject = root->CreateObjectElement(Str("o"), Str("T"));
    ref_ptr<IntElement> oldValue = oldObject->CreateIntElement(Str("n"), 1);
    root->RemoveElement(ref_ptr<Element>(oldObject));
    ref_ptr<ObjectElement> newObject = root->CreateObjectElement(Str("o"), Str("T"));
    ref_ptr<IntElement> newValue = newObject->CreateIntElement(Str("n"), 2);
    // The rest of the test depends on this reuse: if the GUIDs differed, the old handles would be
    // invalid simply because nothing is filed under them.
    ASSERT_EQ(oldObject->GetGUID(), newObject->GetGUID());
    ASSERT_EQ(oldValue->GetGUID(), newValue->GetGUID());
    context->ClearAppliedOperations();
    log.Writer().Clear();

    EXPECT_FALSE(oldObject->IsValid());
    EXPECT_FALSE(oldValue->IsValid());
    EXPECT_TRUE(newObject->IsValid());

    // Three ways to change the tree through stale handles: setting a value, adding a child and
    // removing one. Each must log its own message and leave the new elements alone.
    oldValue->SetValue(5);
    EXPECT_FALSE(oldObject->CreateIntElement(Str("m"), 1));
    oldObject->RemoveElement(ref_ptr<Element>(oldValue));
    EXPECT_EQ(1u, log.Writer().Count("Attempting to set value on invalid IntElement n"));
    EXPECT_EQ(1u, log.Writer().Count("Cannot create new element m from an invalid element o"));
    EXPECT_EQ(1u, log.Writer().Count("Attempting to remove element n from invalid object element o"));
    EXPECT_TRUE(context->GetAppliedOperations().empty());
    // The new value is still 2, not the 5 set through the old handle, and the new object still has
    // just n: m was not added and n was not removed.
    EXPECT_EQ(2, newValue->GetValue());
    EXPECT_EQ(1, newObject->GetElementCount());
}

// An element kept by the application after its context is gone must not touch it.
TEST(SyncContextTest, ElementsOutlivingTheirContextAreInvalid)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<ObjectElement> object;
    ref_ptr<IntArrayElement> array;
    ref_ptr<StringElement> text;
    {
        // The inner scope holds the test's only handle to the context, so the three elements
        // declared outside it are left behind when it closes.
        ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
        object = context->GetRootObject()->CreateObjectElement(Str("o"), Str("T"));
        array = object->CreateIntArrayElement(Str("a"));
        text = object->CreateStringElement(Str("s"), Str("x"));
    }
    EXPECT_FALSE(object->IsValid());
    EXPECT_FALSE(array->IsValid());
    EXPECT_FALSE(object->GetParent());

    // Tries the changing calls on elements without a context, with removal both by handle and by
    // GUID. All must be ignored, so the text stays "x" and the array stays empty.
    text->SetValue(Str("y"));
    array->InsertValue(0, 1);
    EXPECT_FALSE(object->CreateIntElement(Str("n"), 1));
    object->RemoveElement(ref_ptr<Element>(text));
    object->RemoveElement(text->GetGUID());
    EXPECT_EQ("x", text->GetValue()->GetString());
    EXPECT_EQ(0, array->GetCount());
    // The object still holds both of its children, a and s, and finds them by GUID without the
    // help of the context.
    EXPECT_EQ(2, object->GetElementCount());
    EXPECT_EQ(text.get(), static_cast<Element*>(object->GetElement(text->GetGUID()).get()));
    EXPECT_EQ(0u, log.Writer().Count("Assert"));
}

// Creates, changes and removes one integer through the element API; each step must add one
// operation, in that order. RemoveElement records a delete, unlike a direct call to DeleteElement.
TEST(SyncContextTest, AppliedOperationsKeepRecordingOrderUntilCleared)
{
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    ref_ptr<IntElement> n = context->GetRootObject()->CreateIntElement(Str("n"), 0);
    n->SetValue(1);
    context->GetRootObject()->RemoveElement(ref_ptr<Element>(n));

    const auto& ops = context->GetAppliedOperations();
    // Asserted rather than expected, because the lines below index the list and would read past
    // its end if it were shorter.
    ASSERT_EQ(3u, ops.size());
    EXPECT_EQ(Operation::Create, ops[0]->GetType());
    EXPECT_EQ(Operation::Modify, ops[1]->GetType());
    EXPECT_EQ(Operation::Delete, ops[2]->GetType());
    context->ClearAppliedOperations();
    EXPECT_TRUE(context->GetAppliedOperations().empty());
}

TEST(SyncContextTest, OperationFactoryMakesEveryType)
{
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    // Walks the enum by number, so the types must run from 0 to kTypeCount without gaps. A type
    // added inside that range without support in the factory fails here.
    for (int type = 0; type < Operation::kTypeCount; ++type)
    {
        ref_ptr<Operation> op =
            context->GetOpFactory().Make(static_cast<Operation::Type>(type), Sync::AuthorityLevel::PrimaryClient);
        ASSERT_TRUE(op) << type;
        EXPECT_EQ(type, static_cast<int>(op->GetType()));
        EXPECT_EQ(Sync::AuthorityLevel::PrimaryClient, op->GetAuthorityLevel());
    }
}

// Children appear in reverse order of creation, so users comes before a, while array entries
// follow their index: 17 at 0, then 4 at 1, whatever their values.
TEST(SyncContextTest, TreeDumpListsChildrenLastFirstAndArrayEntriesInOrder)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    context->GetRootObject()->CreateIntElement(Str("a"), 5);
    ref_ptr<IntArrayElement> users = context->GetRootObject()->CreateIntArrayElement(Str("users"));
    users->InsertValue(0, 17);
    users->InsertValue(1, 4);
    log.Writer().Clear();

    context->PrintSyncDataTree();

    const std::vector<std::string> expected = {
        "Gatherwell: Root (ObjectType, Root)", "Gatherwell: | users (Int32ArrayType)", "Gatherwell: |  0) 17",
        "Gatherwell: |  1) 4",                 "Gatherwell: | a (Int32Type, 5)",
    };
    EXPECT_EQ(expected, InfoLines(log.Writer()));
}

// Every change carries its target's ancestors, so depth costs bytes on every change and
// quadratic bytes when a tree is sent whole: no way into the tree may go below the limit,
// and a refusal leaves the tree as it was.
TEST(SyncContextTest, NothingIsCreatedBelowTheDepthLimit)
{
    const int kLimit = SyncContext::kMaxTreeDepth;
    ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::Server);
    long long parent = kRootGuid;
    // Builds a chain of nested objects: GUID 1000 is at level 1 and 1000 + kLimit - 1 at level
    // kLimit, the deepest allowed.
    for (int i = 0; i < kLimit; ++i)
    {
        const long long guid = 1000 + i;
        ASSERT_TRUE(
            context->CreateElement(ElementType::ObjectType, Str("n"), guid, parent, -1, XValue(std::string("T"))))
            << "level " << i + 1;
        parent = guid;
    }
    const long long deepest = parent;
    // One more than the limit, because the hierarchy counts the root as well as the kLimit objects
    // below it.
    EXPECT_EQ(static_cast<size_t>(kLimit) + 1, context->GetHierarchy(deepest).size());
    // A sibling at the last allowed level is still fine.
    ASSERT_TRUE(context->CreateElement(ElementType::Int32Type, Str("leaf"), 5, 1000 + kLimit - 2, -1, XValue(1)));

    Korvix::Test::ScopedTestLogger log;
    const long long tooDeep = 999999;
    // Directly, as an operation from a peer would, and through the element API.
    EXPECT_FALSE(context->CreateElement(ElementType::Int32Type, Str("x"), tooDeep, deepest, -1, XValue(1)));
    // The hierarchy passed here starts with the deepest object, which makes that object the parent
    // of the new element, one level past the limit.
    const ref_ptr<Sync::Operation> create(new Sync::CreateOperation(
        ElementType::Int32Type, Str("x"), tooDeep, -1, XValue(1), Sync::AuthorityLevel::Server,
        context->GetHierarchy(deepest)));
    EXPECT_FALSE(create->Apply(context));
    EXPECT_FALSE(ObjectElement::Cast(context->GetElement(deepest))->CreateIntElement(Str("x"), 1));
    // A replace of the leaf under the deepest object is refused before the old one goes.
    const ref_ptr<Sync::Operation> replace(new Sync::ReplaceOperation(
        ref_ptr<Sync::CreateOperation const>(new Sync::CreateOperation(
            ElementType::Int32Type, Str("leaf"), 5, -1, XValue(2), Sync::AuthorityLevel::Server,
            context->GetHierarchy(deepest)))));
    // Element 5 now sits at the last allowed level. The replacement names the deepest object as
    // its parent and would land one level lower, so it is refused and element 5 must still exist
    // afterwards.
    EXPECT_FALSE(replace->Apply(context));

    EXPECT_FALSE(context->ElementExists(tooDeep));
    EXPECT_EQ(0, ObjectElement::Cast(context->GetElement(deepest))->GetElementCount());
    EXPECT_TRUE(context->ElementExists(5));
    // The chain was built with CreateElement, which records nothing, so an entry here could only
    // come from one of the refused attempts.
    EXPECT_TRUE(context->GetAppliedOperations().empty());
    // One error for each refused attempt: the direct call, the create operation, the element API
    // and the replace operation.
    EXPECT_EQ(4u, log.Writer().Count("below the root", static_cast<int>(LogSeverity::Error)));

    // Deleting the chain from its top takes everything under it.
    ref_ptr<Element> bottom = context->GetElement(deepest);
    // Only the top of the chain is named. An object halfway down and the deepest one are then
    // checked, the latter through a handle taken beforehand because its GUID can no longer be
    // looked up.
    ASSERT_TRUE(context->DeleteElement(context->GetElement(1000)));
    EXPECT_FALSE(context->ElementExists(1000 + kLimit / 2));
    EXPECT_FALSE(bottom->IsValid());
    // Lets go of the element first and the context second, so both releases happen here in a fixed
    // order and not at the end of the scope.
    bottom = nullptr;
    context = nullptr;
}

} // namespace
} // namespace Korvix
