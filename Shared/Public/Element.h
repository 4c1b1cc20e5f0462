#pragma once

// A node of the shared element tree: a named node of a fixed type with a 64-bit GUID
// derived from its path. Elements are made only by the sync context; applications
// reach them through their parent object element and the typed interfaces' Cast.
//
// An element is held through ref_ptr (the context's GUID map, its parent's child list,
// the application). It keeps plain pointers to its parent and, indirectly, to its
// context, so the tree has no reference cycles. It is valid while its context holds
// this very object in its GUID map: an old object whose GUID has since been created
// again as a new element stays invalid, and so does every element once its context is
// gone.

#include "Public/ElementType.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"
#include "Public/XString.h"
#include "Public/XValue.h"

namespace Korvix
{

class Element : public AtomicRefCounted, public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(Element)

    Element() {}
    ~Element() override {}

    virtual ElementType GetElementType() const = 0;
    virtual long long GetGUID() const = 0;
    // Never null.
    virtual const ref_ptr<XString>& GetName() const = 0;
    // The object element that contains this element; null for the root, for an element
    // not (or no longer) in a container, and once that container has been destroyed.
    virtual ref_ptr<Element> GetParent() const = 0;
    virtual bool IsValid() const = 0;

    // For the library's own use. GetXValue is the element's content: a primitive's value,
    // an object element's object type, an empty value for arrays. SetXValue applies a
    // value received from a peer: it records no operation and calls no listener. It
    // asserts that the value fits (the primitive's own type, a string for an object
    // element): code handling peer data compares GetXValue().GetType() first.
    virtual XValue GetXValue() const = 0;
    virtual void SetXValue(const XValue& value) = 0;
    // Called only by the parent object element: itself when it adds the child, null when
    // it removes it (or is destroyed).
    virtual void SetParent(Element* parent) = 0;

private:
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
};

namespace Detail
{

// The typed interfaces' Cast: the same object when its type code is `Type`, else null.
template <typename Interface, ElementType Type>
ref_ptr<Interface> CastElement(const ref_ptr<Element>& element)
{
    if (element && element->GetElementType() == Type)
    {
        return ref_ptr<Interface>(static_cast<Interface*>(element.get()));
    }
    return ref_ptr<Interface>();
}

} // namespace Detail

} // namespace Korvix
