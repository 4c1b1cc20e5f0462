#include "Private/Sync/ReplaceOperation.h"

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

ReplaceOperation::ReplaceOperation(AuthorityLevel level)
    : Operation(Operation::Replace, level)
{
}

ReplaceOperation::ReplaceOperation(const ref_ptr<CreateOperation const>& create)
    : Operation(Operation::Replace, create->GetAuthorityLevel(), create->GetHierarchy())
    , m_fields(create->GetElementType(), create->GetName(), create->GetTargetGuid(), create->GetOwnerID(),
               create->GetValue())
{
}

ReplaceOperation::ReplaceOperation(const ReplaceOperation& other)
    : Operation(other)
    , m_fields(other.m_fields)
{
}

long long ReplaceOperation::GetTargetGuid() const
{
    return m_fields.m_elementGuid;
}

bool ReplaceOperation::Apply(const ref_ptr<SyncContext>& context)
{
    // Everything is checked before the old element goes, so that a refused Replace leaves
    // the tree as it was.
    const ref_ptr<Element> existing = context->GetElement(m_fields.m_elementGuid);
    if (!existing)
    {
        return Refuse("element does not exist");
    }
    if (existing == context->GetRootObject())
    {
        return Refuse("the root cannot be replaced");
    }
    if (const char* reason = m_fields.CheckFits(*context, GetParentGUID()))
    {
        return Refuse(reason);
    }
    if (!context->DeleteElement(existing))
    {
        return Refuse("element could not be deleted");
    }
    m_deletedElement = existing;
    m_createdElement = context->CreateElement(m_fields.m_elementType, m_fields.m_name, m_fields.m_elementGuid,
                                              GetParentGUID(), m_fields.m_ownerID, m_fields.m_value);
    if (!m_createdElement)
    {
        // Not reached after the checks above; the old element is gone all the same.
        return Refuse("element could not be made");
    }
    return true;
}

void ReplaceOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    m_fields.Serialize(msg);
    SerializeHierarchy(msg);
}

bool ReplaceOperation::Deserialize(NetworkInMessage& msg)
{
    m_fields.Deserialize(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void ReplaceOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    KVX_ASSERT(m_createdElement && m_deletedElement);
    const ref_ptr<ObjectElementImpl> parent = FindObjectImpl(*context, GetParentGUID());
    if (parent)
    {
        const ref_ptr<ListenerList<ObjectElementListener>> listeners = parent->GetListeners();
        listeners->NotifyListeners(&ObjectElementListener::OnElementDeleted, m_deletedElement);
        listeners->NotifyListeners(&ObjectElementListener::OnElementAdded, m_createdElement);
    }
}

std::string ReplaceOperation::GetOpDescription() const
{
    return m_fields.Describe(GetTypeName());
}

} // namespace Sync
} // namespace Korvix
