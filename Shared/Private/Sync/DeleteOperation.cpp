/*
 * Removes one element from the tree by GUID and keeps hold of it, so that the parent's listeners
 * can still be handed the element afterwards. Apply comes before Notify, which asserts that a
 * deleted element was recorded. Only the GUID and the hierarchy travel in the message.
 */
#include "Private/Sync/DeleteOperation.h"

#include <cstdio>

#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/ObjectElementListener.h"

namespace Korvix
{
namespace Sync
{

DeleteOperation::DeleteOperation(AuthorityLevel level)
    : Operation(Operation::Delete, level)
    , m_guid(kInvalidXGuid)
{
}

DeleteOperation::DeleteOperation(long long guid, long long parentGuid, const ref_ptr<SyncContext>& context)
    : Operation(Operation::Delete, context->GetAuthorityLevel(), context->GetHierarchy(parentGuid))
    , m_guid(guid)
{
}

// m_deletedElement is left out and starts null, so a copy needs its own successful Apply before
// Notify.
DeleteOperation::DeleteOperation(const DeleteOperation& other)
    : Operation(other)
    , m_guid(other.m_guid)
{
}

long long DeleteOperation::GetTargetGuid() const
{
    return m_guid;
}

bool DeleteOperation::Apply(const ref_ptr<SyncContext>& context)
{
    // This counted reference keeps the element alive while the context drops it.
    const ref_ptr<Element> element = context->GetElement(m_guid);
    if (!element)
    {
        return Refuse("element does not exist");
    }
    if (element == context->GetRootObject())
    {
        return Refuse("the root cannot be deleted");
    }
    if (!context->DeleteElement(element))
    {
        return Refuse("element could not be deleted");
    }
    // Recorded only after the deletion succeeded; a refused operation leaves the field as it was.
    m_deletedElement = element;
    return true;
}

void DeleteOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_guid);
    SerializeHierarchy(msg);
}

bool DeleteOperation::Deserialize(NetworkInMessage& msg)
{
    m_guid = msg.ReadInt64();
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void DeleteOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    KVX_ASSERT(m_deletedElement);
    // The parent comes from the operation's own hierarchy, so finding it does not depend on the
    // element that has left the tree.
    const ref_ptr<ObjectElementImpl> parent = FindObjectImpl(*context, GetFirstAncestor());
    if (parent)
    {
        parent->GetListeners()->NotifyListeners(&ObjectElementListener::OnElementDeleted, m_deletedElement);
    }
}

std::string DeleteOperation::GetOpDescription() const
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli", GetTypeName(), m_guid);
    return buffer;
}

} // namespace Sync
} // namespace Korvix
