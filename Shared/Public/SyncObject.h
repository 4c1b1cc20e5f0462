#pragma once

// A typed object: an ordinary object whose registered members mirror the children of one
// object element. Bound locally it creates its element under a given parent and its
// members create theirs; bound remotely it attaches to an element that a peer created,
// and its members attach to the children carrying their names, now or when they arrive.
//
// Owners register every member with AddMember in their constructor, then bind once.
// Destroying a bound object removes its element from the tree, a change that reaches
// every participant; members that are fields of the derived class remove their own
// elements first, as they are destroyed before this base.

#include <map>
#include <string>

#include "Public/Callback.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/Syncable.h"
#include "Public/User.h"

namespace Korvix
{

class SyncObject : public Syncable, public ObjectElementListener
{
public:
    KVX_REFLECTION_DECLARE(SyncObject)

    explicit SyncObject(const std::string& objectType);
    ~SyncObject() override;

    // Registers a member under a name; a second member under the same name replaces the
    // first. The callback, when bound, runs with the member's GUID after a peer changed
    // the member's value (the member already holds the new value then).
    void AddMember(Syncable* member, const std::string& name);
    void AddMember(Syncable* member, const std::string& name, Callback<long long> onChanged);

    const ref_ptr<ObjectElement>& GetObjectElement() const { return m_element; }
    const ref_ptr<XString>& GetObjectType() const { return m_objectType; }

    // Syncable
    long long GetGUID() const override;
    ElementType GetType() const override { return ElementType::ObjectType; }
    ref_ptr<Element> GetElement() const override;
    // A derived class that extends BindLocal, BindRemote or OnElementAdded calls these
    // first. Binding an object that is already bound is refused with an error line.
    bool BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name,
                   const ref_ptr<User>& owner) override;
    void BindRemote(const ref_ptr<Element>& element) override;
    void Unbind() override;
    // An object has no single value: a peer's change of a nested object's type is ignored.
    void SetValue(const XValue& value) override;

    // ObjectElementListener: changes that peers make to the children of the element.
    void OnBoolElementChanged(long long guid, bool newValue) override;
    void OnIntElementChanged(long long guid, int newValue) override;
    void OnLongElementChanged(long long guid, long long newValue) override;
    void OnFloatElementChanged(long long guid, float newValue) override;
    void OnDoubleElementChanged(long long guid, double newValue) override;
    void OnStringElementChanged(long long guid, const ref_ptr<XString>& newValue) override;
    void OnElementAdded(const ref_ptr<Element>& element) override;
    // A peer deleted (or replaced) a member's element: the member lets go of it, so that
    // a child of that name created later binds it again.
    void OnElementDeleted(const ref_ptr<Element>& element) override;

private:
    void OnMemberValueChanged(long long guid, const XValue& value);
    // Binds the unbound member registered under the element's name, if any.
    void BindMemberRemote(const ref_ptr<Element>& element);

    // Byte-wise ascending name order: the order in which BindLocal creates the children.
    std::map<std::string, Syncable*> m_membersByName;
    std::map<long long, Syncable*> m_membersByGuid;
    std::map<Syncable*, Callback<long long>> m_changeCallbacks;
    ref_ptr<ObjectElement> m_element;
    ref_ptr<XString> m_objectType;
};

} // namespace Korvix
