// ctest: labels=unit
// The object element: creating, finding and removing children, its listeners, and the
// changes that arrive from a peer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/Operation.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ObjectElement.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

using Sync::Operation;
using Sync::SyncContext;

using Korvix::Test::Str;
using Korvix::Test::MakeContext;

// Turns callbacks into lines of text appended to a vector the test owns, so a test can compare a
// whole sequence at once. Several listeners may share one vector, which also shows the order in
// which they were called. The vector must outlive the listener, since just its address is kept.
class RecordingListener : public ObjectElementListener
{
public:
    explicit RecordingListener(std::vector<std::string>* calls, const char* tag = "")
        : m_calls(calls), m_tag(tag)
    {
    }

    // The GUID goes into the text because this callback gets no element, so it is the one thing
    // that tells which child changed.
    void OnIntElementChanged(long long guid, int value) override
    {
        Add("int " + std::to_string(guid) + " " + std::to_string(value));
    }
    void OnStringElementChanged(long long guid, const ref_ptr<XString>& value) override
    {
        Add("string " + std::to_string(guid) + " " + value->GetString());
    }
    void OnElementAdded(const ref_ptr<Element>& element) override { Add("added " + element->GetName()->GetString()); }
    void OnElementDeleted(const ref_ptr<Element>& element) override
    {
        Add("deleted " + element->GetName()->GetString());
    }

private:
    // The tag is put in front unchanged, so it has to bring its own separator: tag "root2 " and
    // call "added obj" give "root2 added obj".
    void Add(const std::string& call) { m_calls->push_back(m_tag + call); }

    std::vector<std::string>* m_calls;
    std::string m_tag;
};

// Applies what the peer recorded to the local context the way the sync manager does:
// everything first, then the notices in order.
void Deliver(const ref_ptr<SyncContext>& peer, const ref_ptr<SyncContext>& local)
{
    // Copied by value, so the operations stay referenced here after the peer's list is emptied on
    // the next line. Emptying it lets a test deliver repeatedly: the next call carries just what
    // the peer did since, and does not send a Create again for a GUID that already exists.
    std::vector<ref_ptr<Operation>> ops = peer->GetAppliedOperations();
    peer->ClearAppliedOperations();
    for (const ref_ptr<Operation>& op : ops)
    {
        // A failed ASSERT returns from this helper, not from the calling test. The remaining
        // operations are then neither applied nor announced, but the test body goes on.
        ASSERT_TRUE(op->Apply(local)) << op->GetOpDescription();
    }
    // A separate loop, so a listener sees the tree as it stands after the whole batch and not as
    // it was right after its own operation.
    for (const ref_ptr<Operation>& op : ops)
    {
        op->Notify(local);
    }
}

TEST(ObjectElementTest, RootIsTheFixedRootObject)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    EXPECT_EQ("Root", root->GetName()->GetString());
    EXPECT_EQ("Root", root->GetObjectType()->GetString());
    // The root's GUID is a constant shared by independent contexts. Child GUIDs are derived from
    // the parent's GUID, so two contexts agree on those as well.
    EXPECT_EQ(330789582698LL, root->GetGUID());
    EXPECT_EQ(-1, root->GetOwnerID());
    EXPECT_FALSE(root->GetParent());
    EXPECT_TRUE(root->IsValid());
    // An object element has a value like other elements: a string holding its object type.
    EXPECT_EQ(XValue::String, root->GetXValue().GetType());
    EXPECT_EQ("Root", *root->GetXValue().Get<std::string>());
    EXPECT_TRUE(IsA<Sync::ObjectElementImpl>(root));
}

TEST(ObjectElementTest, EachCreateAppliesAndRecordsOneCreateAndTellsNobody)
{
    struct Case
    {
        ElementType type;
        // Returns the base pointer, so that create calls with different return types fit one
        // signature. The lambdas below therefore wrap each result in ref_ptr<Element>.
        std::function<ref_ptr<Element>(const ref_ptr<ObjectElement>&, const ref_ptr<XString>&)> create;
        // The type of value the recorded Create must carry. Scalars carry their own type, an
        // object carries its type name as a String, and arrays start out Empty because their
        // entries are inserted separately.
        unsigned char valueType;
    };
    const std::vector<Case> cases = {
        {ElementType::BoolType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateBoolElement(n, true)); }, XValue::Bool},
        {ElementType::Int32Type, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateIntElement(n, 3)); }, XValue::Int},
        {ElementType::Int64Type, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateLongElement(n, 3)); }, XValue::Int64},
        {ElementType::FloatType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateFloatElement(n, 3)); }, XValue::Float},
        {ElementType::DoubleType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateDoubleElement(n, 3)); }, XValue::Double},
        {ElementType::StringType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateStringElement(n, Str("t"))); }, XValue::String},
        {ElementType::ObjectType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateObjectElement(n, Str("T"))); }, XValue::String},
        {ElementType::Int32ArrayType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateIntArrayElement(n)); }, XValue::Empty},
        {ElementType::FloatArrayType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateFloatArrayElement(n)); }, XValue::Empty},
        {ElementType::StringArrayType, [](auto& p, auto& n) { return ref_ptr<Element>(p->CreateStringArrayElement(n)); }, XValue::Empty},
    };

    ref_ptr<SyncContext> context = MakeContext();
    // The parent is made before the listener is added and the recorded operations are cleared, so
    // its own Create does not count against the children.
    ref_ptr<ObjectElement> parent = context->GetRootObject()->CreateObjectElement(Str("parent"), Str("T"));
    std::vector<std::string> calls;
    RecordingListener listener(&calls);
    parent->AddListener(&listener);
    // The same listener sits on the root too, so a notice sent one level too high would also end
    // up in calls.
    context->GetRootObject()->AddListener(&listener);
    context->ClearAppliedOperations();

    // Serves as both the expected position and the old child count: for index 2 the child is named
    // "child2", stands at position 2 and brings the count to 3.
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string name = "child" + std::to_string(index);
        SCOPED_TRACE(name);
        ref_ptr<Element> child = c.create(parent, Str(name));
        ASSERT_TRUE(child);
        EXPECT_EQ(c.type, child->GetElementType());
        EXPECT_TRUE(child->IsValid());
        // Converted to the base class first, so that two pointers of the same type are compared.
        EXPECT_EQ(static_cast<const Element*>(parent.get()), child->GetParent().get());
        EXPECT_EQ(index + 1, parent->GetElementCount());
        EXPECT_EQ(child.get(), parent->GetElementAt(index).get());
        // The GUID follows from the name and the parent's GUID alone. Recomputing it must give the
        // same number, which is what lets a peer that creates the same path arrive at the same
        // element.
        EXPECT_EQ(child->GetGUID(), context->CreateGUID(Str(name), parent->GetGUID()));

        // An ASSERT, because the next line reads entry 0. The type is asserted in the same way
        // before the getters that belong to CreateOperation are used.
        ASSERT_EQ(1u, context->GetAppliedOperations().size());
        const auto* create = static_cast<const Sync::CreateOperation*>(context->GetAppliedOperations()[0].get());
        ASSERT_EQ(Operation::Create, create->GetType());
        EXPECT_EQ(c.type, create->GetElementType());
        EXPECT_EQ(child->GetGUID(), create->GetTargetGuid());
        EXPECT_EQ(parent->GetGUID(), create->GetParentGUID());
        EXPECT_EQ(c.valueType, create->GetValue().GetType());
        context->ClearAppliedOperations();
        ++index;
    }
    // Changes made locally are recorded but not announced to local listeners. Notices come from
    // Notify, which is not called here.
    EXPECT_TRUE(calls.empty());
}

TEST(ObjectElementTest, RefusedCreationsLogAndRecordNothing)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<IntElement> existing = root->CreateIntElement(Str("taken"), 1);
    // Created and then removed to get an object that is still held but no longer valid, for the
    // "invalid parent" case.
    ref_ptr<ObjectElement> doomed = root->CreateObjectElement(Str("doomed"), Str("T"));
    root->RemoveElement(doomed);
    context->ClearAppliedOperations();
    const ref_ptr<XString> null;

    struct Case
    {
        const char* label;
        // Folds the differently typed results into one bool: true means the create call returned
        // null. The lambdas capture the test's locals by reference, so they must run before the
        // test returns.
        std::function<bool()> createIsNull;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bool null name", [&] { return !root->CreateBoolElement(null, true); }, "Null name passed to CreateBoolElement"},
        {"int null name", [&] { return !root->CreateIntElement(null, 1); }, "Null name passed to CreateIntElement"},
        {"long null name", [&] { return !root->CreateLongElement(null, 1); }, "Null name passed to CreateLongElement"},
        {"float null name", [&] { return !root->CreateFloatElement(null, 1); }, "Null name passed to CreateFloatElement"},
        {"double null name", [&] { return !root->CreateDoubleElement(null, 1); }, "Null name passed to CreateDoubleElement"},
        {"string null name", [&] { return !root->CreateStringElement(null, Str("x")); }, "Null name passed to CreateStringElement"},
        {"object null name", [&] { return !root->CreateObjectElement(null, Str("T")); }, "Null name passed to CreateObjectElement"},
        {"int array null name", [&] { return !root->CreateIntArrayElement(null); }, "Null name passed to CreateIntArrayElement"},
        {"float array null name", [&] { return !root->CreateFloatArrayElement(null); }, "Null name passed to CreateFloatArrayElement"},
        {"string array null name", [&] { return !root->CreateStringArrayElement(null); }, "Null name passed to CreateStringArrayElement"},
        {"string null value", [&] { return !root->CreateStringElement(Str("s"), null); }, "Null value passed to CreateStringElement"},
        {"duplicate name", [&] { return !root->CreateBoolElement(Str("taken"), true); },
         "Cannot create new element taken because it already exists in the sync dataset"},
        {"slash in name", [&] { return !root->CreateIntElement(Str("a/b"), 1); }, "element names must not contain '/'"},
        {"invalid parent", [&] { return !doomed->CreateIntElement(Str("x"), 1); },
         "Cannot create new element x from an invalid element doomed"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Cleared for each case, so that the count of one belongs to this call alone.
        log.Writer().Clear();
        EXPECT_TRUE(c.createIsNull());
        EXPECT_EQ(1u, log.Writer().Count(c.message, static_cast<int>(LogSeverity::Error)));
        // A refused creation must leave nothing behind that could later be sent to a peer.
        EXPECT_TRUE(context->GetAppliedOperations().empty());
    }
    // "doomed" was removed and none of the fourteen refused calls added a child, so "taken" is the
    // one left.
    EXPECT_EQ(1, root->GetElementCount());
    EXPECT_EQ(existing.get(), root->GetElementAt(0).get());

    // The duplicate also dumps the tree at Info severity.
    log.Writer().Clear();
    // The result is not needed, just the log. The dump must still show "taken" as an Int32Type
    // with value 1, which proves that the refused bool did not overwrite it.
    root->CreateBoolElement(Str("taken"), true);
    EXPECT_EQ(1u, log.Writer().Count("Root (ObjectType, Root)", static_cast<int>(LogSeverity::Info)));
    EXPECT_EQ(1u, log.Writer().Count("| taken (Int32Type, 1)", static_cast<int>(LogSeverity::Info)));
}

TEST(ObjectElementTest, RemovingAChildRecordsOneDeleteForItsWholeSubtree)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<IntElement> first = root->CreateIntElement(Str("first"), 1);
    ref_ptr<ObjectElement> second = root->CreateObjectElement(Str("second"), Str("T"));
    ref_ptr<IntElement> third = root->CreateIntElement(Str("third"), 3);
    // The tree is now first, second and third under the root, with inner below second and leaf
    // below inner. Removing second therefore takes three elements out.
    ref_ptr<ObjectElement> inner = second->CreateObjectElement(Str("inner"), Str("T"));
    ref_ptr<BoolElement> leaf = inner->CreateBoolElement(Str("leaf"), true);
    std::vector<std::string> calls;
    RecordingListener listener(&calls);
    root->AddListener(&listener);
    context->ClearAppliedOperations();

    root->RemoveElement(ref_ptr<Element>(second));

    // One Delete for the top of the subtree is enough, and inner and leaf get none of their own.
    // The receiver drops what lies beneath when it applies that one.
    ASSERT_EQ(1u, context->GetAppliedOperations().size());
    EXPECT_EQ(Operation::Delete, context->GetAppliedOperations()[0]->GetType());
    EXPECT_EQ(second->GetGUID(), context->GetAppliedOperations()[0]->GetTargetGuid());
    EXPECT_TRUE(calls.empty());

    // The gap closes and the order is kept: third moves from index 2 to index 1.
    ASSERT_EQ(2, root->GetElementCount());
    EXPECT_EQ(first.get(), root->GetElementAt(0).get());
    EXPECT_EQ(third.get(), root->GetElementAt(1).get());

    // The removed subtree is out of the tree but stays linked inside.
    for (const ref_ptr<Element>& gone : {ref_ptr<Element>(second), ref_ptr<Element>(inner), ref_ptr<Element>(leaf)})
    {
        EXPECT_FALSE(gone->IsValid()) << gone->GetName()->GetString();
        EXPECT_FALSE(context->ElementExists(gone->GetGUID()));
    }
    // Just the link from the removed element to the tree is cut. The links between second, inner
    // and leaf stay, so code that still holds the subtree can walk it.
    EXPECT_FALSE(second->GetParent());
    EXPECT_EQ(1, second->GetElementCount());
    EXPECT_EQ(static_cast<const Element*>(second.get()), inner->GetParent().get());
    EXPECT_EQ(static_cast<const Element*>(inner.get()), leaf->GetParent().get());

    // Lookups on the removed object still answer from its own children.
    EXPECT_EQ(inner.get(), second->GetElement(inner->GetGUID()).get());
    EXPECT_EQ(inner.get(), second->GetElement(Str("inner")).get());
}

TEST(ObjectElementTest, RefusedRemovalsLogAndRemoveNothing)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<ObjectElement> child = root->CreateObjectElement(Str("child"), Str("T"));
    ref_ptr<IntElement> grandchild = child->CreateIntElement(Str("grandchild"), 1);
    ref_ptr<ObjectElement> removed = root->CreateObjectElement(Str("removed"), Str("T"));
    // Still has removed as its parent after the removal below, so the last case is refused because
    // the container is invalid and not because the parent is wrong.
    ref_ptr<IntElement> orphaned = removed->CreateIntElement(Str("orphaned"), 1);
    root->RemoveElement(removed);
    context->ClearAppliedOperations();

    struct Case
    {
        const char* label;
        std::function<void()> remove;
        std::string message;
        // Removing from an invalid object is logged as a Warning, while the other refusals are
        // Errors.
        LogSeverity severity;
    };
    // A null element, an unknown GUID and a bad index end in the same NULL message. The
    // grandchild's GUID does not: the message names the element, so it was found although it is no
    // direct child of the root, and the parent check is what refuses it.
    const std::vector<Case> cases = {
        {"null element", [&] { root->RemoveElement(ref_ptr<Element>()); },
         "Attempting to remove NULL element from object element Root", LogSeverity::Error},
        {"unknown GUID", [&] { root->RemoveElement(12345LL); },
         "Attempting to remove NULL element from object element Root", LogSeverity::Error},
        {"index out of range", [&] { root->RemoveElementAt(5); },
         "Attempting to remove NULL element from object element Root", LogSeverity::Error},
        {"grandchild by GUID", [&] { root->RemoveElement(grandchild->GetGUID()); },
         "Attempting to remove element grandchild from object element Root which is not its parent", LogSeverity::Error},
        {"from an invalid object", [&] { removed->RemoveElement(ref_ptr<Element>(orphaned)); },
         "Attempting to remove element orphaned from invalid object element removed", LogSeverity::Warning},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The first three cases expect the same text, so without this the second would count two.
        log.Writer().Clear();
        c.remove();
        EXPECT_EQ(1u, log.Writer().Count(c.message, static_cast<int>(c.severity)));
        EXPECT_TRUE(context->GetAppliedOperations().empty());
    }
    EXPECT_EQ(1, root->GetElementCount());
    EXPECT_TRUE(grandchild->IsValid());

    // By GUID and by index reach the same removal as by element.
    root->RemoveElementAt(0);
    EXPECT_EQ(0, root->GetElementCount());
    // One Delete again, although the removed child still had grandchild below it.
    EXPECT_EQ(1u, context->GetAppliedOperations().size());
}

TEST(ObjectElementTest, LookupsFindChildrenByGuidAndName)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    ref_ptr<ObjectElement> child = root->CreateObjectElement(Str("child"), Str("T"));
    ref_ptr<IntElement> grandchild = child->CreateIntElement(Str("n"), 1);

    EXPECT_EQ(child.get(), root->GetElement(Str("child")).get());
    EXPECT_EQ(child.get(), root->GetElement(child->GetGUID()).get());
    // Only direct children are found.
    EXPECT_FALSE(root->GetElement(Str("n")));
    EXPECT_FALSE(root->GetElement(grandchild->GetGUID()));
    EXPECT_FALSE(root->GetElement(kInvalidXGuid));
    // The root has one child, so index 0 is the one valid position. The indexes on either side of
    // it give null.
    EXPECT_FALSE(root->GetElementAt(-1));
    EXPECT_FALSE(root->GetElementAt(1));

    EXPECT_FALSE(root->GetElement(ref_ptr<XString>()));
    // A null name is a Warning in a lookup, whereas the create calls report it as an Error.
    EXPECT_EQ(1u, log.Writer().Count("Null name passed to GetElement", static_cast<int>(LogSeverity::Warning)));

    // A name freed by a removal can be used again.
    root->RemoveElement(ref_ptr<Element>(child));
    EXPECT_FALSE(root->GetElement(Str("child")));
    // Same name and same parent, hence the same GUID as the removed child. This works only if the
    // removal released both the name and the GUID. The new element may also be of another type.
    ref_ptr<IntElement> again = root->CreateIntElement(Str("child"), 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), root->GetElement(Str("child")).get());
}

// Names are unique among children unless a peer sends a GUID that is not the hash of the
// path; the first child of a name is then found, and the next once it goes.
TEST(ObjectElementTest, NameLookupSurvivesDuplicateNamesFromAPeer)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    const long long rootGuid = root->GetGUID();
    // Goes through the context because the root's own create calls would refuse the second "dup".
    // The GUIDs 1001 and 1002 are set by hand, as a peer could send them, and -1 means no owner.
    ref_ptr<Element> first = context->CreateElement(ElementType::Int32Type, Str("dup"), 1001, rootGuid, -1, XValue(1));
    ref_ptr<Element> second = context->CreateElement(ElementType::Int32Type, Str("dup"), 1002, rootGuid, -1, XValue(2));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    EXPECT_EQ(first.get(), root->GetElement(Str("dup")).get());
    // The name must pass on to the second child here. An index that simply dropped "dup" with the
    // first would lose an element that is still in the tree.
    ASSERT_TRUE(context->DeleteElement(first));
    EXPECT_EQ(second.get(), root->GetElement(Str("dup")).get());
    ASSERT_TRUE(context->DeleteElement(second));
    EXPECT_FALSE(root->GetElement(Str("dup")));
}

TEST(ObjectElementTest, OwnerIsTheCreatorsChoiceAndNotInherited)
{
    ref_ptr<SyncContext> context = MakeContext();
    UserImpl owner("owner", 77, false);
    ref_ptr<ObjectElement> owned = context->GetRootObject()->CreateObjectElement(Str("owned"), Str("T"), &owner);
    ref_ptr<ObjectElement> unowned = context->GetRootObject()->CreateObjectElement(Str("unowned"), Str("T"));
    // No user is passed, so the owner is -1 even though the parent belongs to user 77.
    ref_ptr<ObjectElement> inner = owned->CreateObjectElement(Str("inner"), Str("T"));
    EXPECT_EQ(77, owned->GetOwnerID());
    EXPECT_EQ(-1, unowned->GetOwnerID());
    EXPECT_EQ(-1, inner->GetOwnerID());
    // Entry 0 is the creation of "owned", the first thing done in this context. The owner travels
    // in the operation, so a peer learns it too.
    const auto* create = static_cast<const Sync::CreateOperation*>(context->GetAppliedOperations()[0].get());
    EXPECT_EQ(77, create->GetOwnerID());
}

TEST(ObjectElementTest, ListenerRegistration)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> local = MakeContext();
    ref_ptr<SyncContext> peer = MakeContext();
    std::vector<std::string> calls;
    RecordingListener listener(&calls);

    // Added twice: registered once.
    local->GetRootObject()->AddListener(&listener);
    local->GetRootObject()->AddListener(&listener);
    peer->GetRootObject()->CreateIntElement(Str("a"), 1);
    Deliver(peer, local);
    // A second registration of the same listener would show up here as a second "added a".
    EXPECT_EQ(std::vector<std::string>{"added a"}, calls);

    // Added to an invalid object: a warning, and registered all the same.
    ref_ptr<ObjectElement> removed = local->GetRootObject()->CreateObjectElement(Str("removed"), Str("T"));
    local->GetRootObject()->RemoveElement(removed);
    removed->AddListener(&listener);
    EXPECT_EQ(1u, log.Writer().Count("Attempting to add a listener to invalid object element removed",
                                     static_cast<int>(LogSeverity::Warning)));
    // The listener count is read from the implementation class, because no notice can be used to
    // test a listener on an object that has left the tree.
    EXPECT_EQ(1, reflection_cast<Sync::ObjectElementImpl>(removed)->GetListeners()->GetListenerCount());
    removed->RemoveListener(&listener);
    EXPECT_EQ(0, reflection_cast<Sync::ObjectElementImpl>(removed)->GetListeners()->GetListenerCount());

    // Removed: hears nothing more.
    local->GetRootObject()->RemoveListener(&listener);
    calls.clear();
    peer->GetRootObject()->CreateIntElement(Str("b"), 1);
    // Carries just the creation of "b", since the first delivery emptied the peer's list. "b"
    // still reaches the local tree, but nobody is registered to hear of it.
    Deliver(peer, local);
    EXPECT_TRUE(calls.empty());
}

TEST(ObjectElementTest, PeerChangesReachTheParentsListenersOnly)
{
    ref_ptr<SyncContext> local = MakeContext();
    ref_ptr<SyncContext> peer = MakeContext();
    std::vector<std::string> calls;
    // Three listeners write into one vector, and their tags show who was called and in what order.
    // The one added last is called first, so "root2" comes before "root1" below.
    RecordingListener rootFirst(&calls, "root1 ");
    RecordingListener rootSecond(&calls, "root2 ");
    RecordingListener objectListener(&calls, "obj ");
    local->GetRootObject()->AddListener(&rootFirst);
    local->GetRootObject()->AddListener(&rootSecond);

    // A created object with a child: only the direct parent hears of each.
    ref_ptr<ObjectElement> peerObject = peer->GetRootObject()->CreateObjectElement(Str("obj"), Str("T"));
    ref_ptr<IntElement> peerValue = peerObject->CreateIntElement(Str("n"), 0);
    Deliver(peer, local);
    EXPECT_EQ((std::vector<std::string>{"root2 added obj", "root1 added obj"}), calls);
    ref_ptr<ObjectElement> localObject = ObjectElement::Cast(local->GetRootObject()->GetElement(Str("obj")));
    ASSERT_TRUE(localObject);
    // Added after the first delivery, so the arrival of "n" was not heard by anyone: its parent
    // had no listener yet, and the root is not its parent.
    localObject->AddListener(&objectListener);

    // A modified child: its parent's listeners, with the child's GUID.
    calls.clear();
    peerValue->SetValue(9);
    Deliver(peer, local);
    // The GUID is taken from the peer's element, yet it matches the local one because both are
    // derived from the same path.
    EXPECT_EQ(std::vector<std::string>{"obj int " + std::to_string(peerValue->GetGUID()) + " 9"}, calls);

    // A deleted object with children: one notice to its parent, none for what was inside.
    calls.clear();
    peer->GetRootObject()->RemoveElement(ref_ptr<Element>(peerObject));
    Deliver(peer, local);
    EXPECT_EQ((std::vector<std::string>{"root2 deleted obj", "root1 deleted obj"}), calls);
    // The local handle was held through the deletion. It survives but is no longer valid, and the
    // listener on the deleted object itself was told nothing.
    EXPECT_FALSE(localObject->IsValid());
}

// The parent link is not counted: when a removed container is released while a child is
// still held, the child must not keep pointing at freed memory.
TEST(ObjectElementTest, ChildOutlivingItsReleasedContainerHasNoParent)
{
    ref_ptr<SyncContext> context = MakeContext();
    // Declared outside the block, so this reference outlives the container's.
    ref_ptr<IntElement> held;
    {
        ref_ptr<ObjectElement> container = context->GetRootObject()->CreateObjectElement(Str("c"), Str("T"));
        held = container->CreateIntElement(Str("n"), 4);
        context->GetRootObject()->RemoveElement(container);
        // Drops the recorded operations, so that none of them can keep the container alive past
        // the end of the block.
        context->ClearAppliedOperations();
    }
    EXPECT_FALSE(held->GetParent());
    EXPECT_FALSE(held->IsValid());
    // Losing the container does not touch the child's own data, so its value stays readable.
    EXPECT_EQ(4, held->GetValue());
}

TEST(ObjectElementTest, ObjectTypeIsTheValue)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> object = context->GetRootObject()->CreateObjectElement(Str("o"), Str("Before"));
    EXPECT_EQ("Before", *object->GetXValue().Get<std::string>());
    context->ClearAppliedOperations();
    // SetXValue changes the local value without recording an operation, unlike SetValue on an int
    // element, whose change is delivered to the peer in the test above. Whoever calls it must not
    // expect a peer to hear of the change.
    object->SetXValue(XValue(std::string("After")));
    EXPECT_EQ("After", object->GetObjectType()->GetString());
    EXPECT_TRUE(context->GetAppliedOperations().empty());
}

} // namespace
} // namespace Korvix
