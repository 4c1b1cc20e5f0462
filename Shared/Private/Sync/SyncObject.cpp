#include "Public/SyncObject.h"

#include "Public/Log.h"

namespace Korvix
{

KVX_REFLECTION_DEFINE(Syncable, Reflection::KvxObject);
KVX_REFLECTION_DEFINE(SyncObject, Syncable);

SyncObject::SyncObject(const std::string& objectType)
    : m_objectType(new XString(objectType))
{
}

SyncObject::~SyncObject()
{
    // The members are gone by now (they are fields of the derived class); only the
    // object's own element is left to remove. The listener registration ends with the
    // ObjectElementListener base.
    if (m_element && m_element->IsValid())
    {
        ref_ptr<ObjectElement> parent = ObjectElement::Cast(m_element->GetParent());
        if (parent)
        {
            parent->RemoveElement(ref_ptr<Element>(m_element));
        }
    }
}

void SyncObject::AddMember(Syncable* member, const std::string& name)
{
    m_membersByName[name] = member;
}

void SyncObject::AddMember(Syncable* member, const std::string& name, Callback<long long> onChanged)
{
    m_membersByName[name] = member;
    if (onChanged.IsBound())
    {
        m_changeCallbacks[member] = onChanged;
    }
}

long long SyncObject::GetGUID() const
{
    return m_element ? m_element->GetGUID() : kInvalidXGuid;
}

ref_ptr<Element> SyncObject::GetElement() const
{
    return ref_ptr<Element>(m_element);
}

bool SyncObject::BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name, const ref_ptr<User>& owner)
{
    if (m_element)
    {
        KVX_LOG_ERROR("Sync object %s is already bound", name.c_str());
        return false;
    }

    if (parent)
    {
        m_element = parent->CreateObjectElement(new XString(name), m_objectType, owner.get());
    }
    if (!m_element)
    {
        KVX_LOG_ERROR("Failed to create sync element for object %s", name.c_str());
        return false;
    }

    m_element->AddListener(this);

    // Name order: the children appear, and their creations are recorded, in this order.
    for (const auto& entry : m_membersByName)
    {
        Syncable* member = entry.second;
        if (member->BindLocal(m_element, entry.first, owner))
        {
            m_membersByGuid[member->GetGUID()] = member;
        }
    }
    return true;
}

void SyncObject::BindRemote(const ref_ptr<Element>& element)
{
    const char* elementName = element ? element->GetName()->GetString().c_str() : "(null)";
    if (m_element)
    {
        KVX_LOG_ERROR("Sync object %s is already bound", elementName);
        return;
    }

    ref_ptr<ObjectElement> objectElement = ObjectElement::Cast(element);
    // An object of another type under a member's name can only come from a peer that does
    // not follow the protocol; it is not bound, like an element that is no object at all.
    if (!objectElement || !objectElement->GetObjectType()->IsEqual(m_objectType))
    {
        KVX_LOG_ERROR("Failed to use remotely created sync element for object %s", elementName);
        return;
    }

    m_element = objectElement;
    m_element->AddListener(this);

    const int count = m_element->GetElementCount();
    for (int i = 0; i < count; ++i)
    {
        BindMemberRemote(m_element->GetElementAt(i));
    }
}

void SyncObject::BindMemberRemote(const ref_ptr<Element>& element)
{
    if (!element)
    {
        return;
    }
    auto found = m_membersByName.find(element->GetName()->GetString());
    if (found == m_membersByName.end())
    {
        return;
    }
    Syncable* member = found->second;
    // The first binding stays.
    if (member->GetGUID() != kInvalidXGuid)
    {
        return;
    }
    member->BindRemote(element);
    if (member->GetGUID() != kInvalidXGuid)
    {
        m_membersByGuid[member->GetGUID()] = member;
    }
}

void SyncObject::Unbind()
{
    if (!m_element)
    {
        return;
    }
    for (const auto& entry : m_membersByGuid)
    {
        entry.second->Unbind();
    }
    m_membersByGuid.clear();

    m_element->RemoveListener(this);
    m_element = nullptr;
}

void SyncObject::SetValue(const XValue&)
{
}

void SyncObject::OnMemberValueChanged(long long guid, const XValue& value)
{
    auto found = m_membersByGuid.find(guid);
    if (found == m_membersByGuid.end())
    {
        return;
    }
    Syncable* member = found->second;
    member->SetValue(value);

    auto callback = m_changeCallbacks.find(member);
    if (callback != m_changeCallbacks.end() && callback->second.IsBound())
    {
        // A copy: the callback may change the registrations.
        const Callback<long long> onChanged = callback->second;
        onChanged.Call(guid);
    }
}

void SyncObject::OnBoolElementChanged(long long guid, bool newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnIntElementChanged(long long guid, int newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnLongElementChanged(long long guid, long long newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnFloatElementChanged(long long guid, float newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnDoubleElementChanged(long long guid, double newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnStringElementChanged(long long guid, const ref_ptr<XString>& newValue)
{
    OnMemberValueChanged(guid, XValue(newValue));
}

void SyncObject::OnElementAdded(const ref_ptr<Element>& element)
{
    BindMemberRemote(element);
}

void SyncObject::OnElementDeleted(const ref_ptr<Element>& element)
{
    if (!element)
    {
        return;
    }
    auto found = m_membersByGuid.find(element->GetGUID());
    // Only the member bound to this very element: a replacement has the same GUID.
    if (found == m_membersByGuid.end() || found->second->GetElement() != element)
    {
        return;
    }
    Syncable* member = found->second;
    m_membersByGuid.erase(found);
    member->Unbind();
}

} // namespace Korvix
