// ctest: labels=unit
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/AckOperation.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/OperationFactory.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/User.h"
#include "Public/IntArrayElement.h"
#include "Public/IntArrayListener.h"
#include "Public/ObjectElementListener.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;
using namespace Korvix::Sync;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{

const long long kRootGuid = 330789582698LL;   // "/Root"
// Written out instead of computed, so a change in how GUIDs are derived is noticed:
// HierarchyListsAncestorsNearestFirst creates "a" under the root and expects exactly this number.
const long long kChildGuid = 3374384533107142LL; // "/Root/a"

using Korvix::Test::Str;
using Korvix::Test::MakeContext;

// Taking a std::string makes sure that a literal becomes a String value.
XValue Text(const std::string& text)
{
    return XValue(text);
}

// Big-endian bytes of a number, for building expected bodies.
template <typename T>
Bytes Be(T value)
{
    Bytes out(sizeof(T));
    // Widening a negative number extends its sign, and the loop then takes just the low bytes that
    // T has room for: Be<int>(-5) gives FF FF FF FB.
    unsigned long long bits = static_cast<unsigned long long>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
    {
        // Filled from the back, with i = 0 writing the lowest byte into the last place. An
        // unsigned short of 4 becomes 00 04.
        out[sizeof(T) - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    return out;
}

// Parts may be written as plain braces: {8} becomes a vector with the single byte 8, not one of
// eight bytes, because the initializer list constructor wins.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Strings go out as a 16-bit length followed by their bytes, with no terminator: "b" becomes 00 01
// 62. The cast keeps just the low 16 bits of the length, so this helper is for texts of up to
// 65535 bytes.
Bytes StrBytes(const std::string& text)
{
    return Cat({Be<unsigned short>(static_cast<unsigned short>(text.size())), Bytes(text.begin(), text.end())});
}

// Returns a copy of the bytes, since the message that owns the buffer is released on return. The
// result holds what Serialize writes and nothing around it, so an Ack gives an empty body.
Bytes Body(const Operation& op)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    op.Serialize(msg);
    return Bytes(msg->GetData(), msg->GetData() + msg->GetSize());
}


// Applies a Create of a child of `parentGuid` and returns the new GUID.
long long AddChild(const ref_ptr<SyncContext>& context, long long parentGuid, const std::string& name,
                   ElementType type, const XValue& value, int owner = -1)
{
    bool applied = false;
    const long long guid = Test::AddChild(context, parentGuid, name, type, value, owner, &applied);
    // A failure is reported with the child's name, but the GUID is still returned, so the calling
    // test runs on with a child that may be missing.
    EXPECT_TRUE(applied) << name;
    return guid;
}

// One line per element, depth first, children in order; what a refused operation must
// leave exactly as it was.
void Snapshot(const ref_ptr<Element>& element, int depth, std::string& out)
{
    out += std::string(depth * 2, ' ') + element->GetName()->GetString() + " " +
           std::to_string(static_cast<int>(element->GetElementType())) + " " + element->GetXValue().ToString();
    // An array's own value is Empty, so its entries are written out one by one. Without them, an
    // operation that wrongly changed an entry would leave the snapshot the same. The fixture's
    // list adds " 10 20 30" to its line.
    if (ref_ptr<IntArrayElement> array = IntArrayElement::Cast(element))
    {
        for (int i = 0; i < array->GetCount(); ++i)
        {
            out += " " + std::to_string(array->GetValue(i));
        }
    }
    out += "\n";
    if (ref_ptr<ObjectElement> object = ObjectElement::Cast(element))
    {
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            // The depth sets the indent, so moving an element to another parent changes the text
            // even if its name and value stay the same.
            Snapshot(object->GetElementAt(i), depth + 1, out);
        }
    }
}

// Starts at the root and follows child links, so an element without a parent does not show up
// here. Tests that create such orphans look them up by GUID instead.
std::string Snapshot(const ref_ptr<SyncContext>& context)
{
    std::string out;
    Snapshot(ref_ptr<Element>(context->GetRootObject()), 0, out);
    return out;
}

// Each typed callback writes its own kind in front, as in "int <guid> 9", so a test sees which
// callback was used and not just the value. Added and deleted events carry the element's name
// instead.
class RecordingObjectListener : public ObjectElementListener
{
public:
    void OnBoolElementChanged(long long guid, bool v) override { Add("bool", guid, v ? "true" : "false"); }
    void OnIntElementChanged(long long guid, int v) override { Add("int", guid, std::to_string(v)); }
    void OnLongElementChanged(long long guid, long long v) override { Add("long", guid, std::to_string(v)); }
    void OnFloatElementChanged(long long guid, float v) override { Add("float", guid, std::to_string(v)); }
    void OnDoubleElementChanged(long long guid, double v) override { Add("double", guid, std::to_string(v)); }
    void OnStringElementChanged(long long guid, const ref_ptr<XString>& v) override
    {
        Add("string", guid, v->GetString());
    }
    void OnElementAdded(const ref_ptr<Element>& e) override { events.push_back("added " + e->GetName()->GetString()); }
    void OnElementDeleted(const ref_ptr<Element>& e) override
    {
        events.push_back("deleted " + e->GetName()->GetString());
        // Keeps a reference to the element itself, so a test can check which object was announced
        // when an old and a new one share the same GUID and name.
        deleted.push_back(e);
    }

    std::vector<std::string> events;
    std::vector<ref_ptr<Element>> deleted;

private:
    void Add(const char* kind, long long guid, const std::string& value)
    {
        events.push_back(std::string(kind) + " " + std::to_string(guid) + " " + value);
    }
};

// Writes the kind of change, the index and the value. For a removal, the value is the one that was
// taken out.
class RecordingArrayListener : public IntArrayListener
{
public:
    void OnValueChanged(int index, int value) override { Add("changed", index, value); }
    void OnValueInserted(int index, int value) override { Add("inserted", index, value); }
    void OnValueRemoved(int index, int value) override { Add("removed", index, value); }

    std::vector<std::string> events;

private:
    void Add(const char* kind, int index, int value)
    {
        events.push_back(std::string(kind) + " " + std::to_string(index) + " " + std::to_string(value));
    }
};

// ---------------------------------------------------------------------------------------
// Wire forms

struct WireCase
{
    const char* name;
    ref_ptr<Operation> op;
    // The exact bytes expected, spelled out independently of Serialize, so a change of the wire
    // format cannot go unnoticed by altering both sides at once.
    Bytes body;
    const char* description;
};

// Shared by the round trip and the truncation test, and built anew on each call. The nine
// operation types each appear at least once, and Create twice: with a string value and with an
// empty one.
std::vector<WireCase> WireCases()
{
    // Nearest ancestor first, for the element "b" whose parent is "a". The first entry is
    // therefore also the parent's GUID.
    const std::vector<long long> underChild = {kChildGuid, kRootGuid};
    // Ancestors travel as a 32-bit count followed by one 64-bit GUID each, in the same order: here
    // 4 + 2 * 8 = 20 bytes.
    const Bytes hierarchyUnderChild = Cat({Be<unsigned int>(2), Be(kChildGuid), Be(kRootGuid)});
    // GUIDs are signed 64-bit numbers and may be negative, so one of these is used for most cases.
    const long long b = -2471391525193142845LL; // "/Root/a/b"
    // A Create body holds element type, name, GUID, owner, value and ancestors, and a Replace has
    // the same layout. Modify holds GUID, value and ancestors, while Insert and Update put an
    // index between GUID and value. A value is a type byte followed by its data: {2} and four
    // bytes for an int, {5, 3F, C0, 00, 00} for the float 1.5, {7}, a length and text for a
    // string, and a lone {0} for an empty value.
    return {
        {"ack", new AckOperation(AuthorityLevel::Unassigned), {}, "Ack"},
        {"noop", NoopOperation::Instance(), {}, "Noop"},
        // The root as the whole tree starts: object type "Root", no owner, no ancestors.
        {"create root",
         new CreateOperation(ElementType::ObjectType, Str("Root"), kRootGuid, -1, Text("Root"),
                             AuthorityLevel::Server, std::vector<long long>()),
         Bytes{7, 0, 4, 'R', 'o', 'o', 't', 0, 0, 0, 0x4D, 0x04, 0x98, 0x77, 0x6A, 0xFF, 0xFF, 0xFF, 0xFF,
               7, 0, 4, 'R', 'o', 'o', 't', 0, 0, 0, 0},
         "Create, ID: 330789582698, Name: Root, Value: Root"},
        {"create array (empty value)",
         new CreateOperation(ElementType::Int32ArrayType, Str("b"), b, -1, XValue(), AuthorityLevel::Server,
                             underChild),
         Cat({{8}, StrBytes("b"), Be(b), Be<int>(-1), {0}, hierarchyUnderChild}),
         "Create, ID: -2471391525193142845, Name: b, Value: Unknown"},
        {"modify",
         new ModifyOperation(b, XValue(-5), AuthorityLevel::Server, underChild),
         Cat({Be(b), {2}, Be<int>(-5), hierarchyUnderChild}),
         "Modify, ID: -2471391525193142845, Value: -5"},
        {"delete", new DeleteOperation(AuthorityLevel::Server), Cat({Be<long long>(-1), Be<unsigned int>(0)}),
         "Delete, ID: -1"},
        {"replace",
         new ReplaceOperation(ref_ptr<CreateOperation const>(new CreateOperation(
             ElementType::StringType, Str("b"), b, 42, Text("x"), AuthorityLevel::Server, underChild))),
         Cat({{6}, StrBytes("b"), Be(b), Be<int>(42), {7, 0, 1, 'x'}, hierarchyUnderChild}),
         "Replace, ID: -2471391525193142845, Name: b, Value: x"},
        {"insert",
         new InsertOperation(b, 3, XValue(1.5f), AuthorityLevel::Server, underChild),
         Cat({Be(b), Be<int>(3), {5, 0x3F, 0xC0, 0, 0}, hierarchyUnderChild}),
         "Insert, ID: -2471391525193142845, Index: 3, Value: 1.500000"},
        {"update",
         new UpdateOperation(b, 0, Text("hi"), AuthorityLevel::Server, underChild),
         Cat({Be(b), Be<int>(0), {7, 0, 2, 'h', 'i'}, hierarchyUnderChild}),
         "Update, ID: -2471391525193142845, Index: 0, Value: hi"},
        // A Remove never carries the value it removes.
        {"remove", new RemoveOperation(b, 2, AuthorityLevel::Server, underChild),
         Cat({Be(b), Be<int>(2), hierarchyUnderChild}), "Remove, ID: -2471391525193142845, Index: 2"},
    };
}

TEST(OperationWireTest, BodiesAreGoldenAndReadBackIdentically)
{
    ref_ptr<SyncContext> context = MakeContext();
    for (const WireCase& c : WireCases())
    {
        SCOPED_TRACE(c.name);
        // Compares length as well as content, so extra bytes at the end fail too.
        EXPECT_THAT(Body(*c.op), ElementsAreArray(c.body));
        EXPECT_EQ(c.op->GetOpDescription(), c.description);

        // Read back through the factory, as a receiver does: the peer's level, the sender's body.
        ref_ptr<Operation> received = context->GetOpFactory().Make(c.op->GetType(), AuthorityLevel::SecondaryClient);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->GetType(), c.op->GetType());
        EXPECT_EQ(received->GetAuthorityLevel(), AuthorityLevel::SecondaryClient);
        // Reads the expected bytes and not the output of Serialize, so reading is tested even if
        // writing is broken.
        NetworkInMessageImpl in(c.body.data(), static_cast<unsigned int>(c.body.size()));
        EXPECT_TRUE(received->Deserialize(in));
        EXPECT_FALSE(in.HasFailed());
        // Nothing left over: a reader that stopped early would otherwise pass without having read
        // the last fields.
        EXPECT_EQ(in.GetUnreadBitsCount(), 0u);
        EXPECT_THAT(Body(*received), ElementsAreArray(c.body));
        EXPECT_EQ(received->GetHierarchy(), c.op->GetHierarchy());
        EXPECT_EQ(received->GetTargetGuid(), c.op->GetTargetGuid());
    }
}

TEST(OperationWireTest, EveryTruncatedBodyFails)
{
    ref_ptr<SyncContext> context = MakeContext();
    for (const WireCase& c : WireCases())
    {
        // Tries each proper prefix, from no bytes at all to one byte short. Ack and Noop have
        // empty bodies, so the loop does not run for them.
        for (size_t length = 0; length < c.body.size(); ++length)
        {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(length));
            ref_ptr<Operation> op = context->GetOpFactory().Make(c.op->GetType(), AuthorityLevel::Server);
            // The buffer still holds the full body and just the length is shortened. A reader that
            // ignored the length would find plausible bytes and succeed, which the checks below
            // would catch.
            NetworkInMessageImpl in(c.body.data(), static_cast<unsigned int>(length));
            EXPECT_FALSE(op->Deserialize(in));
            EXPECT_TRUE(in.HasFailed());
        }
    }
}

TEST(OperationWireTest, HostileBodiesFailWithoutAllocating)
{
    ref_ptr<SyncContext> context = MakeContext();
    struct Case
    {
        const char* name;
        Operation::Type type;
        Bytes body;
    };
    // Further cases claim a little or a lot more than is there: a count of 2 with one GUID behind
    // it, and a string length of 65535 with a single byte. The value types 8 and 255 lie beyond
    // String, which is 7.
    const Case cases[] = {
        // Counts far beyond the bytes present must fail before anything is reserved.
        {"delete, count 0x7FFFFFFF", Operation::Delete, Cat({Be(kChildGuid), Be<unsigned int>(0x7FFFFFFF)})},
        {"delete, count 0xFFFFFFFF", Operation::Delete,
         Cat({Be(kChildGuid), Be<unsigned int>(0xFFFFFFFF), Be(kRootGuid)})},
        {"create, count one past the bytes", Operation::Create,
         Cat({{1}, StrBytes("a"), Be(kChildGuid), Be<int>(-1), {1, 1}, Be<unsigned int>(2), Be(kRootGuid)})},
        {"modify, value type 8", Operation::Modify, Cat({Be(kChildGuid), {8, 0, 0, 0, 1}, Be<unsigned int>(0)})},
        {"insert, value type 255", Operation::Insert,
         Cat({Be(kChildGuid), Be<int>(0), {255}, Be<unsigned int>(0)})},
        {"create, string longer than the body", Operation::Create, Cat({{1}, {0xFF, 0xFF}, {'a'}})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ref_ptr<Operation> op = context->GetOpFactory().Make(c.type, AuthorityLevel::Server);
        NetworkInMessageImpl in(c.body.data(), static_cast<unsigned int>(c.body.size()));
        EXPECT_FALSE(op->Deserialize(in));
        EXPECT_TRUE(in.HasFailed());
        // A failed read must not leave a partial list, not even where one of the two announced
        // ancestors was there to be read.
        EXPECT_TRUE(op->GetHierarchy().empty());
    }
}

TEST(OperationFactoryTest, MakesEmptyOperationsAndRefusesUnknownTypes)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    const OperationFactory& factory = context->GetOpFactory();

    // Runs over the whole range of types, so a new type without a registered maker fails here.
    for (int type = 0; type < Operation::kTypeCount; ++type)
    {
        ref_ptr<Operation> op = factory.Make(static_cast<Operation::Type>(type), AuthorityLevel::PrimaryClient);
        ASSERT_TRUE(op) << type;
        EXPECT_EQ(op->GetType(), type);
        // The name table is indexed by the type's number, so its entries must stay in the order of
        // the enum.
        EXPECT_STREQ(op->GetTypeName(), kOpTypeNames[type]);
        EXPECT_EQ(op->GetAuthorityLevel(), AuthorityLevel::PrimaryClient);
        EXPECT_TRUE(op->GetHierarchy().empty());
        // An operation fresh from the factory has no target until Deserialize fills it in.
        EXPECT_EQ(op->GetTargetGuid(), kInvalidXGuid);
    }
    EXPECT_EQ(log.Writer().Lines().size(), 0u);

    // 9 is the first number after the nine types, and 255 is the largest that fits in a byte.
    // Unknown types give null and one Error, so callers have to check the result.
    for (int type : {9, 100, 255})
    {
        log.Writer().Clear();
        EXPECT_FALSE(factory.Make(static_cast<Operation::Type>(type), AuthorityLevel::Server)) << type;
        EXPECT_EQ(log.Writer().Count("Operation type does not have a maker in the factory",
                                     static_cast<int>(LogSeverity::Error)),
                  1u);
    }
}

TEST(OperationFactoryTest, SecondMakerReplacesFirst)
{
    OperationFactory factory;
    // A factory made on its own knows no makers. The one inside a context comes with its makers
    // registered, as the test above relies on.
    EXPECT_FALSE(factory.Make(Operation::Delete, AuthorityLevel::Server));
    // Registered under a type it does not produce, so the type of the result shows which of the
    // two makers was used.
    factory.RegisterMaker(Operation::Delete, new OpMakerT<AckOperation>());
    factory.RegisterMaker(Operation::Delete, new OpMakerT<DeleteOperation>());
    ref_ptr<Operation> op = factory.Make(Operation::Delete, AuthorityLevel::Server);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->GetType(), Operation::Delete);
}

TEST(OperationTest, HierarchyListsAncestorsNearestFirst)
{
    ref_ptr<SyncContext> context = MakeContext();
    const long long a = AddChild(context, kRootGuid, "a", ElementType::ObjectType, Text("thing"));
    EXPECT_EQ(a, kChildGuid);
    const long long b = AddChild(context, a, "b", ElementType::Int32Type, XValue(1));

    // Given a context, the operation collects the ancestors from the tree itself. The list starts
    // at the parent, and the target is not part of it, which is why IsDescendantOf(b) is false.
    ModifyOperation modify(b, XValue(2), AuthorityLevel::PrimaryClient, context);
    EXPECT_THAT(modify.GetHierarchy(), ElementsAre(a, kRootGuid));
    EXPECT_TRUE(modify.IsDescendantOf(a));
    EXPECT_TRUE(modify.IsDescendantOf(kRootGuid));
    EXPECT_FALSE(modify.IsDescendantOf(b));

    // An invalid parent GUID gives an empty list, and an empty list in turn reads back as an
    // invalid parent GUID. That is how the root is told apart from other elements.
    CreateOperation root(ElementType::ObjectType, Str("Root"), kRootGuid, kInvalidXGuid, -1, Text("Root"),
                         AuthorityLevel::Server, context);
    EXPECT_TRUE(root.GetHierarchy().empty());
    EXPECT_EQ(root.GetParentGUID(), kInvalidXGuid);
    EXPECT_FALSE(root.IsDescendantOf(kRootGuid));

    // A Modify made from a Create keeps the Create's level and ancestors, whoever builds it.
    ref_ptr<CreateOperation const> create = new CreateOperation(
        ElementType::Int32Type, Str("c"), 99, -1, XValue(5), AuthorityLevel::SecondaryClient, modify.GetHierarchy());
    ModifyOperation fromCreate(create);
    EXPECT_EQ(fromCreate.GetAuthorityLevel(), AuthorityLevel::SecondaryClient);
    EXPECT_EQ(fromCreate.GetHierarchy(), create->GetHierarchy());
    EXPECT_EQ(fromCreate.GetTargetGuid(), 99);
}

// Shallow targets hold their ancestors in the operation itself, deeper ones on the heap:
// each depth across that line reads back, copies and answers alike.
TEST(OperationTest, AncestorsOfEveryDepthReadBackAndCopy)
{
    ref_ptr<SyncContext> context = MakeContext();
    for (size_t depth : {0u, 1u, 2u, 3u, 7u})
    {
        SCOPED_TRACE("depth " + std::to_string(depth));
        std::vector<long long> ancestors;
        for (size_t i = 0; i < depth; ++i)
        {
            // Gives 1000, 1001 and so on. The target GUID 7 lies outside this range and cannot be
            // mistaken for an ancestor.
            ancestors.push_back(1000 + static_cast<long long>(i));
        }
        const ref_ptr<ModifyOperation> sent = new ModifyOperation(7, XValue(3), AuthorityLevel::Server, ancestors);
        const Bytes body = Body(*sent);

        ref_ptr<Operation> received = context->GetOpFactory().Make(Operation::Modify, AuthorityLevel::Server);
        NetworkInMessageImpl in(body.data(), static_cast<unsigned int>(body.size()));
        ASSERT_TRUE(received->Deserialize(in));
        EXPECT_EQ(received->GetHierarchy(), ancestors);
        EXPECT_THAT(Body(*received), ElementsAreArray(body));

        // The original stays alive beside the copy, so both exist at once with the same ancestors,
        // wherever these are stored.
        const ref_ptr<ModifyOperation> copy = new ModifyOperation(*sent);
        EXPECT_EQ(copy->GetHierarchy(), ancestors);
        for (long long ancestor : ancestors)
        {
            EXPECT_TRUE(copy->IsDescendantOf(ancestor));
        }
        EXPECT_FALSE(copy->IsDescendantOf(7));
        // One past the last ancestor: at depth 3 the list is 1000 to 1002, so 1003 must not be
        // found. This catches a search that runs over the end of the list.
        EXPECT_FALSE(copy->IsDescendantOf(1000 + static_cast<long long>(depth)));
    }
}

TEST(OperationTest, DescriptionIsCutAt511Characters)
{
    // Used for both the name and the value, so the uncut text would be more than 4000 characters
    // long.
    const std::string longName(2000, 'n');
    CreateOperation create(ElementType::StringType, Str(longName), 1, -1, Text(longName), AuthorityLevel::Server,
                           std::vector<long long>());
    const std::string text = create.GetOpDescription();
    EXPECT_EQ(text.size(), 511u);
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // the prefix. The cut must come off the end.
    EXPECT_EQ(text.rfind("Create, ID: 1, Name: nnn", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// Applying operations

class ApplyTest : public ::testing::Test
{
protected:
    // Builds a fresh tree for each test: the root holds obj, owned by user 42, and obj holds num =
    // 5, list = [10, 20, 30] and deep, which in turn holds flag = true. The listeners are added
    // last, so they start without events from the setup.
    void SetUp() override
    {
        m_context = MakeContext();
        m_obj = AddChild(m_context, kRootGuid, "obj", ElementType::ObjectType, Text("Thing"), 42);
        m_num = AddChild(m_context, m_obj, "num", ElementType::Int32Type, XValue(5));
        m_array = AddChild(m_context, m_obj, "list", ElementType::Int32ArrayType, XValue());
        m_deep = AddChild(m_context, m_obj, "deep", ElementType::ObjectType, Text("Inner"));
        AddChild(m_context, m_deep, "flag", ElementType::BoolType, XValue(true));
        for (int i = 0; i < 3; ++i)
        {
            // At each step the index equals the current count, which is the highest position an
            // insert accepts, so the values are appended as 10, 20 and 30.
            InsertOperation insert(m_array, i, XValue(10 * (i + 1)), AuthorityLevel::Server,
                                   m_context->GetHierarchy(m_obj));
            EXPECT_TRUE(insert.Apply(m_context));
        }
        m_context->GetRootObject()->AddListener(&m_rootListener);
        ObjectElement::Cast(m_context->GetElement(m_obj))->AddListener(&m_objListener);
        IntArrayElement::Cast(m_context->GetElement(m_array))->AddListener(&m_arrayListener);
    }

    // The ancestors for a child of the given element: the list starts with the element itself and
    // ends at the root. Under(m_obj) therefore suits an operation on num, and Under(kRootGuid) one
    // on obj.
    std::vector<long long> Under(long long guid) const { return m_context->GetHierarchy(guid); }

    ref_ptr<SyncContext> m_context;
    // GUIDs are kept instead of elements, because some tests replace an element and must look up
    // the one that holds its place now.
    long long m_obj = 0;
    long long m_num = 0;
    long long m_array = 0;
    long long m_deep = 0;
    // One recorder for each level, so a notice that goes to the grandparent instead of the parent
    // lands in the wrong list and is seen.
    RecordingObjectListener m_rootListener;
    RecordingObjectListener m_objListener;
    RecordingArrayListener m_arrayListener;
};

TEST_F(ApplyTest, OperationsThatDoNotFitTheTreeAreRefusedAndChangeNothing)
{
    const long long unknown = 12345;
    // Derives the GUID from name and parent as a real creation would. Creating "num" under m_obj
    // therefore hits the GUID that is already taken.
    const auto create = [&](ElementType type, const std::string& name, const XValue& value, long long parent) {
        return ref_ptr<Operation>(new CreateOperation(type, Str(name), m_context->CreateGUID(Str(name), parent), -1,
                                                      value, AuthorityLevel::Server, Under(parent)));
    };
    // Keeps the name of the element to be replaced, so a refusal is due to the point under test.
    // An unknown GUID has no element to ask, hence the stand-by name "x".
    const auto replace = [&](long long guid, ElementType type, const XValue& value, long long parent) {
        return ref_ptr<Operation>(new ReplaceOperation(ref_ptr<CreateOperation const>(new CreateOperation(
            type, m_context->GetElement(guid) ? m_context->GetElement(guid)->GetName() : Str("x"), guid, -1, value,
            AuthorityLevel::Server, Under(parent)))));
    };
    struct Case
    {
        const char* name;
        ref_ptr<Operation> op;
    };
    // The operations are built against the untouched tree before the first one is applied. The
    // list has three entries, so an insert fails at 4 while 3 would append, and update and remove
    // already fail at 3. Values are not converted: a float is refused for an int even if it is a
    // whole number. The element types 0 and 11 lie on either side of the valid range.
    const Case cases[] = {
        {"create of an existing GUID", create(ElementType::Int32Type, "num", XValue(1), m_obj)},
        {"create under a non-object parent", create(ElementType::Int32Type, "x", XValue(1), m_num)},
        {"create of element type 0", create(static_cast<ElementType>(0), "x", XValue(1), m_obj)},
        {"create of element type 11", create(static_cast<ElementType>(11), "x", XValue(1), m_obj)},
        {"create with '/' in the name", create(ElementType::Int32Type, "x/y", XValue(1), m_obj)},
        {"create whose value does not fit", create(ElementType::BoolType, "x", XValue(1), m_obj)},
        {"create of an object without a string", create(ElementType::ObjectType, "x", XValue(), m_obj)},
        {"create of an array with a value", create(ElementType::Int32ArrayType, "x", XValue(1), m_obj)},
        {"modify of an unknown GUID", new ModifyOperation(unknown, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"modify with another value type", new ModifyOperation(m_num, XValue(1.0f), AuthorityLevel::Server, Under(m_obj))},
        {"modify with an empty value", new ModifyOperation(m_num, XValue(), AuthorityLevel::Server, Under(m_obj))},
        {"modify of an object with a non-string", new ModifyOperation(m_obj, XValue(3), AuthorityLevel::Server, Under(kRootGuid))},
        {"modify of an array", new ModifyOperation(m_array, XValue(3), AuthorityLevel::Server, Under(m_obj))},
        {"delete of an unknown GUID", new DeleteOperation(unknown, m_obj, m_context)},
        {"delete of the root", new DeleteOperation(kRootGuid, kInvalidXGuid, m_context)},
        {"replace of an unknown GUID", replace(unknown, ElementType::Int32Type, XValue(1), m_obj)},
        {"replace of the root", replace(kRootGuid, ElementType::Int32Type, XValue(1), kInvalidXGuid)},
        {"replace under a non-object parent", replace(m_deep, ElementType::Int32Type, XValue(1), m_num)},
        {"replace whose value does not fit", replace(m_deep, ElementType::Int32Type, Text("x"), m_obj)},
        // An element that is its own parent would make every walk up the tree endless.
        {"create as its own parent",
         new CreateOperation(ElementType::ObjectType, Str("self"), unknown, -1, Text("T"), AuthorityLevel::Server,
                             std::vector<long long>{unknown, kRootGuid})},
        {"replace as its own parent", replace(m_deep, ElementType::ObjectType, Text("Inner"), m_deep)},
        {"insert into a non-array", new InsertOperation(m_num, 0, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"insert into an unknown GUID", new InsertOperation(unknown, 0, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"insert at -1", new InsertOperation(m_array, -1, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"insert past the end", new InsertOperation(m_array, 4, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"insert of another value type", new InsertOperation(m_array, 0, XValue(1.0f), AuthorityLevel::Server, Under(m_obj))},
        {"update at the count", new UpdateOperation(m_array, 3, XValue(1), AuthorityLevel::Server, Under(m_obj))},
        {"update of another value type", new UpdateOperation(m_array, 0, Text("1"), AuthorityLevel::Server, Under(m_obj))},
        {"update of a non-array", new UpdateOperation(m_obj, 0, XValue(1), AuthorityLevel::Server, Under(kRootGuid))},
        {"remove at the count", new RemoveOperation(m_array, 3, AuthorityLevel::Server, Under(m_obj))},
        {"remove at -1", new RemoveOperation(m_array, -1, AuthorityLevel::Server, Under(m_obj))},
        {"remove from an unknown GUID", new RemoveOperation(unknown, 0, AuthorityLevel::Server, Under(m_obj))},
    };

    const std::string before = Snapshot(m_context);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new logger for each case, so the one expected Error is counted from zero.
        Korvix::Test::ScopedTestLogger log;
        EXPECT_FALSE(c.op->Apply(m_context));
        EXPECT_EQ(log.Writer().Count("Refused sync operation", static_cast<int>(LogSeverity::Error)), 1u);
        // Compared after each case and not once at the end, so the trace names the operation that
        // changed something.
        EXPECT_EQ(Snapshot(m_context), before);
    }
    EXPECT_TRUE(m_rootListener.events.empty());
    EXPECT_TRUE(m_objListener.events.empty());
    EXPECT_TRUE(m_arrayListener.events.empty());
}

TEST_F(ApplyTest, CreateAndDeleteAreAnnouncedToTheParent)
{
    // Both operations go through Apply before either is announced, as happens when they arrive in
    // the same batch.
    CreateOperation create(ElementType::StringType, Str("s"), m_context->CreateGUID(Str("s"), m_obj), -1, Text("v"),
                           AuthorityLevel::Server, Under(m_obj));
    ASSERT_TRUE(create.Apply(m_context));
    // Names the parent as well as the target, because the parent's listeners must be found after
    // the target has left the tree.
    DeleteOperation remove(create.GetTargetGuid(), m_obj, m_context);
    ASSERT_TRUE(remove.Apply(m_context));
    EXPECT_FALSE(m_context->ElementExists(create.GetTargetGuid()));

    // Announced after both were applied: the element is already gone when it is added.
    create.Notify(m_context);
    remove.Notify(m_context);
    // Both notices still give the name, though a lookup by GUID now finds nothing. An operation
    // must therefore hold on to what it announces.
    EXPECT_THAT(m_objListener.events, ElementsAre("added s", "deleted s"));
    EXPECT_TRUE(m_rootListener.events.empty());
}

TEST_F(ApplyTest, CreateUnderAnUnknownParentMakesAnOrphanAndAnnouncesNothing)
{
    // The parent 555 does not exist. This is accepted, unlike a parent that exists but is no
    // object, which the table above expects to be refused.
    CreateOperation create(ElementType::Int32Type, Str("o"), 777, -1, XValue(1), AuthorityLevel::Server,
                           std::vector<long long>{555});
    ASSERT_TRUE(create.Apply(m_context));
    ASSERT_TRUE(m_context->ElementExists(777));
    // The element can be found by its GUID but hangs under nobody, so there is no parent whose
    // listeners could be told.
    EXPECT_FALSE(m_context->GetElement(777)->GetParent());
    create.Notify(m_context);
    EXPECT_TRUE(m_rootListener.events.empty());
    EXPECT_TRUE(m_objListener.events.empty());
}

TEST_F(ApplyTest, ReplaceSwapsTheElementAndDropsWhatWasUnderIt)
{
    // Holding the old element keeps its memory in use, so the new one cannot get the same address
    // and make the comparison below meaningless.
    const ref_ptr<Element> old = m_context->GetElement(m_deep);
    const long long flag = m_context->CreateGUID(Str("flag"), m_deep);
    // Same GUID, name and parent but another type: an object with a child becomes a plain double.
    ReplaceOperation replace(ref_ptr<CreateOperation const>(new CreateOperation(
        ElementType::DoubleType, Str("deep"), m_deep, -1, XValue(2.5), AuthorityLevel::Server, Under(m_obj))));
    ASSERT_TRUE(replace.Apply(m_context));

    const ref_ptr<Element> now = m_context->GetElement(m_deep);
    ASSERT_TRUE(now);
    EXPECT_NE(now.get(), old.get());
    EXPECT_EQ(now->GetElementType(), ElementType::DoubleType);
    EXPECT_EQ(now->GetParent().get(), m_context->GetElement(m_obj).get());
    // A double cannot have children, so flag must leave the context together with the old object.
    EXPECT_FALSE(m_context->ElementExists(flag));

    replace.Notify(m_context);
    // The parent hears one deletion and one addition, in that order. The loss of flag is not
    // reported separately.
    EXPECT_THAT(m_objListener.events, ElementsAre("deleted deep", "added deep"));
    ASSERT_EQ(m_objListener.deleted.size(), 1u);
    // The deleted notice must hand over the old element. A lookup by GUID at this point would
    // return the new one.
    EXPECT_EQ(m_objListener.deleted[0].get(), old.get());
}

TEST_F(ApplyTest, ModifyReachesTheParentsListenersByValueType)
{
    const long long flag = m_context->CreateGUID(Str("flag"), m_deep);
    // The recorder of obj also listens on deep, so changes to num and to flag end up in the same
    // list.
    ObjectElement::Cast(m_context->GetElement(m_deep))->AddListener(&m_objListener);
    struct Case
    {
        long long guid;
        XValue value;
        std::vector<long long> hierarchy;
        std::string event; // empty: nobody hears it
    };
    const Case cases[] = {
        {m_num, XValue(9), Under(m_obj), "int " + std::to_string(m_num) + " 9"},
        {flag, XValue(false), Under(m_deep), "bool " + std::to_string(flag) + " false"},
        // An object's value is its object type; its parent hears the new text.
        {m_obj, Text("Other"), Under(kRootGuid), "string " + std::to_string(m_obj) + " Other"},
        // The root has no parent to tell.
        {kRootGuid, Text("NewRoot"), {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.event);
        // Both recorders are emptied, so each case sees just its own events.
        m_rootListener.events.clear();
        m_objListener.events.clear();
        ModifyOperation modify(c.guid, c.value, AuthorityLevel::Server, c.hierarchy);
        ASSERT_TRUE(modify.Apply(m_context));
        EXPECT_TRUE(m_context->GetElement(c.guid)->GetXValue() == c.value);
        modify.Notify(m_context);
        // Joins what both levels heard. An extra notice to the wrong level then makes the list too
        // long and fails the match.
        std::vector<std::string> heard = m_rootListener.events;
        heard.insert(heard.end(), m_objListener.events.begin(), m_objListener.events.end());
        if (c.event.empty())
        {
            EXPECT_TRUE(heard.empty());
        }
        else
        {
            EXPECT_THAT(heard, ElementsAre(c.event));
        }
    }
}

TEST_F(ApplyTest, ArrayOperationsApplyAndAnnounceTheirIndexAndValue)
{
    ref_ptr<IntArrayElement> array = IntArrayElement::Cast(m_context->GetElement(m_array));
    // The indexes assume that the operations run in this order. From [10, 20, 30], the insert
    // gives [10, 15, 20, 30], the update [11, 15, 20, 30], and the remove at 2 takes out the 20
    // and leaves [11, 15, 30].
    InsertOperation insert(m_array, 1, XValue(15), AuthorityLevel::Server, Under(m_obj));
    UpdateOperation update(m_array, 0, XValue(11), AuthorityLevel::Server, Under(m_obj));
    RemoveOperation remove(m_array, 2, AuthorityLevel::Server, Under(m_obj));
    ASSERT_TRUE(insert.Apply(m_context));
    ASSERT_TRUE(update.Apply(m_context));
    // Empty until Apply has run, because neither the caller nor the wire supplies the removed
    // value.
    EXPECT_EQ(remove.GetRemovedValue().GetType(), XValue::Empty);
    ASSERT_TRUE(remove.Apply(m_context));
    ASSERT_EQ(array->GetCount(), 3);
    EXPECT_EQ(array->GetValue(0), 11);
    EXPECT_EQ(array->GetValue(1), 15);
    EXPECT_EQ(array->GetValue(2), 30);

    // By now the array is in its final state, where index 2 holds 30. The notices must therefore
    // use the values kept in the operations.
    insert.Notify(m_context);
    update.Notify(m_context);
    remove.Notify(m_context);
    // The removal reports the value that stood at the index, read when it was applied.
    EXPECT_THAT(m_arrayListener.events, ElementsAre("inserted 1 15", "changed 0 11", "removed 2 20"));
}

TEST_F(ApplyTest, ArrayChangeIsNotAnnouncedToAReplacementOfAnotherType)
{
    InsertOperation insert(m_array, 0, XValue(1), AuthorityLevel::Server, Under(m_obj));
    ASSERT_TRUE(insert.Apply(m_context));
    // A later operation of the same batch turns the array into a float array.
    ReplaceOperation replace(ref_ptr<CreateOperation const>(new CreateOperation(
        ElementType::FloatArrayType, Str("list"), m_array, -1, XValue(), AuthorityLevel::Server, Under(m_obj))));
    ASSERT_TRUE(replace.Apply(m_context));
    // The GUID now belongs to a float array, so the insert has no int array left to announce to.
    // Treating the element found there as an int array without checking its type would be wrong.
    insert.Notify(m_context);
    replace.Notify(m_context);
    EXPECT_TRUE(m_arrayListener.events.empty());
    // The parent still hears of the swap itself, so a listener can learn from it that the old
    // array is gone.
    EXPECT_THAT(m_objListener.events, ElementsAre("deleted list", "added list"));
}

TEST(NoopOperationTest, SharedInstanceIsUnassignedAndNeverCounted)
{
    const ref_ptr<NoopOperation>& noop = NoopOperation::Instance();
    EXPECT_EQ(noop.get(), NoopOperation::Instance().get());
    EXPECT_EQ(noop->GetType(), Operation::Noop);
    EXPECT_EQ(noop->GetAuthorityLevel(), AuthorityLevel::Unassigned);
    EXPECT_EQ(noop->GetTargetGuid(), kInvalidXGuid);
    // Taken before further references are made, so the test does not depend on what the count of
    // the shared instance happens to be.
    const int32_t before = noop->GetRefCount();
    {
        ref_ptr<Operation const> a = noop;
        ref_ptr<Operation> b = noop;
        // Two more references, one const and one not, leave the count as it was. Releasing them
        // must not lower it either, or the shared instance could be destroyed while others still
        // use it.
        EXPECT_EQ(noop->GetRefCount(), before);
    }
    EXPECT_EQ(noop->GetRefCount(), before);
}

} // namespace
