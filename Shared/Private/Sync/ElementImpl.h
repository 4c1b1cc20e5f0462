#pragma once

// What every element implementation shares: its way to the context, its parent, name and
// GUID, and the Element operations that only read them.

#include "Private/Sync/SyncContext.h"
#include "Public/Element.h"

namespace Korvix
{
namespace Sync
{

template <typename Interface>
class ElementImplT : public Interface
{
public:
    long long GetGUID() const override { return m_guid; }
    const ref_ptr<XString>& GetName() const override { return m_name; }
    ref_ptr<Element> GetParent() const override { return ref_ptr<Element>(m_parent); }
    void SetParent(Element* parent) override { m_parent = parent; }

    // True while the context holds this very object under its GUID.
    bool IsValid() const override
    {
        const SyncContext* context = GetContext();
        return context != nullptr && context->IsElementInTree(this);
    }

protected:
    ElementImplT(SyncContext* context, const ref_ptr<XString>& name, long long guid)
        : m_link(context != nullptr ? context->GetLink() : ref_ptr<ContextLink>())
        , m_parent(nullptr)
        , m_name(name)
        , m_guid(guid)
    {
    }

    // Null once the context is gone.
    SyncContext* GetContext() const { return m_link ? m_link->Get() : nullptr; }

private:
    ref_ptr<ContextLink> m_link;
    Element* m_parent; // not counted
    const ref_ptr<XString> m_name;
    const long long m_guid;
};

} // namespace Sync
} // namespace Korvix
