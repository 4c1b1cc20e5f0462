#pragma once

// The container node of the shared tree: named children of any element type, an object
// type (its value) and the ID of the owning user. Creating or removing a child changes
// the local tree at once and records one operation for the peers; the element's own
// listeners hear only the changes that arrive from peers.

#include "Public/BoolElement.h"
#include "Public/DoubleElement.h"
#include "Public/Element.h"
#include "Public/FloatArrayElement.h"
#include "Public/FloatElement.h"
#include "Public/IntArrayElement.h"
#include "Public/IntElement.h"
#include "Public/LongElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/StringArrayElement.h"
#include "Public/StringElement.h"

namespace Korvix
{

class User;

class ObjectElement : public Element
{
public:
    KVX_REFLECTION_DECLARE(ObjectElement)

    // The element as an ObjectElement when its type is ObjectType, else null.
    static ref_ptr<ObjectElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<ObjectElement, ElementType::ObjectType>(element);
    }

    // Each returns the new child, or null (with an error line) when the name is null or
    // contains '/', this element is no longer in the tree, or a child of that name exists.
    virtual ref_ptr<BoolElement> CreateBoolElement(const ref_ptr<XString>& name, bool value) = 0;
    virtual ref_ptr<IntElement> CreateIntElement(const ref_ptr<XString>& name, int value) = 0;
    virtual ref_ptr<LongElement> CreateLongElement(const ref_ptr<XString>& name, long long value) = 0;
    virtual ref_ptr<FloatElement> CreateFloatElement(const ref_ptr<XString>& name, float value) = 0;
    virtual ref_ptr<DoubleElement> CreateDoubleElement(const ref_ptr<XString>& name, double value) = 0;
    virtual ref_ptr<StringElement> CreateStringElement(const ref_ptr<XString>& name,
                                                       const ref_ptr<XString>& value) = 0;
    // The owner is read during the call only; without one the object has the owner ID -1.
    virtual ref_ptr<ObjectElement> CreateObjectElement(const ref_ptr<XString>& name,
                                                       const ref_ptr<XString>& objectType,
                                                       const User* owner = nullptr) = 0;
    virtual ref_ptr<IntArrayElement> CreateIntArrayElement(const ref_ptr<XString>& name) = 0;
    virtual ref_ptr<FloatArrayElement> CreateFloatArrayElement(const ref_ptr<XString>& name) = 0;
    virtual ref_ptr<StringArrayElement> CreateStringArrayElement(const ref_ptr<XString>& name) = 0;

    virtual int GetElementCount() const = 0;
    // The child with that GUID or name, null when there is none.
    virtual ref_ptr<Element> GetElement(long long guid) const = 0;
    virtual ref_ptr<Element> GetElement(const ref_ptr<XString>& name) const = 0;
    // Children stay in the order in which they were added; null outside 0..count-1.
    virtual ref_ptr<Element> GetElementAt(int index) const = 0;

    // Remove a child with everything under it.
    virtual void RemoveElement(const ref_ptr<Element>& element) = 0;
    virtual void RemoveElement(long long guid) = 0;
    virtual void RemoveElementAt(int index) = 0;

    virtual void AddListener(ObjectElementListener* listener) = 0;
    virtual void RemoveListener(ObjectElementListener* listener) = 0;

    // -1 (User::kInvalidUserID) when the object has no owner.
    virtual int GetOwnerID() const = 0;
    virtual const ref_ptr<XString>& GetObjectType() const = 0;
};

} // namespace Korvix
