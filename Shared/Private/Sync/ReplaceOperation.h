#pragma once

#include <string>

#include "Private/Sync/CreateOperation.h"

namespace Korvix
{
namespace Sync
{

// Deletes an element and creates it anew under the same GUID, with another type or value
// and nothing under it. Only transforms make Replaces: the winner of two creations of one
// GUID takes the place of the element the other side made.
class ReplaceOperation : public Operation
{
public:
    explicit ReplaceOperation(AuthorityLevel level);
    // The Create's element, level and hierarchy.
    explicit ReplaceOperation(const ref_ptr<CreateOperation const>& create);
    // Same type, level, hierarchy and body; nothing that Apply recorded.
    ReplaceOperation(const ReplaceOperation& other);

    long long GetTargetGuid() const override;
    bool Apply(const ref_ptr<SyncContext>& context) override;
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    void Notify(const ref_ptr<SyncContext>& context) const override;
    std::string GetOpDescription() const override;

    ElementType GetElementType() const { return m_fields.m_elementType; }
    const ref_ptr<XString>& GetName() const { return m_fields.m_name; }
    int GetOwnerID() const { return m_fields.m_ownerID; }
    const XValue& GetValue() const { return m_fields.m_value; }
    long long GetParentGUID() const { return GetFirstAncestor(); }

private:
    NewElementFields m_fields;
    ref_ptr<Element> m_createdElement;
    ref_ptr<Element> m_deletedElement;
};

} // namespace Sync
} // namespace Korvix
