#include "Private/Sync/CreateOperation.h"

#include <cstdio>

#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/ObjectElementListener.h"
#include "Public/User.h"

namespace Korvix
{
namespace Sync
{

NewElementFields::NewElementFields()
    : m_elementType(ElementType::UnknownType)
    , m_elementGuid(kInvalidXGuid)
    , m_ownerID(User::kInvalidUserID)
{
}

NewElementFields::NewElementFields(ElementType elementType, const ref_ptr<XString>& name, long long guid,
                                   int ownerID, const XValue& value)
    : m_elementType(elementType)
    , m_name(name)
    , m_elementGuid(guid)
    , m_ownerID(ownerID)
    , m_value(value)
{
}

void NewElementFields::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(static_cast<unsigned char>(m_elementType));
    msg->Write(m_name);
    msg->Write(m_elementGuid);
    msg->Write(m_ownerID);
    m_value.Serialize(msg);
}

void NewElementFields::Deserialize(NetworkInMessage& msg)
{
    m_elementType = static_cast<ElementType>(msg.ReadByte());
    m_name = msg.ReadString();
    m_elementGuid = msg.ReadInt64();
    m_ownerID = msg.ReadInt32();
    m_value.Deserialize(msg);
}

std::string NewElementFields::Describe(const char* typeName) const
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Name: %s, Value: %s", typeName, m_elementGuid,
             m_name ? m_name->GetString().c_str() : "", m_value.ToString().c_str());
    return buffer;
}

const char* NewElementFields::CheckFits(const SyncContext& context, long long parentGuid) const
{
    if (m_elementGuid == kInvalidXGuid)
    {
        return "invalid GUID";
    }
    const unsigned char valueType = GetElementValueType(m_elementType);
    if (valueType == 0xFF)
    {
        return "unknown element type";
    }
    if (!m_name || m_name->GetString().find('/') != std::string::npos)
    {
        // GUIDs hash the path, so a name holding '/' would alias another element's path.
        return "invalid element name";
    }
    if (m_value.GetType() != valueType)
    {
        return "value does not fit the element type";
    }
    const ref_ptr<Element> parent = context.GetElement(parentGuid);
    if (parent && parent->GetElementType() != ElementType::ObjectType)
    {
        return "parent is not an object element";
    }
    return nullptr;
}

CreateOperation::CreateOperation(AuthorityLevel level)
    : Operation(Operation::Create, level)
{
}

CreateOperation::CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid,
                                 long long parentGuid, int ownerID, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : Operation(Operation::Create, level, context->GetHierarchy(parentGuid))
    , m_fields(elementType, name, guid, ownerID, value)
{
    KVX_ASSERT(name);
}

CreateOperation::CreateOperation(ElementType elementType, const ref_ptr<XString>& name, long long guid, int ownerID,
                                 XValue value, AuthorityLevel level, const std::vector<long long>& hierarchy)
    : Operation(Operation::Create, level, hierarchy)
    , m_fields(elementType, name, guid, ownerID, value)
{
    KVX_ASSERT(name);
}

CreateOperation::CreateOperation(const CreateOperation& other)
    : Operation(other)
    , m_fields(other.m_fields)
{
}

long long CreateOperation::GetTargetGuid() const
{
    return m_fields.m_elementGuid;
}

bool CreateOperation::Apply(const ref_ptr<SyncContext>& context)
{
    if (const char* reason = m_fields.CheckFits(*context, GetParentGUID()))
    {
        return Refuse(reason);
    }
    if (context->ElementExists(m_fields.m_elementGuid))
    {
        return Refuse("element already exists");
    }
    m_createdElement = context->CreateElement(m_fields.m_elementType, m_fields.m_name, m_fields.m_elementGuid,
                                              GetParentGUID(), m_fields.m_ownerID, m_fields.m_value);
    if (!m_createdElement)
    {
        return Refuse("element could not be made");
    }
    return true;
}

void CreateOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    m_fields.Serialize(msg);
    SerializeHierarchy(msg);
}

bool CreateOperation::Deserialize(NetworkInMessage& msg)
{
    m_fields.Deserialize(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void CreateOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    KVX_ASSERT(m_createdElement);
    const ref_ptr<ObjectElementImpl> parent = FindObjectImpl(*context, GetParentGUID());
    if (parent)
    {
        parent->GetListeners()->NotifyListeners(&ObjectElementListener::OnElementAdded, m_createdElement);
    }
}

std::string CreateOperation::GetOpDescription() const
{
    return m_fields.Describe(GetTypeName());
}

} // namespace Sync
} // namespace Korvix
