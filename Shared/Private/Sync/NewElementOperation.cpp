/*
 * Carries the description of an element to be made, checks it against the tree and has the sync
 * context build it. Derived operations call CheckFits for a reason to refuse, then MakeElement,
 * which keeps the new element so that it can be reached later for notification. The parent is not
 * a field of its own: it is the first ancestor in the hierarchy, so the hierarchy must be set or
 * read before either call.
 */
#include "Private/Sync/NewElementOperation.h"

#include <cstdio>

#include "Private/Sync/SyncContext.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/User.h"

namespace Korvix
{
namespace Sync
{

NewElementOperation::NewElementOperation(Type type, AuthorityLevel level)
    : Operation(type, level)
    , m_elementType(ElementType::UnknownType)
    , m_elementGuid(kInvalidXGuid)
    , m_ownerID(User::kInvalidUserID)
{
}

NewElementOperation::NewElementOperation(Type type, ElementType elementType, const ref_ptr<XString>& name,
                                         long long guid, int ownerID, const XValue& value, AuthorityLevel level,
                                         const std::vector<long long>& hierarchy)
    : Operation(type, level, hierarchy)
    , m_elementType(elementType)
    , m_name(name)
    , m_elementGuid(guid)
    , m_ownerID(ownerID)
    , m_value(value)
{
}

NewElementOperation::NewElementOperation(const NewElementOperation& other)
    : Operation(other)
    , m_elementType(other.m_elementType)
    , m_name(other.m_name)
    , m_elementGuid(other.m_elementGuid)
    , m_ownerID(other.m_ownerID)
    , m_value(other.m_value)
{
}

long long NewElementOperation::GetTargetGuid() const
{
    return m_elementGuid;
}

void NewElementOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(static_cast<unsigned char>(m_elementType));
    msg->Write(m_name);
    msg->Write(m_elementGuid);
    msg->Write(m_ownerID);
    m_value.Serialize(msg);
    SerializeHierarchy(msg);
}

bool NewElementOperation::Deserialize(NetworkInMessage& msg)
{
    // The byte is cast unchecked, so m_elementType may hold a value outside the enumeration until
    // CheckFits refuses it. The reads follow the order of the writes in Serialize.
    m_elementType = static_cast<ElementType>(msg.ReadByte());
    m_name = msg.ReadString();
    m_elementGuid = msg.ReadInt64();
    m_ownerID = msg.ReadInt32();
    m_value.Deserialize(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

std::string NewElementOperation::GetOpDescription() const
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Name: %s, Value: %s", GetTypeName(), m_elementGuid,
             m_name ? m_name->GetString().c_str() : "", m_value.ToString().c_str());
    return buffer;
}

const char* NewElementOperation::CheckFits(const SyncContext& context) const
{
    if (m_elementGuid == kInvalidXGuid)
    {
        return "invalid GUID";
    }
    // For a type it does not know, GetElementValueType answers 0xFF, which the next test turns
    // into a refusal.
    const unsigned char valueType = GetElementValueType(m_elementType);
    if (valueType == 0xFF)
    {
        return "unknown element type";
    }
    // For example, under an object "a" a child named "b/c" would have the path a/b/c, the same as
    // a child "c" of "a/b".
    if (!m_name || m_name->GetString().find('/') != std::string::npos)
    {
        // GUIDs hash the path, so a name holding '/' would alias another element's path.
        return "invalid element name";
    }
    // The types must match exactly; no conversion is made, so an Int value does not fit a Float
    // element.
    if (m_value.GetType() != valueType)
    {
        return "value does not fit the element type";
    }
    if (GetParentGUID() == m_elementGuid)
    {
        // Every walk up the tree from such an element would never end.
        return "element cannot be its own parent";
    }
    const ref_ptr<Element> parent = context.GetElement(GetParentGUID());
    // Only a parent that exists and is not an object is refused here; one that is not in the tree
    // passes this test.
    if (parent && parent->GetElementType() != ElementType::ObjectType)
    {
        return "parent is not an object element";
    }
    if (context.IsTooDeepUnder(GetParentGUID()))
    {
        return "element would be too deep below the root";
    }
    return nullptr;
}

bool NewElementOperation::MakeElement(const ref_ptr<SyncContext>& context)
{
    m_createdElement =
        context->CreateElement(m_elementType, m_name, m_elementGuid, GetParentGUID(), m_ownerID, m_value);
    // A failed creation leaves m_createdElement null, replacing whatever an earlier call stored.
    return m_createdElement != nullptr;
}

} // namespace Sync
} // namespace Korvix
