/*
 * Overwrites the value of one element, found by its GUID in the sync context. Apply checks that
 * the element exists and that the value has the element's type before setting it; Notify looks the
 * element up again and tells the listeners of its parent object, choosing the call by the type of
 * the value. Serialize and Deserialize carry the GUID, the value and the hierarchy in that order,
 * so the two must change together.
 */
#include "Private/Sync/ModifyOperation.h"

#include <cstdio>

#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/ObjectElementListener.h"

namespace Korvix
{
namespace Sync
{

ModifyOperation::ModifyOperation(AuthorityLevel level)
    : Operation(Operation::Modify, level)
    , m_guid(kInvalidXGuid)
{
}

ModifyOperation::ModifyOperation(long long guid, XValue value, AuthorityLevel level,
                                 const ref_ptr<SyncContext>& context)
    : Operation(Operation::Modify, level, GetParentHierarchy(*context, guid))
    , m_guid(guid)
    , m_value(value)
{
}

ModifyOperation::ModifyOperation(long long guid, XValue value, AuthorityLevel level,
                                 const std::vector<long long>& hierarchy)
    : Operation(Operation::Modify, level, hierarchy)
    , m_guid(guid)
    , m_value(value)
{
}

ModifyOperation::ModifyOperation(const ref_ptr<CreateOperation const>& create)
    : Operation(Operation::Modify, create->GetAuthorityLevel(), create->GetHierarchy())
    , m_guid(create->GetTargetGuid())
    , m_value(create->GetValue())
{
}

ModifyOperation::ModifyOperation(const ModifyOperation& other)
    : Operation(other)
    , m_guid(other.m_guid)
    , m_value(other.m_value)
{
}

long long ModifyOperation::GetTargetGuid() const
{
    return m_guid;
}

bool ModifyOperation::Apply(const ref_ptr<SyncContext>& context)
{
    const ref_ptr<Element> element = context->GetElement(m_guid);
    if (!element)
    {
        return Refuse("element does not exist");
    }
    // Arrays hold no single value: no participant makes a Modify of one.
    const unsigned char valueType = GetElementValueType(element->GetElementType());
    // Both tests are needed: an empty m_value would match the empty value type of an array, so the
    // comparison of types alone would let it through to SetXValue.
    if (valueType == XValue::Empty || m_value.GetType() != valueType)
    {
        return Refuse("value does not fit the element");
    }
    element->SetXValue(m_value);
    return true;
}

void ModifyOperation::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_guid);
    m_value.Serialize(msg);
    SerializeHierarchy(msg);
}

bool ModifyOperation::Deserialize(NetworkInMessage& msg)
{
    // The fields are read without a check after each one; a single HasFailed afterwards covers
    // them, and the hierarchy is read only if they arrived whole. When this returns false, the
    // members may already be overwritten.
    m_guid = msg.ReadInt64();
    m_value.Deserialize(msg);
    return !msg.HasFailed() && DeserializeHierarchy(msg);
}

void ModifyOperation::Notify(const ref_ptr<SyncContext>& context) const
{
    const ref_ptr<Element> element = context->GetElement(m_guid);
    if (!element)
    {
        // With the element gone there is no parent to ask for listeners, so the change goes
        // unreported.
        return;
    }
    // The parent of an element in the tree is itself the one filed under its GUID: no
    // second lookup.
    const ref_ptr<Element> parentElement = element->GetParent();
    ObjectElementImpl* const parent =
        parentElement ? reflection_cast<ObjectElementImpl>(parentElement) : nullptr;
    // An element without a parent, or whose parent is not an ObjectElementImpl, has no listener
    // list to call.
    if (parent == nullptr)
    {
        return;
    }

    // The local reference keeps the listener list alive during the calls, even if a listener
    // causes the parent to be released.
    const ref_ptr<ListenerList<ObjectElementListener>> listeners = parent->GetListeners();
    // Listeners get the value carried by this operation; it is not read back from the element. An
    // object element's value is its object type, a string, so a change of object type arrives as
    // OnStringElementChanged.
    switch (m_value.GetType())
    {
    case XValue::Bool:
        listeners->NotifyListeners(&ObjectElementListener::OnBoolElementChanged, m_guid, *m_value.Get<bool>());
        break;
    case XValue::Int:
        listeners->NotifyListeners(&ObjectElementListener::OnIntElementChanged, m_guid, *m_value.Get<int>());
        break;
    case XValue::Int64:
        listeners->NotifyListeners(&ObjectElementListener::OnLongElementChanged, m_guid,
                                   *m_value.Get<long long>());
        break;
    case XValue::Float:
        listeners->NotifyListeners(&ObjectElementListener::OnFloatElementChanged, m_guid, *m_value.Get<float>());
        break;
    case XValue::Double:
        listeners->NotifyListeners(&ObjectElementListener::OnDoubleElementChanged, m_guid,
                                   *m_value.Get<double>());
        break;
    case XValue::String:
        listeners->NotifyListeners(&ObjectElementListener::OnStringElementChanged, m_guid,
                                   ref_ptr<XString>(new XString(*m_value.Get<std::string>())));
        break;
    default:
        // Unsigned and empty values have no listener call.
        break;
    }
}

std::string ModifyOperation::GetOpDescription() const
{
    char buffer[512];
    // A long value is cut off: snprintf writes at most 511 characters and the terminating zero.
    snprintf(buffer, sizeof(buffer), "%s, ID: %lli, Value: %s", GetTypeName(), m_guid, m_value.ToString().c_str());
    return buffer;
}

} // namespace Sync
} // namespace Korvix
