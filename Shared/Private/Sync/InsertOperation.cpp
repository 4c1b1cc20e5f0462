/*
 * Puts the operation's value into an array element at the operation's index. Apply finds the
 * target array and changes it, and Notify reports the inserted value through the array's
 * NotifyInserted. The constructors only hand their arguments to the base class.
 */
#include "Private/Sync/InsertOperation.h"

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/SyncContext.h"

namespace Korvix
{
namespace Sync
{

InsertOperation::InsertOperation(AuthorityLevel level)
    : ArrayValueOperation(Operation::Insert, level)
{
}

InsertOperation::InsertOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : ArrayValueOperation(Operation::Insert, guid, index, value, level, context)
{
}

InsertOperation::InsertOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : ArrayValueOperation(Operation::Insert, guid, index, value, level, hierarchy)
{
}

bool InsertOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ArrayTarget target = FindCheckedArray(*context, &GetValue(), true);
    if (target.array == nullptr)
    {
        return false;
    }
    // The array has the last word: when it turns the value down, Apply fails with a reason,
    // whereas a null target above ends in a plain false.
    if (!target.array->InsertXValue(GetIndex(), GetValue()))
    {
        return Refuse("array refused the value");
    }
    return true;
}

void InsertOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    NotifyArray(*context, &ArrayElement::NotifyInserted, GetValue());
}

} // namespace Sync
} // namespace Korvix
