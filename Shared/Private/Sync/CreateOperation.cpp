/*
 * Adds a new element to the tree from the type, name, GUID and value the operation carries, then
 * tells the parent's listeners. Apply must succeed before Notify runs, because Notify hands out
 * the element that Apply made.
 */
#include "Private/Sync/CreateOperation.h"

#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/ObjectElementListener.h"

namespace Korvix
{
namespace Sync
{

CreateOperation::CreateOperation(AuthorityLevel level)
    : NewElementOperation(Operation::Create, level)
{
}

CreateOperation::CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid,
                                 long long parentGuid, int ownerID, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : NewElementOperation(Operation::Create, elementType, name, guid, ownerID, value, level,
                          context->GetHierarchy(parentGuid))
{
    KVX_ASSERT(name);
}

CreateOperation::CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                                 XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy)
    : NewElementOperation(Operation::Create, elementType, name, guid, ownerID, value, level, hierarchy)
{
    KVX_ASSERT(name);
}

// Nothing is made until both checks have passed. A GUID already in the tree is refused, so a
// create that arrives twice leaves the first element in place.
bool CreateOperation::Apply(const ref_ptr<SyncContext>& context)
{
    if (const char* reason = CheckFits(*context))
    {
        return Refuse(reason);
    }
    if (context->ElementExists(GetTargetGuid()))
    {
        return Refuse("element already exists");
    }
    if (!MakeElement(context))
    {
        return Refuse("element could not be made");
    }
    return true;
}

void CreateOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    KVX_ASSERT(GetCreatedElement());
    // The parent is looked up at the time of the notification; if no object element is found under
    // its GUID, nobody is told.
    const ref_ptr<ObjectElementImpl> parent = FindObjectImpl(*context, GetParentGUID());
    if (parent)
    {
        parent->GetListeners()->NotifyListeners(&ObjectElementListener::OnElementAdded, GetCreatedElement());
    }
}

} // namespace Sync
} // namespace Korvix
