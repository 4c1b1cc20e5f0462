#include "Private/Sync/UpdateOperation.h"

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

UpdateOperation::UpdateOperation(AuthorityLevel level)
    : Operation(Operation::Update, level)
    , m_guid(kInvalidXGuid)
    , m_index(-1)
{
}

UpdateOperation::UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : Operation(Operation::Update, level, GetParentHierarchy(*context, guid))
    , m_guid(guid)
    , m_index(index)
    , m_value(value)
{
}

UpdateOperation::UpdateOperation(long long guid, int index, XValue value, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : Operation(Operation::Update, level, hierarchy)
    , m_guid(guid)
    , m_index(index)
    , m_value(value)
{
}

long long UpdateOperation::GetTargetGuid() const
{
    return m_guid;
}

bool UpdateOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ArrayTarget target = FindArray(*context, m_guid);
    if (target.array == nullptr)
    {
        return Refuse(target.element ? "element is not an array" : "element does not exist");
    }
    if (m_value.GetType() != target.entryType)
    {
        return Refuse("value does not fit the array");
    }
    if (m_index < 0 || m_index >= target.array->GetCount())
    {
        return Refuse("index out of range");
    }
    if (!target.array->SetXValue(m_index, m_value))
    {
        return Refuse("array refused the value");
    }
    return true;
}

void UpdateOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_guid);
    msg->Write(m_index);
    m_value.Serialize(msg);
    SerializeHierarchy(msg);
}

bool UpdateOperation::Deserialize(NetworkInMessage& msg)
{
    m_guid = msg.ReadInt64();
    m_index = msg.ReadInt32();
    m_value.Deserialize(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void UpdateOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    // The array found now may be another one than the one changed, when a later
    // operation of the same batch replaced it: its listeners only take their own type.
    const ArrayTarget target = FindArray(*context, m_guid);
    if (target.array != nullptr && m_value.GetType() == target.entryType)
    {
        target.array->NotifyUpdated(m_index, m_value);
    }
}

std::string UpdateOperation::GetOpDescription() const
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Index: %i, Value: %s", GetTypeName(), m_guid, m_index,
             m_value.ToString().c_str());
    return buffer;
}

} // namespace Sync
} // namespace Korvix
