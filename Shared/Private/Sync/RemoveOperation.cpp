/*
 * Removes one array entry and keeps its value for the listeners. Apply has to succeed before
 * Notify, which passes on the value Apply recorded; the value itself is not part of the message.
 */
#include "Private/Sync/RemoveOperation.h"

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/SyncContext.h"
#include "Public/NetworkInMessage.h"

namespace Korvix
{
namespace Sync
{

RemoveOperation::RemoveOperation(AuthorityLevel level)
    : ArrayIndexOperation(Operation::Remove, level)
{
}

RemoveOperation::RemoveOperation(long long guid, int index, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : ArrayIndexOperation(Operation::Remove, guid, index, level, context)
{
}

RemoveOperation::RemoveOperation(long long guid, int index, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : ArrayIndexOperation(Operation::Remove, guid, index, level, hierarchy)
{
}

bool RemoveOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ArrayTarget target = FindCheckedArray(*context, nullptr, false);
    if (target.array == nullptr)
    {
        return false;
    }
    // Read before the removal, because afterwards the index names another entry or none: with 5,
    // 7, 9 and index 1, the 7 is kept here, and index 1 then holds 9.
    const XValue removed = target.array->GetXValue(GetIndex());
    if (!target.array->RemoveXValue(GetIndex()))
    {
        return Refuse("array refused the removal");
    }
    // Recorded after the removal has succeeded, so a refused operation does not report a value as
    // removed.
    m_removedValue = removed;
    return true;
}

void RemoveOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    SerializeIndex(msg);
    SerializeHierarchy(msg);
}

bool RemoveOperation::Deserialize(NetworkInMessage& msg)
{
    // Reads in the order Serialize writes: index, then hierarchy. A failed index read is noticed
    // through the message's state.
    DeserializeIndex(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void RemoveOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    NotifyArray(*context, &ArrayElement::NotifyRemoved, m_removedValue);
}

std::string RemoveOperation::GetOpDescription() const
{
    return DescribeIndex(nullptr);
}

} // namespace Sync
} // namespace Korvix
