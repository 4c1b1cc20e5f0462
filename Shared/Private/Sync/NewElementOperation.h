#pragma once

#include <string>
#include <vector>

#include "Private/Sync/Operation.h"
#include "Public/ElementType.h"
#include "Public/XString.h"
#include "Public/XValue.h"

namespace Korvix
{

class Element;

namespace Sync
{

// What Create and Replace share: the element to be made under the first ancestor of the
// hierarchy, and the element that Apply made, for Notify.
class NewElementOperation : public Operation
{
public:
    long long GetTargetGuid() const override;
    // Element type (1 byte), name (string), GUID (8 bytes), owner ID (4 bytes), value,
    // then the hierarchy.
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
    bool Deserialize(NetworkInMessage& msg) override;
    // "<type name>, ID: <guid>, Name: <name>, Value: <value>", at most 511 characters.
    std::string GetOpDescription() const override;

    ElementType GetElementType() const { return m_elementType; }
    const ref_ptr<XString>& GetName() const { return m_name; }
    int GetOwnerID() const { return m_ownerID; }
    const XValue& GetValue() const { return m_value; }
    long long GetParentGUID() const { return GetFirstAncestor(); }

protected:
    NewElementOperation(Type type, AuthorityLevel level);
    NewElementOperation(Type type, ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                        const XValue& value, AuthorityLevel level, const std::vector<long long>& hierarchy);
    // Same type, level, hierarchy and body; nothing that Apply recorded.
    NewElementOperation(const NewElementOperation& other);

    // Why the element cannot be made under its parent; null when it can. Whether the GUID
    // is still free is left to the caller.
    const char* CheckFits(const SyncContext& context) const;

    // Makes the element and keeps it for Notify; false when the context could not.
    bool MakeElement(const ref_ptr<SyncContext>& context);
    const ref_ptr<Element>& GetCreatedElement() const { return m_createdElement; }

private:
    ElementType m_elementType;
    ref_ptr<XString> m_name;
    long long m_elementGuid;
    int m_ownerID;
    XValue m_value;
    ref_ptr<Element> m_createdElement;
};

} // namespace Sync
} // namespace Korvix
