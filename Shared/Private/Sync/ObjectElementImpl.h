#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Private/Sync/ElementImpl.h"
#include "Private/Utils/ShardedHashMap.h"
#include "Public/ListenerList.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"

namespace Korvix
{
namespace Sync
{

class ObjectElementImpl : public ElementImplT<ObjectElement>
{
public:
    KVX_REFLECTION_DECLARE(ObjectElementImpl)

    // The value must be a string: it becomes the object type.
    ObjectElementImpl(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                      const XValue& value);
    ~ObjectElementImpl() override;

    // Element
    ElementType GetElementType() const override { return ElementType::ObjectType; }
    XValue GetXValue() const override;
    // Replaces the object type; asserts that the element is in the tree and the value is
    // a string.
    void SetXValue(const XValue& value) override;

    // ObjectElement
    ref_ptr<BoolElement> CreateBoolElement(const ref_ptr<XString>& name, bool value) override;
    ref_ptr<IntElement> CreateIntElement(const ref_ptr<XString>& name, int value) override;
    ref_ptr<LongElement> CreateLongElement(const ref_ptr<XString>& name, long long value) override;
    ref_ptr<FloatElement> CreateFloatElement(const ref_ptr<XString>& name, float value) override;
    ref_ptr<DoubleElement> CreateDoubleElement(const ref_ptr<XString>& name, double value) override;
    ref_ptr<StringElement> CreateStringElement(const ref_ptr<XString>& name, const ref_ptr<XString>& value) override;
    ref_ptr<ObjectElement> CreateObjectElement(const ref_ptr<XString>& name, const ref_ptr<XString>& objectType,
                                               const User* owner = nullptr) override;
    ref_ptr<IntArrayElement> CreateIntArrayElement(const ref_ptr<XString>& name) override;
    ref_ptr<FloatArrayElement> CreateFloatArrayElement(const ref_ptr<XString>& name) override;
    ref_ptr<StringArrayElement> CreateStringArrayElement(const ref_ptr<XString>& name) override;

    int GetElementCount() const override { return static_cast<int>(m_children.size()); }
    ref_ptr<Element> GetElement(long long guid) const override;
    ref_ptr<Element> GetElement(const ref_ptr<XString>& name) const override;
    ref_ptr<Element> GetElementAt(int index) const override;

    void RemoveElement(const ref_ptr<Element>& element) override;
    void RemoveElement(long long guid) override;
    void RemoveElementAt(int index) override;

    void AddListener(ObjectElementListener* listener) override;
    void RemoveListener(ObjectElementListener* listener) override;

    int GetOwnerID() const override { return m_ownerID; }
    const ref_ptr<XString>& GetObjectType() const override { return m_objectType; }

    // For the sync engine: the listeners that hear the changes of this element's children.
    const ref_ptr<ListenerList<ObjectElementListener>>& GetListeners() const { return m_listeners; }

    // Child list upkeep; only the sync context calls these, with elements in the tree.
    void AddChild(const ref_ptr<Element>& newElement);
    void RemoveChild(const ref_ptr<Element>& element);

private:
    // The common body of the create family.
    ref_ptr<Element> CreateElement(ElementType type, const ref_ptr<XString>& name, int ownerID, const XValue& value);

    // In the order they were added; a deque, so that adding to an object with a great
    // many children never copies them all at once.
    std::deque<ref_ptr<Element>> m_children;
    // The first child of each name, keyed by the child's own name text (alive while the
    // child is in m_children), so that lookups by name do not scan; it grows without
    // rehashing every child in one creation.
    ShardedHashMap<std::string_view, Element*> m_childrenByName;
    // Set once two children ever shared a name (only a peer breaking the protocol can
    // cause it); removing the indexed one then looks for the next of that name.
    bool m_hasDuplicateNames;
    ref_ptr<ListenerList<ObjectElementListener>> m_listeners;
    const int m_ownerID;
    ref_ptr<XString> m_objectType;
};

} // namespace Sync
} // namespace Korvix
