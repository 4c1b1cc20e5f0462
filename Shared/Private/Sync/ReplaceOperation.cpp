/*
 * Swaps an element for a new one under the same GUID as a single operation. Apply checks the
 * target, deletes the old element and makes the new one, holding on to both for Notify. Notify
 * asserts that both are there, so it may be called only after a successful Apply.
 */
#include "Private/Sync/ReplaceOperation.h"

#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/ObjectElementListener.h"

namespace Korvix
{
namespace Sync
{

ReplaceOperation::ReplaceOperation(AuthorityLevel level)
    : NewElementOperation(Operation::Replace, level)
{
}

ReplaceOperation::ReplaceOperation(const ref_ptr<CreateOperation const>& create)
    : NewElementOperation(Operation::Replace, create->GetElementType(), create->GetName(), create->GetTargetGuid(),
                          create->GetOwnerID(), create->GetValue(), create->GetAuthorityLevel(),
                          create->GetHierarchy())
{
}

// m_deletedElement is left null, so the copy needs its own Apply before Notify.
ReplaceOperation::ReplaceOperation(const ReplaceOperation& other)
    : NewElementOperation(other)
{
}

bool ReplaceOperation::Apply(const ref_ptr<SyncContext>& context)
{
    // Everything is checked before the old element goes, so that a refused Replace leaves
    // the tree as it was.
    const ref_ptr<Element> existing = context->GetElement(GetTargetGuid());
    if (!existing)
    {
        return Refuse("element does not exist");
    }
    if (existing == context->GetRootObject())
    {
        return Refuse("the root cannot be replaced");
    }
    if (const char* reason = CheckFits(*context))
    {
        return Refuse(reason);
    }
    // The old element must go first, since the new one is filed under the same GUID.
    if (!context->DeleteElement(existing))
    {
        return Refuse("element could not be deleted");
    }
    // This reference keeps the deleted element alive until Notify hands it to the listeners.
    m_deletedElement = existing;
    if (!MakeElement(context))
    {
        // Not reached after the checks above; the old element is gone all the same.
        return Refuse("element could not be made");
    }
    return true;
}

void ReplaceOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    KVX_ASSERT(GetCreatedElement() && m_deletedElement);
    const ref_ptr<ObjectElementImpl> parent = FindObjectImpl(*context, GetParentGUID());
    if (parent)
    {
        // Deletion is announced before addition, so a listener that tracks children by GUID drops
        // the old entry and not the new one.
        const ref_ptr<ListenerList<ObjectElementListener>> listeners = parent->GetListeners();
        listeners->NotifyListeners(&ObjectElementListener::OnElementDeleted, m_deletedElement);
        listeners->NotifyListeners(&ObjectElementListener::OnElementAdded, GetCreatedElement());
    }
}

} // namespace Sync
} // namespace Korvix
