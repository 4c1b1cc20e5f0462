/*
 * Implements the object node of the sync tree, which holds named children in order and an index
 * from name to child. A local create or remove call checks its arguments, builds a Create or
 * Delete operation, applies it to the context and, only on success, hands it to the context as
 * applied. The child list is not touched by those calls directly: it changes through AddChild and
 * RemoveChild, which keep list, name index and parent pointers in step. The list owns the
 * children, while the index holds bare pointers and views of their names, so an index entry must
 * go before its child does.
 */
#include "Private/Sync/ObjectElementImpl.h"

#include <algorithm>
#include <deque>

#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/User.h"

namespace Korvix
{

// The element records, in the order the hierarchy builds on them.
KVX_REFLECTION_DEFINE(Element, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(ObjectElement, Element);

namespace Sync
{

KVX_REFLECTION_DEFINE(ObjectElementImpl, ObjectElement);

ObjectElementImpl::ObjectElementImpl(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                                     const XValue& value)
    : ElementImplT<ObjectElement>(context, name, guid)
    , m_hasDuplicateNames(false)
    , m_listeners(ListenerList<ObjectElementListener>::Create())
    , m_ownerID(ownerID)
{
    KVX_ASSERT(name);
    const std::string* typeString = value.Get<std::string>();
    KVX_ASSERT(typeString);
    // The text is copied into an XString of its own, so the element does not depend on the value
    // passed in.
    m_objectType = new XString(*typeString);
}

ObjectElementImpl::~ObjectElementImpl()
{
    // Listeners still registered are let go with the element.
    m_listeners->RemoveAllListeners();

    // Release the subtree without recursion: a long chain of objects would otherwise
    // take one nest of destructor calls per level and could exhaust the stack. An object
    // of which this loop holds the only reference dies here; its children are taken over
    // first, so its own destructor has nothing left to release.
    std::deque<ref_ptr<Element>> pending;
    pending.swap(m_children);
    // The index views the names of the children and points to them without owning them, so it is
    // emptied before the loop starts letting them go.
    m_childrenByName.Clear();

    while (!pending.empty())
    {
        // Copying the reference and then popping the entry leaves this local as the loop's only
        // hold on the element, which is what makes a count of 1 below mean that nobody else has
        // it.
        ref_ptr<Element> element = pending.back();
        pending.pop_back();

        // In a chain A > B > C, destroying A puts B in pending. B has a count of 1, so C moves to
        // pending and B dies childless at the end of this pass; C follows in the next. An object
        // held elsewhere keeps its children and stays usable as a detached subtree.
        if (element->GetRefCount() == 1 && element->GetElementType() == ElementType::ObjectType)
        {
            ObjectElementImpl* object = reflection_cast<ObjectElementImpl>(element);
            if (object != nullptr)
            {
                // The children are copied to pending before the object's list is cleared. Clearing
                // first would drop their last references and start the nested destruction this
                // loop avoids. After the clear each count is back where it was, so the test for a
                // count of 1 stays right for them too.
                pending.insert(pending.end(), object->m_children.begin(), object->m_children.end());
                object->m_children.clear();
                object->m_childrenByName.Clear();
            }
        }

        // Its container is going away: a child still held elsewhere must not keep a
        // pointer to it.
        element->SetParent(nullptr);
    }
}

XValue ObjectElementImpl::GetXValue() const
{
    return XValue(m_objectType);
}

void ObjectElementImpl::SetXValue(const XValue& value)
{
    KVX_ASSERT(IsValid());
    const std::string* typeString = value.Get<std::string>();
    KVX_ASSERT(typeString);
    // A new XString replaces the old one instead of altering it, so whoever kept a reference to
    // the former object type still sees the old text.
    m_objectType = new XString(*typeString);
}

// The typed creators share one pattern: refuse a null name with a log line, since CreateElement
// only asserts it, then wrap the value in an XValue of the matching type and cast the result to
// the typed interface. Except for objects, the owner is the invalid user ID.
ref_ptr<BoolElement> ObjectElementImpl::CreateBoolElement(const ref_ptr<XString>& name, bool value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateBoolElement");
        return nullptr;
    }
    return BoolElement::Cast(CreateElement(ElementType::BoolType, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<IntElement> ObjectElementImpl::CreateIntElement(const ref_ptr<XString>& name, int value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateIntElement");
        return nullptr;
    }
    return IntElement::Cast(CreateElement(ElementType::Int32Type, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<LongElement> ObjectElementImpl::CreateLongElement(const ref_ptr<XString>& name, long long value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateLongElement");
        return nullptr;
    }
    return LongElement::Cast(CreateElement(ElementType::Int64Type, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<FloatElement> ObjectElementImpl::CreateFloatElement(const ref_ptr<XString>& name, float value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateFloatElement");
        return nullptr;
    }
    return FloatElement::Cast(CreateElement(ElementType::FloatType, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<DoubleElement> ObjectElementImpl::CreateDoubleElement(const ref_ptr<XString>& name, double value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateDoubleElement");
        return nullptr;
    }
    return DoubleElement::Cast(
        CreateElement(ElementType::DoubleType, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<StringElement> ObjectElementImpl::CreateStringElement(const ref_ptr<XString>& name,
                                                              const ref_ptr<XString>& value)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateStringElement");
        return nullptr;
    }
    // A null string is refused before an XValue is made from it; an empty string is not null and
    // passes.
    if (!value)
    {
        KVX_LOG_ERROR("Null value passed to CreateStringElement");
        return nullptr;
    }
    return StringElement::Cast(
        CreateElement(ElementType::StringType, name, User::kInvalidUserID, XValue(value)));
}

ref_ptr<ObjectElement> ObjectElementImpl::CreateObjectElement(const ref_ptr<XString>& name,
                                                              const ref_ptr<XString>& objectType, const User* owner)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateObjectElement");
        return nullptr;
    }
    if (!objectType)
    {
        // An object element always has an object type; there is nothing to create one from.
        KVX_LOG_ERROR("Null object type passed to CreateObjectElement");
        return nullptr;
    }
    // Only the ID of the owner is kept, not the User, so the element does not prolong the user's
    // life. Without an owner the invalid user ID is stored.
    const int ownerID = owner != nullptr ? owner->GetID() : User::kInvalidUserID;
    return ObjectElement::Cast(CreateElement(ElementType::ObjectType, name, ownerID, XValue(objectType)));
}

ref_ptr<IntArrayElement> ObjectElementImpl::CreateIntArrayElement(const ref_ptr<XString>& name)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateIntArrayElement");
        return nullptr;
    }
    // Arrays start from an empty XValue, because they hold no single value; the same goes for the
    // float and string arrays below.
    return IntArrayElement::Cast(CreateElement(ElementType::Int32ArrayType, name, User::kInvalidUserID, XValue()));
}

ref_ptr<FloatArrayElement> ObjectElementImpl::CreateFloatArrayElement(const ref_ptr<XString>& name)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateFloatArrayElement");
        return nullptr;
    }
    return FloatArrayElement::Cast(
        CreateElement(ElementType::FloatArrayType, name, User::kInvalidUserID, XValue()));
}

ref_ptr<StringArrayElement> ObjectElementImpl::CreateStringArrayElement(const ref_ptr<XString>& name)
{
    if (!name)
    {
        KVX_LOG_ERROR("Null name passed to CreateStringArrayElement");
        return nullptr;
    }
    return StringArrayElement::Cast(
        CreateElement(ElementType::StringArrayType, name, User::kInvalidUserID, XValue()));
}

// Turns a creation request into an applied CreateOperation and returns the element it made, or
// null after a refusal. The checks run before the operation is built, so a refused request leaves
// the tree as it was and records nothing.
ref_ptr<Element> ObjectElementImpl::CreateElement(ElementType type, const ref_ptr<XString>& name, int ownerID,
                                                  const XValue& value)
{
    KVX_ASSERT(name);

    if (!IsValid())
    {
        KVX_LOG_ERROR("Cannot create new element %s from an invalid element %s", name->GetString().c_str(),
                      GetName()->GetString().c_str());
        return nullptr;
    }

    // A GUID is the hash of the path: a name with '/' in it would give the GUID of
    // another element's path.
    if (name->GetString().find('/') != std::string::npos)
    {
        KVX_LOG_ERROR("Cannot create new element %s: element names must not contain '/'", name->GetString().c_str());
        return nullptr;
    }

    ref_ptr<SyncContext> context(GetContext());
    // The GUID is derived from the name and this object's own GUID, so the same name under the
    // same parent gives the same GUID again.
    const long long elementGuid = context->CreateGUID(name, GetGUID());
    if (elementGuid == kInvalidXGuid)
    {
        // The path hashes to the one value that stands for no element.
        KVX_LOG_ERROR("Cannot create new element %s: its path gives the invalid GUID", name->GetString().c_str());
        return nullptr;
    }

    // This is also what keeps sibling names unique for local calls: a second "x" under this object
    // gets the GUID of the first and stops here.
    if (context->ElementExists(elementGuid))
    {
        KVX_LOG_ERROR("Cannot create new element %s because it already exists in the sync dataset",
                      name->GetString().c_str());
        context->PrintSyncDataTree();
        return nullptr;
    }

    ref_ptr<CreateOperation> operation(new CreateOperation(type, name, elementGuid, GetGUID(), ownerID, value,
                                                           context->GetAuthorityLevel(), context));
    // The operation must take effect before it is recorded: if Apply refuses, returning here keeps
    // the context from being told of a change that never happened.
    if (!operation->Apply(context))
    {
        return nullptr;
    }
    context->AddAppliedOperation(operation);

    // Apply has filed the new element in the context, so it is fetched from there by its GUID.
    return context->GetElement(operation->GetTargetGuid());
}

ref_ptr<Element> ObjectElementImpl::GetElement(long long guid) const
{
    // While this very object is in the tree, its children are exactly the elements filed
    // with it as their parent, so the context's map answers without a scan.
    const SyncContext* context = GetContext();
    if (context != nullptr && context->IsElementInTree(this))
    {
        ref_ptr<Element> element = context->GetElement(guid);
        // The context knows the whole tree, so a GUID that belongs to a grandchild or to another
        // branch is found but must still be answered with null. Only direct children count.
        if (element && element->GetParent() == static_cast<const Element*>(this))
        {
            return element;
        }
        return nullptr;
    }

    // A removed object keeps its children, which are no longer filed anywhere.
    for (const ref_ptr<Element>& child : m_children)
    {
        if (child->GetGUID() == guid)
        {
            return child;
        }
    }
    return nullptr;
}

ref_ptr<Element> ObjectElementImpl::GetElement(const ref_ptr<XString>& name) const
{
    if (!name)
    {
        KVX_LOG_WARNING("Null name passed to GetElement");
        return nullptr;
    }

    // The lookup uses a view of the caller's text and copies nothing. If several children share
    // the name, the one that is indexed is returned, not a list of them.
    Element* const* found = m_childrenByName.Find(std::string_view(name->GetString()));
    if (found == nullptr)
    {
        return nullptr;
    }
    return ref_ptr<Element>(*found);
}

ref_ptr<Element> ObjectElementImpl::GetElementAt(int index) const
{
    // With three children, indexes 0 to 2 are served and -1 or 3 give null. Positions follow the
    // order of adding, and removing a child moves the later ones down by one.
    if (index < 0 || index >= GetElementCount())
    {
        return nullptr;
    }
    return m_children[static_cast<size_t>(index)];
}

// Removes a direct child by applying a DeleteOperation and then recording it, in the same order as
// CreateElement. Each misuse is logged and ignored: a null element, an object no longer valid, or
// an element with another parent.
void ObjectElementImpl::RemoveElement(const ref_ptr<Element>& element)
{
    if (!element)
    {
        KVX_LOG_ERROR("Attempting to remove NULL element from object element %s", GetName()->GetString().c_str());
        return;
    }

    if (!IsValid())
    {
        KVX_LOG_WARNING("Attempting to remove element %s from invalid object element %s",
                        element->GetName()->GetString().c_str(), GetName()->GetString().c_str());
        return;
    }

    // Comparing parent pointers limits removal to this object's own children; a deeper descendant
    // has to be removed through its own parent.
    if (element->GetParent() != static_cast<const Element*>(this))
    {
        KVX_LOG_ERROR("Attempting to remove element %s from object element %s which is not its parent",
                      element->GetName()->GetString().c_str(), GetName()->GetString().c_str());
        return;
    }

    ref_ptr<SyncContext> context(GetContext());
    ref_ptr<Operation> operation(new DeleteOperation(element->GetGUID(), GetGUID(), context));
    // A refused delete is not recorded, so the context only receives removals that took place.
    if (!operation->Apply(context))
    {
        return;
    }
    context->AddAppliedOperation(operation);
}

void ObjectElementImpl::RemoveElement(long long id)
{
    KVX_ASSERT(id != kInvalidXGuid);

    const SyncContext* context = GetContext();
    // Without a context, an empty reference is passed on, which the other overload logs and
    // ignores. A GUID from elsewhere in the tree is stopped there by the parent check.
    RemoveElement(context != nullptr ? context->GetElement(id) : ref_ptr<Element>());
}

void ObjectElementImpl::RemoveElementAt(int index)
{
    // An index out of range yields null, which is logged and ignored. When removing several by
    // index, go from the last to the first: with a, b, c, removing index 0 makes b the new index
    // 0.
    RemoveElement(GetElementAt(index));
}

void ObjectElementImpl::AddListener(ObjectElementListener* listener)
{
    // An invalid element only draws a warning; the listener is registered all the same.
    if (!IsValid())
    {
        KVX_LOG_WARNING("Attempting to add a listener to invalid object element %s", GetName()->GetString().c_str());
    }
    m_listeners->AddListener(listener);
}

void ObjectElementImpl::RemoveListener(ObjectElementListener* listener)
{
    m_listeners->RemoveListener(listener);
}

void ObjectElementImpl::AddChild(const ref_ptr<Element>& newElement)
{
    KVX_ASSERT(IsValid());
    KVX_ASSERT(newElement);
    KVX_ASSERT(newElement->IsValid());

    // The list takes the owning reference first; the index entry made next relies on it to keep
    // both the child and its name alive.
    m_children.push_back(newElement);
    // The key views the child's own name, which lives as long as the child is listed.
    const bool indexed =
        m_childrenByName.Emplace(std::string_view(newElement->GetName()->GetString()), newElement.get());
    // Emplace does not replace an existing entry, so the first child of a name stays indexed and
    // the newcomer can be reached only by position or GUID. The flag is never reset, even after
    // the duplicates are gone; that costs at most a needless scan in RemoveChild.
    if (!indexed)
    {
        m_hasDuplicateNames = true;
    }
    newElement->SetParent(this);
}

void ObjectElementImpl::RemoveChild(const ref_ptr<Element>& element)
{
    KVX_ASSERT(IsValid());
    KVX_ASSERT(element);
    KVX_ASSERT(element->IsValid());
    KVX_ASSERT(element->GetParent() == static_cast<const Element*>(this));

    // The parent is cleared before the list is searched, so the element ends up detached even if
    // it turns out not to be listed.
    element->SetParent(nullptr);

    auto position = std::find(m_children.begin(), m_children.end(), element);
    if (position == m_children.end())
    {
        return;
    }

    // This refers to text inside the element and is still read after the erase below, so the
    // caller must hold its own reference to the element, not pass the entry in m_children itself.
    const std::string& name = element->GetName()->GetString();
    Element* const* indexed = m_childrenByName.Find(std::string_view(name));
    // The pointers are compared, not just the names: removing the second of two children called
    // "x" must leave the entry of the first in place.
    const bool wasIndexed = indexed != nullptr && *indexed == element.get();
    if (wasIndexed)
    {
        // The key views the name of the departing child, so the entry goes before the list drops
        // its reference.
        m_childrenByName.Erase(std::string_view(name));
    }

    m_children.erase(position);

    // If x1 and x2 are both named "x" and x1 is removed, its entry is gone and this scan files x2
    // under "x"; without it, x2 could no longer be found by name. The scan runs after the erase so
    // that it cannot pick x1 again, and it is skipped when no name was ever shared.
    if (wasIndexed && m_hasDuplicateNames)
    {
        for (const ref_ptr<Element>& child : m_children)
        {
            if (child->GetName()->GetString() == name)
            {
                // The new key views the surviving child's own name; a key viewing the removed
                // element's text would dangle once that element is destroyed.
                m_childrenByName.Emplace(std::string_view(child->GetName()->GetString()), child.get());
                break;
            }
        }
    }
}

} // namespace Sync
} // namespace Korvix
