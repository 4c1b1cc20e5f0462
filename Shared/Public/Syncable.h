#pragma once

// A member of a typed object (SyncObject): one field of an ordinary object that mirrors
// one child element of the object's element. It keeps a local copy of its value, writes
// the owner's changes through its element and takes the changes that peers make from
// the notifications its object forwards to it.
//
// Members are fields of their owner: not reference counted, referred to by plain
// pointers. They are used on the thread that drives their tree's sync manager.

#include <string>

#include "Public/Element.h"
#include "Public/ElementType.h"
#include "Public/RefCounted.h"
#include "Public/Reflection.h"
#include "Public/XValue.h"

namespace Korvix
{

class ObjectElement;
class User;

class Syncable : public Reflection::KvxObject
{
public:
    KVX_REFLECTION_DECLARE(Syncable)

    Syncable() {}
    virtual ~Syncable() {}

    // The GUID of the bound element; kInvalidXGuid while unbound.
    virtual long long GetGUID() const = 0;
    // The element type this member binds to.
    virtual ElementType GetType() const = 0;
    // The bound element; null while unbound.
    virtual ref_ptr<Element> GetElement() const = 0;

    // Creates the member's element under `parent` (a recorded local change) and binds to
    // it. False, with an error line, when the element cannot be made.
    virtual bool BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name,
                           const ref_ptr<User>& owner) = 0;
    // Binds to an element that a peer created.
    virtual void BindRemote(const ref_ptr<Element>& element) = 0;
    // Forgets the element; it stays in the tree.
    virtual void Unbind() = 0;
    // Takes a value that a peer set on the bound element; records nothing.
    virtual void SetValue(const XValue& value) = 0;

private:
    Syncable(const Syncable&) = delete;
    Syncable& operator=(const Syncable&) = delete;
};

} // namespace Korvix
