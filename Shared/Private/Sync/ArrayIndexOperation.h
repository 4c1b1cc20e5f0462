#pragma once

#include <string>
#include <vector>

#include "Private/Sync/Operation.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

// What the three array operations (Insert, Update, Remove) have in common: the array's
// GUID and one index, sent in that order before anything else of the body, and the
// checks that an array change from a peer has to pass before it touches the tree.
class ArrayIndexOperation : public Operation
{
public:
    long long GetTargetGuid() const override;
    int GetIndex() const { return m_index; }

protected:
    ArrayIndexOperation(Type type, AuthorityLevel level);
    // The array must be in the tree and have a parent.
    ArrayIndexOperation(Type type, long long guid, int index, AuthorityLevel level,
                        const ref_ptr<SyncContext>& context);
    ArrayIndexOperation(Type type, long long guid, int index, AuthorityLevel level,
                        const std::vector<long long>& hierarchy);

    // The target array for Apply, or a target with a null array once the refusal has been
    // logged: the element must be an array, the value (when given) of its entry type and
    // the index inside it; one past the last entry counts as inside when lastPlusOne is
    // set, for an insertion.
    ArrayTarget FindCheckedArray(const SyncContext& context, const XValue* value, bool lastPlusOne) const;

    // GUID (8 bytes), then index (4 bytes).
    void SerializeIndex(const ref_ptr<NetworkOutMessage>& msg) const;
    // The caller checks the message's failure flag.
    void DeserializeIndex(NetworkInMessage& msg);

    // Tells the array that is filed under the GUID now about the change. It may be another
    // one than the one changed, when a later operation of the same batch replaced it: its
    // listeners only take their own type, so a value of another type is not told.
    void NotifyArray(const SyncContext& context, void (ArrayElement::*notify)(int, const XValue&),
                     const XValue& value) const;

    // "<type name>, ID: <guid>, Index: <index>", then ", Value: <value>" when a value is
    // given; at most 511 characters.
    std::string DescribeIndex(const XValue* value) const;

private:
    long long m_guid;
    int m_index;
};

// An array operation that carries a value (Insert and Update): sent after the index.
// The two differ only in where the value goes: an insert puts it before the index (0 to
// the count), an update replaces the value at the index (0 to the count - 1).
class ArrayValueOperation : public ArrayIndexOperation
{
public:
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    std::string GetOpDescription() const override;

    const XValue& GetValue() const { return m_value; }

protected:
    ArrayValueOperation(Type type, AuthorityLevel level);
    ArrayValueOperation(Type type, long long guid, int index, XValue value, AuthorityLevel level,
                        const ref_ptr<SyncContext>& context);
    ArrayValueOperation(Type type, long long guid, int index, XValue value, AuthorityLevel level,
                        const std::vector<long long>& hierarchy);

private:
    bool IsInsert() const { return GetType() == Operation::Insert; }

    XValue m_value;
};

// The constructors of one kind of value operation; InsertOperation and UpdateOperation
// take them over.
template <Operation::Type kType>
class ArrayValueOperationOf : public ArrayValueOperation
{
public:
    explicit ArrayValueOperationOf(AuthorityLevel level) : ArrayValueOperation(kType, level) {}
    // The array must be in the tree and have a parent.
    ArrayValueOperationOf(long long guid, int index, XValue value, AuthorityLevel level,
                          const ref_ptr<SyncContext>& context)
        : ArrayValueOperation(kType, guid, index, value, level, context)
    {
    }
    ArrayValueOperationOf(long long guid, int index, XValue value, AuthorityLevel level,
                          const std::vector<long long>& hierarchy)
        : ArrayValueOperation(kType, guid, index, value, level, hierarchy)
    {
    }
};

} // namespace Sync
} // namespace Korvix
