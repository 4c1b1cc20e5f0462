// ctest: labels=unit
// Element types, the typed casts, the element factory and the primitive elements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ElementFactory.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/PrimitiveElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/ObjectElement.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

using Sync::SyncContext;

using Korvix::Test::Str;
using Korvix::Test::MakeContext;

// The last operation the context recorded, as a Modify; null when it is something else.
const Sync::ModifyOperation* LastModify(const ref_ptr<SyncContext>& context)
{
    const auto& ops = context->GetAppliedOperations();
    // The empty test has to come first, since back() on an empty vector is undefined.
    if (ops.empty() || ops.back()->GetType() != Sync::Operation::Modify)
    {
        return nullptr;
    }
    // The type tag has just been checked, which is what makes the static_cast valid. The pointer
    // is borrowed from the context's list, so use it before that list is cleared.
    return static_cast<const Sync::ModifyOperation*>(ops.back().get());
}

// Writes each notice as kind, GUID and value, so a test can compare what was heard, and in which
// order, with a list of strings.
class RecordingObjectListener : public ObjectElementListener
{
public:
    void OnBoolElementChanged(long long guid, bool value) override { Record("bool", guid, value ? "true" : "false"); }
    void OnIntElementChanged(long long guid, int value) override { Record("int", guid, std::to_string(value)); }
    void OnLongElementChanged(long long guid, long long value) override { Record("long", guid, std::to_string(value)); }
    // std::to_string writes six decimals, so 0.1f is recorded as 0.100000 and smaller differences
    // are lost.
    void OnFloatElementChanged(long long guid, float value) override { Record("float", guid, std::to_string(value)); }
    void OnDoubleElementChanged(long long guid, double value) override { Record("double", guid, std::to_string(value)); }
    void OnStringElementChanged(long long guid, const ref_ptr<XString>& value) override
    {
        Record("string", guid, value->GetString());
    }
    // Elements that are added or deleted have no value to write, so these lines end in a space
    // after the GUID.
    void OnElementAdded(const ref_ptr<Element>& element) override { Record("added", element->GetGUID(), ""); }
    void OnElementDeleted(const ref_ptr<Element>& element) override { Record("deleted", element->GetGUID(), ""); }

    std::vector<std::string> m_calls;

private:
    void Record(const char* what, long long guid, const std::string& value)
    {
        m_calls.push_back(std::string(what) + " " + std::to_string(guid) + " " + value);
    }
};

TEST(ElementTypeTest, NamesMatchTheEnumerators)
{
    // The order is that of the enumerators, starting at 0. A new type needs its name here at the
    // same position, or the loop would read past the end of this array.
    const char* expected[] = {"UnknownType", "BoolType",   "Int32Type",      "Int64Type",      "FloatType",      "DoubleType",
                              "StringType",  "ObjectType", "Int32ArrayType", "FloatArrayType", "StringArrayType"};
    for (int i = 0; i < kElementTypeCount; ++i)
    {
        EXPECT_STREQ(expected[i], Sync::kElementTypeNames[i]) << i;
    }
    EXPECT_EQ(-1, kInvalidXGuid);
}

// One child of every type under the root, for the cast matrix.
TEST(ElementCastTest, EachCastAcceptsExactlyItsOwnType)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<ObjectElement> root = context->GetRootObject();
    // The order matters: child e must have the type numbered e + 1, because 0 is UnknownType. The
    // table of casts below follows the same order.
    std::vector<ref_ptr<Element>> children = {
        root->CreateBoolElement(Str("b"), true),          root->CreateIntElement(Str("i"), 1),
        root->CreateLongElement(Str("l"), 2),             root->CreateFloatElement(Str("f"), 3.0f),
        root->CreateDoubleElement(Str("d"), 4.0),         root->CreateStringElement(Str("s"), Str("x")),
        root->CreateObjectElement(Str("o"), Str("Type")), root->CreateIntArrayElement(Str("ia")),
        root->CreateFloatArrayElement(Str("fa")),         root->CreateStringArrayElement(Str("sa")),
    };

    // Each entry only tells whether the cast gave a non-null result, which lets ten unrelated
    // types share one table.
    const std::vector<std::function<bool(const ref_ptr<Element>&)>> casts = {
        [](const ref_ptr<Element>& e) { return BoolElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return IntElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return LongElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return FloatElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return DoubleElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return StringElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return ObjectElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return IntArrayElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return FloatArrayElement::Cast(e).get() != nullptr; },
        [](const ref_ptr<Element>& e) { return StringArrayElement::Cast(e).get() != nullptr; },
    };

    for (size_t e = 0; e < children.size(); ++e)
    {
        ASSERT_TRUE(children[e]) << e;
        // Guards the order of the table. If a child stood in the wrong place, the matrix below
        // would compare the wrong pairs.
        EXPECT_EQ(static_cast<int>(e) + 1, static_cast<int>(children[e]->GetElementType()));
        for (size_t c = 0; c < casts.size(); ++c)
        {
            // Ten children against ten casts: only the diagonal may succeed. An int array, for
            // example, is neither an int nor a float array.
            EXPECT_EQ(c == e, casts[c](children[e])) << "element " << e << " cast " << c;
        }
        EXPECT_FALSE(casts[e](ref_ptr<Element>())) << "a null element casts to null";
    }

    // The same object comes back, and reflection reaches only the parts that have records.
    EXPECT_EQ(children[1].get(), static_cast<Element*>(IntElement::Cast(children[1]).get()));
    // The base type is accepted for every child, while the two casts that follow reject an int
    // element because it is neither an object nor an array. Children 6 and 7 are the object and
    // the int array, where they succeed.
    EXPECT_TRUE(IsA<Element>(children[1]));
    EXPECT_EQ(nullptr, reflection_cast<Sync::ObjectElementImpl>(children[1]));
    EXPECT_EQ(nullptr, reflection_cast<Sync::ArrayElement>(children[1]));
    EXPECT_NE(nullptr, reflection_cast<Sync::ArrayElement>(children[7]));
    EXPECT_NE(nullptr, reflection_cast<Sync::ObjectElementImpl>(children[6]));
}

// Create is const, so the count and the last owner are kept in variables of the test, which must
// outlive the factory's use of this maker.
class CountingMaker : public Sync::ElementMaker
{
public:
    explicit CountingMaker(int* calls, int* lastOwner) : m_calls(calls), m_lastOwner(lastOwner) {}
    ref_ptr<Element> Create(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                            const XValue& value) const override
    {
        ++*m_calls;
        *m_lastOwner = ownerID;
        // Makes a real bool element without the owner, so the factory's result can be checked as
        // usual.
        return ref_ptr<Element>(new Sync::BoolElementImpl(context, name, guid, value));
    }

private:
    int* m_calls;
    int* m_lastOwner;
};

TEST(ElementFactoryTest, MakesByRegisteredTypeOnly)
{
    ref_ptr<SyncContext> context = MakeContext();
    Sync::ElementFactory factory;
    factory.RegisterMaker(ElementType::BoolType, new Sync::ElementMakerT<Sync::BoolElementImpl>());
    factory.RegisterMaker(ElementType::ObjectType, new Sync::ElementMakerWithOwnerT<Sync::ObjectElementImpl>());

    // Three ways to have no maker: the unknown type, a number one past the last type, and a proper
    // type that was not registered. Each gives null.
    EXPECT_FALSE(factory.Make(ElementType::UnknownType, context.get(), Str("x"), 1, -1, XValue(true)));
    EXPECT_FALSE(factory.Make(static_cast<ElementType>(11), context.get(), Str("x"), 1, -1, XValue(true)));
    EXPECT_FALSE(factory.Make(ElementType::Int32Type, context.get(), Str("x"), 1, -1, XValue(1)));

    // The owner reaches the object maker only.
    ref_ptr<ObjectElement> object =
        ObjectElement::Cast(factory.Make(ElementType::ObjectType, context.get(), Str("o"), 5, 99, XValue(Str("T"))));
    ASSERT_TRUE(object);
    // The owner given to Make ends up in the object only because its maker was registered with the
    // owner variant.
    EXPECT_EQ(99, object->GetOwnerID());
    EXPECT_EQ("T", object->GetObjectType()->GetString());

    // A made element is neither filed nor parented.
    ref_ptr<Element> made = factory.Make(ElementType::BoolType, context.get(), Str("b"), 6, 99, XValue(true));
    ASSERT_TRUE(made);
    // The factory only constructs. Putting the element into the context and under a parent is a
    // separate step, and until then the element is invalid and its GUID 6 is unknown to the
    // context.
    EXPECT_FALSE(made->IsValid());
    EXPECT_FALSE(made->GetParent());
    EXPECT_FALSE(context->ElementExists(6));

    // A second registration replaces the first.
    int calls = 0;
    int lastOwner = 0;
    factory.RegisterMaker(ElementType::BoolType, new CountingMaker(&calls, &lastOwner));
    EXPECT_TRUE(factory.Make(ElementType::BoolType, context.get(), Str("b"), 7, 3, XValue(false)));
    EXPECT_EQ(1, calls);
    // The factory hands the owner to the maker for a bool too; whether it is used is up to the
    // maker.
    EXPECT_EQ(3, lastOwner);
}

// What differs between the six primitives, for the table-driven tests below.
struct PrimitiveCase
{
    // Shown by SCOPED_TRACE, so that a failure in a loop names its type.
    const char* label;
    // The child has to be called v, since the expected log message ends in that name.
    std::function<ref_ptr<Element>(const ref_ptr<ObjectElement>&)> create; // child "v", starting value
    // Takes the plain Element and casts it inside, so the tests need not know the type. The
    // element must be of the matching type, or the cast gives null.
    std::function<void(const ref_ptr<Element>&)> setValue;                  // a second value
    unsigned char xvalueType;
    // Values are compared as text, which lets one table hold six types; xvalueType is checked
    // apart from it because different types may print alike.
    std::string startText; // XValue::ToString of the starting value
    std::string setText;   // ... of the second value
    const char* invalidMessage;
};

// The expected texts are made with XValue::ToString itself, so the tests do not depend on how
// numbers are printed. The long values, 2^40 and -2^41, do not fit 32 bits, so a cut to int would
// show.
std::vector<PrimitiveCase> PrimitiveCases()
{
    return {
        {"bool", [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateBoolElement(Str("v"), true)); },
         [](const ref_ptr<Element>& e) { BoolElement::Cast(e)->SetValue(false); }, XValue::Bool, XValue(true).ToString(),
         XValue(false).ToString(), "Attempting to set value on invalid BoolElement v"},
        {"int", [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateIntElement(Str("v"), 5)); },
         [](const ref_ptr<Element>& e) { IntElement::Cast(e)->SetValue(-8); }, XValue::Int, XValue(5).ToString(),
         XValue(-8).ToString(), "Attempting to set value on invalid IntElement v"},
        {"long",
         [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateLongElement(Str("v"), 1LL << 40)); },
         [](const ref_ptr<Element>& e) { LongElement::Cast(e)->SetValue(-(1LL << 41)); }, XValue::Int64,
         XValue(1LL << 40).ToString(), XValue(-(1LL << 41)).ToString(), "Attempting to set value on invalid LongElement v"},
        {"float",
         [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateFloatElement(Str("v"), 0.1f)); },
         [](const ref_ptr<Element>& e) { FloatElement::Cast(e)->SetValue(2.5f); }, XValue::Float, XValue(0.1f).ToString(),
         XValue(2.5f).ToString(), "Attempting to set value on invalid FloatElement v"},
        {"double",
         [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateDoubleElement(Str("v"), 0.1)); },
         [](const ref_ptr<Element>& e) { DoubleElement::Cast(e)->SetValue(-3.25); }, XValue::Double,
         XValue(0.1).ToString(), XValue(-3.25).ToString(), "Attempting to set value on invalid DoubleElement v"},
        {"string",
         [](const ref_ptr<ObjectElement>& p) { return ref_ptr<Element>(p->CreateStringElement(Str("v"), Str("one"))); },
         [](const ref_ptr<Element>& e) { StringElement::Cast(e)->SetValue(Str("two")); }, XValue::String,
         XValue(std::string("one")).ToString(), XValue(std::string("two")).ToString(),
         "Attempting to set value on invalid StringElement v"},
    };
}

TEST(PrimitiveElementTest, LocalChangeStoresAndRecordsOneModifyPerCall)
{
    for (const PrimitiveCase& c : PrimitiveCases())
    {
        SCOPED_TRACE(c.label);
        // The authority level is set here so that it can be found again in the recorded operation.
        ref_ptr<SyncContext> context = MakeContext(Sync::AuthorityLevel::SecondaryClient);
        // A separate parent object, not the root, so that the hierarchy check can tell the two
        // apart.
        ref_ptr<ObjectElement> parent = context->GetRootObject()->CreateObjectElement(Str("p"), Str("T"));
        RecordingObjectListener listener;
        parent->AddListener(&listener);

        ref_ptr<Element> element = c.create(parent);
        ASSERT_TRUE(element);
        EXPECT_EQ(c.xvalueType, element->GetXValue().GetType());
        EXPECT_EQ(c.startText, element->GetXValue().ToString());
        // Creating the parent and the child comes before this, so the two operations counted below
        // can only come from setValue.
        context->ClearAppliedOperations();

        // The same value twice: never compared, so two operations.
        c.setValue(element);
        c.setValue(element);
        EXPECT_EQ(c.setText, element->GetXValue().ToString());
        // The second call finds the value already in place and still records. Skipping equal
        // values would leave one operation here.
        ASSERT_EQ(2u, context->GetAppliedOperations().size());
        const Sync::ModifyOperation* modify = LastModify(context);
        ASSERT_NE(nullptr, modify);
        EXPECT_EQ(element->GetGUID(), modify->GetTargetGuid());
        EXPECT_EQ(c.xvalueType, modify->GetValue().GetType());
        EXPECT_EQ(c.setText, modify->GetValue().ToString());
        EXPECT_EQ(Sync::AuthorityLevel::SecondaryClient, modify->GetAuthorityLevel());
        // The hierarchy starts at the parent.
        EXPECT_EQ(context->GetHierarchy(parent->GetGUID()), modify->GetHierarchy());

        // The changing participant's own listeners hear nothing.
        EXPECT_TRUE(listener.m_calls.empty());
    }
}

TEST(PrimitiveElementTest, DeletedElementRefusesChangesButStillReads)
{
    for (const PrimitiveCase& c : PrimitiveCases())
    {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so the count of one below is not spoiled by the messages of
        // earlier types.
        Korvix::Test::ScopedTestLogger log;
        ref_ptr<SyncContext> context = MakeContext();
        ref_ptr<Element> element = c.create(context->GetRootObject());
        const long long guid = element->GetGUID();
        // The local reference keeps the element alive after the context has let go of it.
        context->GetRootObject()->RemoveElement(element);
        context->ClearAppliedOperations();

        EXPECT_FALSE(element->IsValid());
        EXPECT_FALSE(element->GetParent());
        c.setValue(element);

        EXPECT_EQ(1u, log.Writer().Count(c.invalidMessage, static_cast<int>(LogSeverity::Error)));
        EXPECT_TRUE(context->GetAppliedOperations().empty());
        // The start value is still there, so the refused call did not store anything before giving
        // up.
        EXPECT_EQ(c.startText, element->GetXValue().ToString());
        EXPECT_EQ("v", element->GetName()->GetString());
        EXPECT_EQ(guid, element->GetGUID());
    }
}

// SetXValue is the way a received value gets in. Recording it would send the change back out, and
// listeners are told later by the operation's Notify.
TEST(PrimitiveElementTest, SetXValueStoresWithoutRecordingOrTelling)
{
    ref_ptr<SyncContext> context = MakeContext();
    RecordingObjectListener listener;
    context->GetRootObject()->AddListener(&listener);
    ref_ptr<IntElement> element = context->GetRootObject()->CreateIntElement(Str("n"), 1);
    context->ClearAppliedOperations();

    element->SetXValue(XValue(17));
    EXPECT_EQ(17, element->GetValue());
    EXPECT_TRUE(context->GetAppliedOperations().empty());
    // Nothing was cleared since the listener was added, so the local creation of the element was
    // not told either.
    EXPECT_TRUE(listener.m_calls.empty());
}

TEST(PrimitiveElementTest, FloatStaysThirtyTwoBits)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<FloatElement> element = context->GetRootObject()->CreateFloatElement(Str("f"), 0.0f);
    // The literal rounds to 16777216, as 2^24 + 1 needs one bit more than a float holds, and the
    // product is 1677721.625. The same sum in doubles gives about 1677721.7, so a detour through
    // double arithmetic would show.
    const float value = 16777217.0f * 0.1f; // not representable the same way as a double
    element->SetValue(value);
    EXPECT_EQ(value, element->GetValue());
    ASSERT_NE(nullptr, element->GetXValue().Get<float>());
    EXPECT_EQ(value, *element->GetXValue().Get<float>());
    // Get does not convert between types: asking a float for a double gives null, not a widened
    // number.
    EXPECT_EQ(nullptr, element->GetXValue().Get<double>());
}

TEST(StringElementTest, KeepsTheCallersStringAndRefusesNull)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<StringElement> element = context->GetRootObject()->CreateStringElement(Str("s"), Str("start"));
    context->ClearAppliedOperations();

    ref_ptr<XString> mine = Str("mine");
    element->SetValue(mine);
    // The element shares the caller's object instead of copying its text.
    EXPECT_EQ(mine.get(), element->GetValue().get());

    element->SetValue(ref_ptr<XString>());
    EXPECT_EQ(1u, log.Writer().Count("Null newValue passed to StringElement::SetValue", 2));
    EXPECT_EQ(mine.get(), element->GetValue().get());
    // The one operation is that of the accepted string; the null call neither stored nor recorded.
    EXPECT_EQ(1u, context->GetAppliedOperations().size());

    // A value from a peer is a new object with the received text.
    element->SetXValue(XValue(std::string("remote")));
    // The variable still holds the old string, so the address of the new one must differ.
    EXPECT_NE(mine.get(), element->GetValue().get());
    EXPECT_EQ("remote", element->GetValue()->GetString());

    // On an invalid element only the invalid-element message is logged.
    context->GetRootObject()->RemoveElement(element);
    log.Writer().Clear();
    // Validity is tested before the argument, so a null passed to a removed element is reported
    // only as an invalid element.
    element->SetValue(ref_ptr<XString>());
    EXPECT_EQ(1u, log.Writer().Count("Attempting to set value on invalid StringElement s"));
    EXPECT_EQ(0u, log.Writer().Count("Null newValue"));
}

// A peer's changes reach this participant's listeners of the parent; two changes of one
// element in one batch are heard in order while GetValue already holds the second.
TEST(PrimitiveElementTest, RemoteChangesAreToldToTheParentsListeners)
{
    ref_ptr<SyncContext> local = MakeContext();
    ref_ptr<SyncContext> peer = MakeContext();
    ref_ptr<IntElement> mine = local->GetRootObject()->CreateIntElement(Str("n"), 0);
    ref_ptr<IntElement> theirs = peer->GetRootObject()->CreateIntElement(Str("n"), 0);
    // The same name under the root gives the same GUID in both contexts, which is how the peer's
    // operations find the local element.
    ASSERT_EQ(mine->GetGUID(), theirs->GetGUID());
    // Both sides created the element themselves, so only the two value changes are replayed.
    peer->ClearAppliedOperations();

    RecordingObjectListener first;
    RecordingObjectListener second;
    local->GetRootObject()->AddListener(&first);
    local->GetRootObject()->AddListener(&second);

    // Each call records its own operation, so the batch holds 1 and then 2 and not just the final
    // value.
    theirs->SetValue(1);
    theirs->SetValue(2);
    std::vector<int> seenDuringCalls;
    for (const ref_ptr<Sync::Operation>& op : peer->GetAppliedOperations())
    {
        // Everything is applied before anything is told, which leaves the element at 2 when the
        // first notice goes out.
        ASSERT_TRUE(op->Apply(local));
    }
    for (const ref_ptr<Sync::Operation>& op : peer->GetAppliedOperations())
    {
        op->Notify(local);
        // Read right after each notice has been sent: 2 both times, although the first notice said
        // 1.
        seenDuringCalls.push_back(mine->GetValue());
    }

    const std::string guid = std::to_string(mine->GetGUID());
    // The value in a notice comes from its operation. A listener that needs the present state has
    // to ask the element instead.
    const std::vector<std::string> expected = {"int " + guid + " 1", "int " + guid + " 2"};
    EXPECT_EQ(expected, first.m_calls);
    EXPECT_EQ(expected, second.m_calls);
    EXPECT_EQ((std::vector<int>{2, 2}), seenDuringCalls);
}

} // namespace
} // namespace Korvix
