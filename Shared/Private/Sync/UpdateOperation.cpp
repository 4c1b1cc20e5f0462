/*
 * Overwrites one slot of an array element. The constructors add only the Operation::Update tag and
 * leave the target, index, value and level to the base class. Apply looks the array up, stores the
 * value and reports failure as false; Notify then passes the same value on through
 * ArrayElement::NotifyUpdated.
 */
#include "Private/Sync/UpdateOperation.h"

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/SyncContext.h"

namespace Korvix
{
namespace Sync
{

UpdateOperation::UpdateOperation(AuthorityLevel level)
    : ArrayValueOperation(Operation::Update, level)
{
}

UpdateOperation::UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : ArrayValueOperation(Operation::Update, guid, index, value, level, context)
{
}

UpdateOperation::UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : ArrayValueOperation(Operation::Update, guid, index, value, level, hierarchy)
{
}

bool UpdateOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ArrayTarget target = FindCheckedArray(*context, &GetValue(), false);
    if (target.array == nullptr)
    {
        return false;
    }
    // SetXValue can still refuse after the lookup succeeded, so true from Apply means the value
    // was stored.
    if (!target.array->SetXValue(GetIndex(), GetValue()))
    {
        return Refuse("array refused the value");
    }
    return true;
}

void UpdateOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    NotifyArray(*context, &ArrayElement::NotifyUpdated, GetValue());
}

} // namespace Sync
} // namespace Korvix
