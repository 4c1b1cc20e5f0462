// ctest: labels=unit
// The int, float and string arrays (one typed suite for the three), the engine's view of
// them, and the int array adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ArrayElementImpl.h"
#include "Private/Sync/InsertOperation.h"
#include "Public/IntArrayAdapter.h"
#include "Private/Sync/Operation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/SyncContext.h"
#include "Private/Sync/UpdateOperation.h"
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

// What differs between the three arrays.
struct IntArray
{
    typedef IntArrayElement Element;
    typedef IntArrayListener Listener;
    // Must match the type name in the array's log message about an invalid element, since a test
    // builds the expected text from it.
    static constexpr const char* kName = "IntArrayElement";
    static ref_ptr<Element> Create(const ref_ptr<ObjectElement>& parent, const char* name)
    {
        return parent->CreateIntArrayElement(Str(name));
    }
    // Value turns a small test number into an entry and Read turns it back, so one test body can
    // compare plain ints for all three arrays.
    static int Value(int n) { return n; }
    static int Read(int v) { return v; }
    // A value whose tag does not fit the array, though its number would. The engine's view has to
    // refuse it rather than convert it.
    static XValue WrongType(int n) { return XValue(static_cast<float>(n)); }
    // Tells what GetValue returns for a bad index. For ints that is -1, so a stored -1 would look
    // the same.
    static bool IsOutOfRange(int v) { return v == -1; }
};

struct FloatArray
{
    typedef FloatArrayElement Element;
    typedef FloatArrayListener Listener;
    static constexpr const char* kName = "FloatArrayElement";
    static ref_ptr<Element> Create(const ref_ptr<ObjectElement>& parent, const char* name)
    {
        return parent->CreateFloatArrayElement(Str(name));
    }
    // The half shows whether an entry was cut to an int on its way: 7 is stored as 7.5 and reads
    // back as 7, but a 7.0 would read back as 6.
    static float Value(int n) { return n + 0.5f; }
    static int Read(float v) { return static_cast<int>(v - 0.5f); }
    static XValue WrongType(int n) { return XValue(n); }
    static bool IsOutOfRange(float v) { return v == -1.0f; }
};

struct StringArray
{
    typedef StringArrayElement Element;
    typedef StringArrayListener Listener;
    static constexpr const char* kName = "StringArrayElement";
    static ref_ptr<Element> Create(const ref_ptr<ObjectElement>& parent, const char* name)
    {
        return parent->CreateStringArrayElement(Str(name));
    }
    static ref_ptr<XString> Value(int n) { return Str(std::to_string(n)); }
    // std::stoi throws on text that does not start with a number, so this reads only strings made
    // by Value or written like them.
    static int Read(const ref_ptr<XString>& v) { return std::stoi(v->GetString()); }
    static XValue WrongType(int n) { return XValue(n); }
    // Strings have no spare value to report a bad index with, so a null pointer stands for it.
    static bool IsOutOfRange(const ref_ptr<XString>& v) { return !v; }
};

// Records "changed 1 7" and the like, with each value read back as an int.
template <typename Family>
class RecordingArrayListener : public Family::Listener
{
public:
    std::vector<std::string> m_calls;

protected:
    // The order is event, index, value. Expected lists in the tests are compared as whole strings,
    // so a change of format here breaks them.
    void Add(const char* what, int index, int value)
    {
        m_calls.push_back(std::string(what) + " " + std::to_string(index) + " " + std::to_string(value));
    }
};

// The listeners differ in how the value is passed, by value for int and float and by const
// reference for strings, so each array needs its own overrides; they all end in Add.
struct IntRecorder : RecordingArrayListener<IntArray>
{
    void OnValueChanged(int i, int v) override { Add("changed", i, v); }
    void OnValueInserted(int i, int v) override { Add("inserted", i, v); }
    void OnValueRemoved(int i, int v) override { Add("removed", i, v); }
};
struct FloatRecorder : RecordingArrayListener<FloatArray>
{
    void OnValueChanged(int i, float v) override { Add("changed", i, FloatArray::Read(v)); }
    void OnValueInserted(int i, float v) override { Add("inserted", i, FloatArray::Read(v)); }
    void OnValueRemoved(int i, float v) override { Add("removed", i, FloatArray::Read(v)); }
};
struct StringRecorder : RecordingArrayListener<StringArray>
{
    void OnValueChanged(int i, const ref_ptr<XString>& v) override { Add("changed", i, StringArray::Read(v)); }
    void OnValueInserted(int i, const ref_ptr<XString>& v) override { Add("inserted", i, StringArray::Read(v)); }
    void OnValueRemoved(int i, const ref_ptr<XString>& v) override { Add("removed", i, StringArray::Read(v)); }
};

// Left without a definition, so a family that has no specialization below fails to compile instead
// of getting a wrong recorder.
template <typename Family>
struct RecorderFor;
template <>
struct RecorderFor<IntArray>
{
    typedef IntRecorder Type;
};
template <>
struct RecorderFor<FloatArray>
{
    typedef FloatRecorder Type;
};
template <>
struct RecorderFor<StringArray>
{
    typedef StringRecorder Type;
};

// The array sits directly under the root object of a fresh context. The tests change it through
// m_array as an application would, or through View as the sync engine does, and then look at
// Contents, Ops and the log.
template <typename Family>
class ArrayElementTest : public ::testing::Test
{
protected:
    typedef typename Family::Element ArrayType;
    typedef typename RecorderFor<Family>::Type Recorder;

    void SetUp() override
    {
        m_context = MakeContext();
        m_array = Family::Create(m_context->GetRootObject(), "arr");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use m_array
        // without checking it.
        ASSERT_TRUE(m_array);
        // Drops what was recorded up to here, so that a test counts only its own operations.
        m_context->ClearAppliedOperations();
    }

    // The entries read back as ints.
    std::vector<int> Contents() const
    {
        std::vector<int> out;
        for (int i = 0; i < m_array->GetCount(); ++i)
        {
            out.push_back(Family::Read(m_array->GetValue(i)));
        }
        return out;
    }

    // Appends, as inserting at GetCount is allowed. It also clears the recorded operations,
    // including any from before the call, so call it before the changes to be checked.
    void Fill(std::initializer_list<int> values)
    {
        for (int v : values)
        {
            m_array->InsertValue(m_array->GetCount(), Family::Value(v));
        }
        m_context->ClearAppliedOperations();
    }

    // The pointer is borrowed: m_array has to keep the element alive while it is used.
    Sync::ArrayElement* View() const { return reflection_cast<Sync::ArrayElement>(m_array); }

    const std::vector<ref_ptr<Operation>>& Ops() const { return m_context->GetAppliedOperations(); }

    // Declared first, so it is in place before the context is made and is destroyed after the
    // context and the array.
    Korvix::Test::ScopedTestLogger m_log;
    ref_ptr<SyncContext> m_context;
    ref_ptr<ArrayType> m_array;
};

typedef ::testing::Types<IntArray, FloatArray, StringArray> Families;
TYPED_TEST_SUITE(ArrayElementTest, Families);

// Members are reached through this-> because the fixture is a dependent base class in a typed
// test; without it the names would not be found.
TYPED_TEST(ArrayElementTest, LocalChangesEditTheListAndRecordOneOperationEach)
{
    typedef TypeParam F;
    typename TestFixture::Recorder listener;
    this->m_array->AddListener(&listener);

    this->m_array->InsertValue(0, F::Value(2)); // [2]
    this->m_array->InsertValue(1, F::Value(3)); // append: [2, 3]
    this->m_array->InsertValue(0, F::Value(1)); // prepend: [1, 2, 3]
    this->m_array->SetValue(1, F::Value(5));    // [1, 5, 3]
    this->m_array->SetValue(1, F::Value(5));    // the same value is still recorded
    this->m_array->RemoveValue(0);              // [5, 3]

    EXPECT_EQ((std::vector<int>{5, 3}), this->Contents());
    const std::vector<Operation::Type> types = {Operation::Insert, Operation::Insert, Operation::Insert,
                                                Operation::Update, Operation::Update, Operation::Remove};
    // Runs parallel to types: entry i holds the index that the i-th call above was given, not
    // where the value ended up later.
    const std::vector<int> indices = {0, 1, 0, 1, 1, 0};
    ASSERT_EQ(types.size(), this->Ops().size());
    for (size_t i = 0; i < types.size(); ++i)
    {
        const ref_ptr<Operation>& op = this->Ops()[i];
        EXPECT_EQ(types[i], op->GetType()) << i;
        EXPECT_EQ(this->m_array->GetGUID(), op->GetTargetGuid());
        // The hierarchy in the operation is that of the array's parent, here the root, and not of
        // the array itself.
        EXPECT_EQ(this->m_context->GetHierarchy(this->m_context->GetRootObject()->GetGUID()), op->GetHierarchy());
        // A start value that no expected index equals, so an index that was never read cannot
        // pass.
        int index = -2;
        if (op->GetType() == Operation::Insert)
        {
            index = static_cast<const Sync::InsertOperation*>(op.get())->GetIndex();
        }
        else if (op->GetType() == Operation::Update)
        {
            index = static_cast<const Sync::UpdateOperation*>(op.get())->GetIndex();
        }
        else
        {
            index = static_cast<const Sync::RemoveOperation*>(op.get())->GetIndex();
        }
        EXPECT_EQ(indices[i], index) << i;
    }
    // The operation carries the value as the array's tagged type.
    const auto* update = static_cast<const Sync::UpdateOperation*>(this->Ops()[3].get());
    // Operation 3 is the first update, which put 5 at index 1. The later removal of index 0 moved
    // that entry to index 0, so that is where its value is now.
    EXPECT_TRUE(update->GetValue().Equals(this->View()->GetXValue(0)));

    // Local changes are never told locally.
    EXPECT_TRUE(listener.m_calls.empty());
}

// SetValue and RemoveValue need an index below the count, while InsertValue also takes the count
// itself, as an append. The first bad insert index is therefore 1 on an empty array and 3 on an
// array of two.
TYPED_TEST(ArrayElementTest, IndexesOutOfRangeLogAndChangeNothing)
{
    typedef TypeParam F;
    auto& log = this->m_log.Writer();
    const int error = static_cast<int>(LogSeverity::Error);

    // Empty array.
    this->m_array->SetValue(0, F::Value(1));
    this->m_array->RemoveValue(0);
    this->m_array->InsertValue(1, F::Value(1));
    this->m_array->InsertValue(-1, F::Value(1));
    EXPECT_EQ(1u, log.Count("SetValue passed invalid index in element arr", error));
    EXPECT_EQ(1u, log.Count("RemoveValue passed invalid index in element arr", error));
    EXPECT_EQ(2u, log.Count("InsertValue passed invalid index in element arr", error));
    EXPECT_EQ(0, this->m_array->GetCount());
    EXPECT_TRUE(this->Ops().empty());

    this->Fill({4, 6});
    // Starts the counts again, or the messages from the empty array would be mixed in.
    log.Clear();
    EXPECT_TRUE(F::IsOutOfRange(this->m_array->GetValue(-1)));
    EXPECT_TRUE(F::IsOutOfRange(this->m_array->GetValue(2)));
    EXPECT_EQ(2u, log.Count("GetValue passed invalid index in element arr", error));
    // Each index here is just past one end of what its method allows, so a bound that is off by
    // one shows up in the contents or the operations.
    this->m_array->SetValue(2, F::Value(1));
    this->m_array->RemoveValue(-1);
    this->m_array->InsertValue(3, F::Value(1));
    EXPECT_EQ((std::vector<int>{4, 6}), this->Contents());
    EXPECT_TRUE(this->Ops().empty());
}

TYPED_TEST(ArrayElementTest, ArrayOutOfTheTreeRefusesEveryLocalChange)
{
    typedef TypeParam F;
    this->Fill({1, 2});
    // Removal takes the array out of the tree but does not destroy it, as m_array still holds a
    // reference. That is the state an application is in when it keeps an array that has been
    // deleted.
    this->m_context->GetRootObject()->RemoveElement(ref_ptr<Element>(this->m_array));
    this->m_context->ClearAppliedOperations();
    auto& log = this->m_log.Writer();
    log.Clear();

    // The validity test comes first, so even a bad index reports the invalid element.
    this->m_array->SetValue(0, F::Value(9));
    this->m_array->InsertValue(7, F::Value(9));
    this->m_array->RemoveValue(-3);
    const std::string message = std::string("Attempting to set value on invalid ") + F::kName + " arr";
    EXPECT_EQ(3u, log.Count(message, static_cast<int>(LogSeverity::Error)));
    // The indexes 7 and -3 are bad as well, so a count of zero shows that the range check was not
    // reached.
    EXPECT_EQ(0u, log.Count("passed invalid index"));
    EXPECT_TRUE(this->Ops().empty());
    EXPECT_EQ((std::vector<int>{1, 2}), this->Contents());

    // A listener is still registered, after a warning, and removed without one.
    typename TestFixture::Recorder listener;
    this->m_array->AddListener(&listener);
    EXPECT_EQ(1u, log.Count("Attempting to add a listener to invalid element arr", static_cast<int>(LogSeverity::Warning)));
    // The notice goes out although the array is invalid. Its 5 comes from the argument and not
    // from the list, which holds 1 and 2.
    this->View()->NotifyInserted(0, XValue(F::Value(5)));
    EXPECT_EQ(std::vector<std::string>{"inserted 0 5"}, listener.m_calls);
    log.Clear();
    this->m_array->RemoveListener(&listener);
    EXPECT_TRUE(log.Lines().empty());
}

// The engine's view: it applies a peer's changes and reports whether it did.
TYPED_TEST(ArrayElementTest, EngineViewAppliesOnlyFittingValuesAtValidIndexes)
{
    typedef TypeParam F;
    Sync::ArrayElement* view = this->View();
    ASSERT_NE(nullptr, view);
    auto& log = this->m_log.Writer();
    typename TestFixture::Recorder listener;
    this->m_array->AddListener(&listener);

    // The list goes from [5] to [5, 9], then 7 is put before the 9, and the 9 is replaced by 8.
    EXPECT_TRUE(view->InsertXValue(0, XValue(F::Value(5))));
    EXPECT_TRUE(view->InsertXValue(1, XValue(F::Value(9))));
    EXPECT_TRUE(view->InsertXValue(1, XValue(F::Value(7))));
    EXPECT_TRUE(view->SetXValue(2, XValue(F::Value(8))));
    EXPECT_EQ((std::vector<int>{5, 7, 8}), this->Contents());

    // A value of another type, or none, changes nothing and logs nothing.
    log.Clear();
    // Index 0 is valid for both calls, so only the type of the value can be the reason for the
    // refusal.
    EXPECT_FALSE(view->SetXValue(0, F::WrongType(1)));
    EXPECT_FALSE(view->InsertXValue(0, F::WrongType(1)));
    EXPECT_FALSE(view->InsertXValue(0, XValue()));
    EXPECT_TRUE(log.Lines().empty());

    // Indexes out of range log and change nothing.
    EXPECT_FALSE(view->SetXValue(3, XValue(F::Value(1))));
    // With three entries an insert at 3 would append, so 4 is the first index that must fail;
    // setting and removing already fail at 3.
    EXPECT_FALSE(view->InsertXValue(4, XValue(F::Value(1))));
    EXPECT_FALSE(view->RemoveXValue(3));
    EXPECT_EQ(1u, log.Count("SetXValue passed invalid index in element arr"));
    EXPECT_EQ(1u, log.Count("InsertXValue passed invalid index in element arr"));
    EXPECT_EQ(1u, log.Count("RemoveXValue passed invalid index in element arr"));
    EXPECT_EQ((std::vector<int>{5, 7, 8}), this->Contents());

    // Nothing of this was recorded or told.
    EXPECT_TRUE(this->Ops().empty());
    EXPECT_TRUE(listener.m_calls.empty());

    // The whole array as a peer receives it: an empty value, then one entry per index.
    EXPECT_EQ(XValue::Empty, this->m_array->GetXValue().GetType());
    EXPECT_EQ(3, view->GetCount());
    EXPECT_TRUE(view->GetXValue(1).Equals(XValue(F::Value(7))));
    // Setting a value on the array as a whole is likewise ignored, even when the type fits an
    // entry.
    this->m_array->SetXValue(XValue(F::Value(1)));
    EXPECT_EQ((std::vector<int>{5, 7, 8}), this->Contents());
}

TYPED_TEST(ArrayElementTest, PeerChangesAreToldWithTheAppliedIndexAndRemovedValue)
{
    typedef TypeParam F;
    ref_ptr<SyncContext> peer = MakeContext();
    ref_ptr<typename F::Element> theirs = F::Create(peer->GetRootObject(), "arr");
    // Operations find their target by GUID. Both contexts must give an array of this name under
    // the root the same one, or the peer's operations would miss this array.
    ASSERT_EQ(this->m_array->GetGUID(), theirs->GetGUID());
    // The array already exists on both sides, so only the five list changes are left to be
    // replayed.
    peer->ClearAppliedOperations();

    typename TestFixture::Recorder first;
    typename TestFixture::Recorder second;
    this->m_array->AddListener(&first);
    this->m_array->AddListener(&first); // registered once
    this->m_array->AddListener(&second);

    // The peer's list goes [5], [5, 7], [5, 7, 9], [5, 7, 8] and ends as [5, 8].
    theirs->InsertValue(0, F::Value(5));
    theirs->InsertValue(1, F::Value(7));
    theirs->InsertValue(2, F::Value(9));
    theirs->SetValue(2, F::Value(8));
    theirs->RemoveValue(1);

    // A copy of the list, whose references keep the operations alive for both loops below.
    std::vector<ref_ptr<Operation>> ops = peer->GetAppliedOperations();
    for (const ref_ptr<Operation>& op : ops)
    {
        // The whole batch is applied before the first notice, so the listeners are called when the
        // list is already [5, 8].
        ASSERT_TRUE(op->Apply(this->m_context));
    }
    EXPECT_TRUE(first.m_calls.empty());
    for (const ref_ptr<Operation>& op : ops)
    {
        op->Notify(this->m_context);
    }

    // Notices describe each operation, not the present list: the insert of 9 at index 2 is told
    // although the 9 is replaced and index 2 is gone, and the removal still names the 7 it took
    // out.
    const std::vector<std::string> expected = {"inserted 0 5", "inserted 1 7", "inserted 2 9", "changed 2 8",
                                               "removed 1 7"};
    EXPECT_EQ(expected, first.m_calls);
    EXPECT_EQ(expected, second.m_calls);
    EXPECT_EQ((std::vector<int>{5, 8}), this->Contents());
}

TEST(StringArrayElementTest, StoresTheCallersStringsAndRefusesNull)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<StringArrayElement> array = context->GetRootObject()->CreateStringArrayElement(Str("s"));
    context->ClearAppliedOperations();

    ref_ptr<XString> empty = Str("");
    array->InsertValue(0, empty);
    // The same object comes back, not a copy with equal text.
    EXPECT_EQ(empty.get(), array->GetValue(0).get());
    ASSERT_EQ(1u, context->GetAppliedOperations().size());
    const auto* insert = static_cast<const Sync::InsertOperation*>(context->GetAppliedOperations()[0].get());
    // Get gives null when the value has another type, so this is checked before the pointer is
    // followed.
    ASSERT_NE(nullptr, insert->GetValue().Get<std::string>());
    EXPECT_EQ("", *insert->GetValue().Get<std::string>());

    // Index 1 would be a valid append and index 0 a valid update, so both calls are refused for
    // the null alone.
    array->InsertValue(1, ref_ptr<XString>());
    array->SetValue(0, ref_ptr<XString>());
    EXPECT_EQ(1, array->GetCount());
    // Still the one operation of the first insert; the refused calls recorded nothing.
    EXPECT_EQ(1u, context->GetAppliedOperations().size());
    EXPECT_EQ(2u, log.Writer().Count("Null", static_cast<int>(LogSeverity::Error)));

    // A value from a peer is a new string; out of range the engine gets an empty value.
    Sync::ArrayElement* view = reflection_cast<Sync::ArrayElement>(array);
    view->SetXValue(0, XValue(std::string("peer")));
    // The local variable still holds the old string, so a new one cannot happen to get the same
    // address.
    EXPECT_NE(empty.get(), array->GetValue(0).get());
    EXPECT_EQ("peer", array->GetValue(0)->GetString());
    EXPECT_EQ(XValue::Empty, view->GetXValue(3).GetType());
}

// Receives the adapter's callbacks. Changed and Changed2 have the same signature but write
// different words, which shows which of the two is in place.
class AdapterTarget
{
public:
    void Changed(int index, int value) { m_calls.push_back("changed " + Pair(index, value)); }
    void Changed2(int index, int value) { m_calls.push_back("changed2 " + Pair(index, value)); }
    void Inserted(int index, int value) { m_calls.push_back("inserted " + Pair(index, value)); }
    void Removed(int index, int value) { m_calls.push_back("removed " + Pair(index, value)); }
    std::vector<std::string> m_calls;

private:
    static std::string Pair(int a, int b) { return std::to_string(a) + " " + std::to_string(b); }
};

TEST(IntArrayAdapterTest, ForwardsToTheCallbacksThatAreSet)
{
    ref_ptr<SyncContext> context = MakeContext();
    ref_ptr<IntArrayElement> array = context->GetRootObject()->CreateIntArrayElement(Str("a"));
    Sync::ArrayElement* view = reflection_cast<Sync::ArrayElement>(array);
    AdapterTarget target;
    ref_ptr<IntArrayAdapter> adapter(new IntArrayAdapter());
    array->AddListener(adapter.get());

    // Unset callbacks ignore the notices.
    view->NotifyInserted(0, XValue(1));
    view->NotifyUpdated(0, XValue(1));
    view->NotifyRemoved(0, XValue(1));
    EXPECT_TRUE(target.m_calls.empty());

    // The callback calls back into target through a plain pointer, so target is declared before
    // the adapter.
    adapter->SetValueInsertedCallback(CreateCallback2(&target, &AdapterTarget::Inserted));
    adapter->SetValueRemovedCallback(CreateCallback2(&target, &AdapterTarget::Removed));
    adapter->SetValueChangedCallback(CreateCallback2(&target, &AdapterTarget::Changed));
    adapter->SetValueChangedCallback(CreateCallback2(&target, &AdapterTarget::Changed2)); // replaces
    view->NotifyInserted(0, XValue(4));
    view->NotifyUpdated(0, XValue(5));
    view->NotifyRemoved(0, XValue(5));
    EXPECT_EQ((std::vector<std::string>{"inserted 0 4", "changed2 0 5", "removed 0 5"}), target.m_calls);

    // Released, it leaves the array's listener list.
    adapter = nullptr;
    target.m_calls.clear();
    // If the released adapter were still listed, this notice would add a line to target.
    view->NotifyInserted(0, XValue(4));
    EXPECT_TRUE(target.m_calls.empty());
}

} // namespace
} // namespace Korvix
