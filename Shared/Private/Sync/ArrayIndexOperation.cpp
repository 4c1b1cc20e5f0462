/*
 * Array changes addressed by GUID and index go through one routine of checks before they touch the
 * tree, and value operations share a single path for inserting and for overwriting. Apply looks up
 * the array, checks it and writes the value; Notify looks the array up again and passes the same
 * index and value to it. On the wire the GUID and index come first, then the value, then the
 * hierarchy, and reading must follow exactly that order.
 */
#include "Private/Sync/ArrayIndexOperation.h"

#include <cstdio>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"

namespace Korvix
{
namespace Sync
{

// Starting state for an operation about to be read from a message. The index of -1 fails the range
// check in FindCheckedArray, so Apply refuses the operation unless DeserializeIndex has replaced
// it.
ArrayIndexOperation::ArrayIndexOperation(Type type, AuthorityLevel level)
    : Operation(type, level)
    , m_guid(kInvalidXGuid)
    , m_index(-1)
{
}

// The base is built before the members, so the hierarchy lookup has to use the guid parameter;
// m_guid is not yet set at that point.
ArrayIndexOperation::ArrayIndexOperation(Type type, long long guid, int index, AuthorityLevel level,
                                         const ref_ptr<SyncContext>& context)
    : Operation(type, level, GetParentHierarchy(*context, guid))
    , m_guid(guid)
    , m_index(index)
{
}

ArrayIndexOperation::ArrayIndexOperation(Type type, long long guid, int index, AuthorityLevel level,
                                         const std::vector<long long>& hierarchy)
    : Operation(type, level, hierarchy)
    , m_guid(guid)
    , m_index(index)
{
}

long long ArrayIndexOperation::GetTargetGuid() const
{
    return m_guid;
}

// The checks run from the outside in, because each needs the one before: the entry type and the
// count can only be read once an array was found. With three entries, an insertion may use index 0
// to 3 and other changes 0 to 2. In an empty array an insertion may use only 0, and the others
// have no valid index, since the upper bound becomes -1.
Operation::ArrayTarget ArrayIndexOperation::FindCheckedArray(const SyncContext& context, const XValue* value,
                                                             bool lastPlusOne) const
{
    ArrayTarget target = FindArray(context, m_guid);
    const char* reason = nullptr;
    if (target.array == nullptr)
    {
        reason = target.element ? "element is not an array" : "element does not exist";
    }
    else if (value != nullptr && value->GetType() != target.entryType)
    {
        reason = "value does not fit the array";
    }
    else if (m_index < 0 || m_index > (lastPlusOne ? target.array->GetCount() : target.array->GetCount() - 1))
    {
        reason = "index out of range";
    }
    if (reason != nullptr)
    {
        Refuse(reason);
        // Callers test only the array pointer, so clearing it turns a failed value or index check
        // into a refusal as well.
        target.array = nullptr;
    }
    return target;
}

void ArrayIndexOperation::SerializeIndex(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_guid);
    msg->Write(m_index);
}

void ArrayIndexOperation::DeserializeIndex(NetworkInMessage& msg)
{
    m_guid = msg.ReadInt64();
    m_index = msg.ReadInt32();
}

void ArrayIndexOperation::NotifyArray(const SyncContext& context, void (ArrayElement::*notify)(int, const XValue&),
                                      const XValue& value) const
{
    const ArrayTarget target = FindArray(context, m_guid);
    if (target.array != nullptr && value.GetType() == target.entryType)
    {
        (target.array->*notify)(m_index, value);
    }
}

std::string ArrayIndexOperation::DescribeIndex(const XValue* value) const
{
    char buffer[512];
    if (value != nullptr)
    {
        snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Index: %i, Value: %s", GetTypeName(), m_guid, m_index,
                 value->ToString().c_str());
    }
    else
    {
        snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Index: %i", GetTypeName(), m_guid, m_index);
    }
    return buffer;
}

ArrayValueOperation::ArrayValueOperation(Type type, AuthorityLevel level)
    : ArrayIndexOperation(type, level)
{
}

ArrayValueOperation::ArrayValueOperation(Type type, long long guid, int index, XValue value, AuthorityLevel level,
                                         const ref_ptr<SyncContext>& context)
    : ArrayIndexOperation(type, guid, index, level, context)
    , m_value(value)
{
}

ArrayValueOperation::ArrayValueOperation(Type type, long long guid, int index, XValue value, AuthorityLevel level,
                                         const std::vector<long long>& hierarchy)
    : ArrayIndexOperation(type, guid, index, level, hierarchy)
    , m_value(value)
{
}

bool ArrayValueOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const bool insert = IsInsert();
    const ArrayTarget target = FindCheckedArray(*context, &m_value, insert);
    if (target.array == nullptr)
    {
        return false;
    }
    // The array may still turn the value down after the checks passed, so its answer decides
    // whether Apply succeeds.
    const bool written = insert ? target.array->InsertXValue(GetIndex(), m_value)
                                : target.array->SetXValue(GetIndex(), m_value);
    if (!written)
    {
        return Refuse("array refused the value");
    }
    return true;
}

void ArrayValueOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    NotifyArray(*context, IsInsert() ? &ArrayElement::NotifyInserted : &ArrayElement::NotifyUpdated, m_value);
}

// The GUID and index take 12 bytes, so the value starts at offset 12 of what is written here.
// Deserialize depends on this order.
void ArrayValueOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    SerializeIndex(msg);
    m_value.Serialize(msg);
    SerializeHierarchy(msg);
}

bool ArrayValueOperation::Deserialize(NetworkInMessage& msg)
{
    DeserializeIndex(msg);
    m_value.Deserialize(msg);
    // The failure flag is tested first, so that the hierarchy is not read from a message that
    // already failed in the index or the value.
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

std::string ArrayValueOperation::GetOpDescription() const
{
    return DescribeIndex(&m_value);
}

} // namespace Sync
} // namespace Korvix
