#pragma once

// The sync context's registry of element makers by element type: the one way elements
// other than the root come into being.

#include <map>

#include "Public/Element.h"
#include "Public/ElementType.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

class SyncContext;

class ElementMaker : public RefCounted
{
public:
    virtual ~ElementMaker() {}
    virtual ref_ptr<Element> Create(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                                    const XValue& value) const = 0;
};

// For elements that have no owner: the owner ID is dropped.
template <typename T>
class ElementMakerT : public ElementMaker
{
public:
    ref_ptr<Element> Create(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                            const XValue& value) const override
    {
        return ref_ptr<Element>(new T(context, name, guid, value));
    }
};

// For object elements, the only ones that carry an owner.
template <typename T>
class ElementMakerWithOwnerT : public ElementMaker
{
public:
    ref_ptr<Element> Create(SyncContext* context, const ref_ptr<XString>& name, long long guid, int ownerID,
                            const XValue& value) const override
    {
        return ref_ptr<Element>(new T(context, name, guid, ownerID, value));
    }
};

class ElementFactory
{
public:
    ElementFactory() {}

    ElementFactory(const ElementFactory&) = delete;
    ElementFactory& operator=(const ElementFactory&) = delete;

    // Files the maker under the type, replacing (and releasing) one filed before.
    void RegisterMaker(ElementType type, const ref_ptr<ElementMaker>& maker);

    bool HasMaker(ElementType type) const { return m_makers.find(type) != m_makers.end(); }

    // A new element of the type, neither filed nor parented; null when the type has no
    // maker. The name must not be null.
    ref_ptr<Element> Make(ElementType type, SyncContext* context, const ref_ptr<XString>& name, long long guid,
                          int ownerID, const XValue& value) const;

private:
    std::map<ElementType, ref_ptr<ElementMaker>> m_makers;
};

} // namespace Sync
} // namespace Korvix
