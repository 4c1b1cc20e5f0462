#include "Private/Sync/RemoveOperation.h"

#include <cstdio>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"

namespace Korvix
{
namespace Sync
{

RemoveOperation::RemoveOperation(AuthorityLevel level)
    : Operation(Operation::Remove, level)
    , m_guid(kInvalidXGuid)
    , m_index(-1)
{
}

RemoveOperation::RemoveOperation(long long guid, int index, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : Operation(Operation::Remove, level, GetParentHierarchy(*context, guid))
    , m_guid(guid)
    , m_index(index)
{
}

RemoveOperation::RemoveOperation(long long guid, int index, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : Operation(Operation::Remove, level, hierarchy)
    , m_guid(guid)
    , m_index(index)
{
}

long long RemoveOperation::GetTargetGuid() const
{
    return m_guid;
}

bool RemoveOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ArrayTarget target = FindArray(*context, m_guid);
    if (target.array == nullptr)
    {
        return Refuse(target.element ? "element is not an array" : "element does not exist");
    }
    if (m_index < 0 || m_index >= target.array->GetCount())
    {
        return Refuse("index out of range");
    }
    const XValue removed = target.array->GetXValue(m_index);
    if (!target.array->RemoveXValue(m_index))
    {
        return Refuse("array refused the removal");
    }
    m_removedValue = removed;
    return true;
}

void RemoveOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_guid);
    msg->Write(m_index);
    SerializeHierarchy(msg);
}

bool RemoveOperation::Deserialize(NetworkInMessage& msg)
{
    m_guid = msg.ReadInt64();
    m_index = msg.ReadInt32();
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void RemoveOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    // The array found now may be another one than the one changed, when a later
    // operation of the same batch replaced it: its listeners only take their own type.
    const ArrayTarget target = FindArray(*context, m_guid);
    if (target.array != nullptr && m_removedValue.GetType() == target.entryType)
    {
        target.array->NotifyRemoved(m_index, m_removedValue);
    }
}

std::string RemoveOperation::GetOpDescription() const
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Index: %i", GetTypeName(), m_guid, m_index);
    return buffer;
}

} // namespace Sync
} // namespace Korvix
