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

// The body fields that Create and Replace share: the element to be made.
struct NewElementFields
{
    NewElementFields();
    NewElementFields(ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                     const XValue& value);

    // Element type (1 byte), name (string), GUID (8 bytes), owner ID (4 bytes), value.
    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const;
    // The caller checks the message's failure flag.
    void Deserialize(NetworkInMessage& msg);

    // "<type name>, ID: <guid>, Name: <name>, Value: <value>", at most 511 characters.
    std::string Describe(const char* typeName) const;

    // Why an element with these fields cannot be made under the parent GUID; null when it
    // can. Whether the GUID is still free is left to the caller.
    const char* CheckFits(const SyncContext& context, long long parentGuid) const;

    ElementType m_elementType;
    ref_ptr<XString> m_name;
    long long m_elementGuid;
    int m_ownerID;
    XValue m_value;
};

// Creates an element under a parent object element.
class CreateOperation : public Operation
{
public:
    explicit CreateOperation(AuthorityLevel level);
    // Takes the hierarchy from the tree: the parent and its ancestors.
    CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, long long parentGuid,
                    int ownerID, XValue value, AuthorityLevel level, const ref_ptr<SyncContext>& context);
    CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                    XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy);
    // Same type, level, hierarchy and body; nothing that Apply recorded.
    CreateOperation(const CreateOperation& other);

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
};

} // namespace Sync
} // namespace Korvix
