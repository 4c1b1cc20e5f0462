/*
 * Keeps a local list of integers in step with an array element of the shared tree. Local edits go
 * to m_values first and then, when bound, to the element; changes reported by the element come
 * back through the OnValue callbacks, which update m_values and then tell m_listeners. An array
 * starts unbound and gets its element from either BindLocal, which publishes its values, or
 * BindRemote, which discards them.
 */
#include "Public/SyncArray.h"

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/ObjectElement.h"

namespace Korvix
{

SyncArray::SyncArray()
    : m_listeners(ListenerList<IntArrayListener>::Create())
{
}

SyncArray::~SyncArray()
{
    // Destroying a bound array also removes its element from the tree. Call Unbind first to leave
    // the element there.
    if (m_element && m_element->IsValid())
    {
        ref_ptr<ObjectElement> parent = ObjectElement::Cast(m_element->GetParent());
        if (parent)
        {
            parent->RemoveElement(ref_ptr<Element>(m_element));
        }
    }
    // The registration with the element ends with the IntArrayListener base.
}

long long SyncArray::GetGUID() const
{
    return m_element ? m_element->GetGUID() : kInvalidXGuid;
}

ref_ptr<Element> SyncArray::GetElement() const
{
    return ref_ptr<Element>(m_element);
}

bool SyncArray::BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name, const ref_ptr<User>&)
{
    if (m_element)
    {
        KVX_LOG_ERROR("Sync array %s is already bound", name.c_str());
        return false;
    }
    if (parent)
    {
        m_element = parent->CreateIntArrayElement(new XString(name));
    }
    if (!m_element)
    {
        KVX_LOG_ERROR("Failed to create sync element for array %s", name.c_str());
        return false;
    }

    m_element->AddListener(this);
    for (int i = 0; i < GetCount(); ++i)
    {
        // Ascending order makes each index equal the number of entries already written: values 7
        // and 9 go in as (0, 7), then (1, 9).
        m_element->InsertValue(i, m_values[i]);
    }
    return true;
}

void SyncArray::BindRemote(const ref_ptr<Element>& element)
{
    const char* elementName = element ? element->GetName()->GetString().c_str() : "(null)";
    if (m_element)
    {
        KVX_LOG_ERROR("Sync array %s is already bound", elementName);
        return;
    }
    ref_ptr<IntArrayElement> arrayElement = IntArrayElement::Cast(element);
    if (!arrayElement)
    {
        KVX_LOG_ERROR("Failed to use remotely created sync element for array %s", elementName);
        return;
    }
    m_element = arrayElement;
    m_element->AddListener(this);
    // A peer sends an array's entries as insertions after its creation, so old local values would
    // be mixed with them. Listeners are not told of this clearing.
    m_values.clear();
}

void SyncArray::Unbind()
{
    if (!m_element)
    {
        return;
    }
    m_element->RemoveListener(this);
    m_element = nullptr;
}

void SyncArray::SetValue(const XValue&)
{
}

int SyncArray::Get(int index) const
{
    KVX_ASSERT(index >= 0 && index < GetCount());
    return m_values[index];
}

void SyncArray::Insert(int index, int value)
{
    // An index equal to the count appends; Remove needs an existing entry.
    KVX_ASSERT(index >= 0 && index <= GetCount());
    m_values.insert(m_values.begin() + index, value);
    if (m_element)
    {
        m_element->InsertValue(index, value);
    }
}

void SyncArray::Remove(int index)
{
    KVX_ASSERT(index >= 0 && index < GetCount());
    m_values.erase(m_values.begin() + index);
    if (m_element)
    {
        m_element->RemoveValue(index);
    }
}

void SyncArray::AddListener(IntArrayListener* listener)
{
    m_listeners->AddListener(listener);
}

void SyncArray::OnValueChanged(int index, int newValue)
{
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_WARNING("Sync array dropped a change at index %i of %i entries", index, GetCount());
        return;
    }
    // Stored before the listeners run, so that a listener calling Get sees the new value.
    m_values[index] = newValue;
    m_listeners->NotifyListeners(&IntArrayListener::OnValueChanged, index, newValue);
}

void SyncArray::OnValueInserted(int index, int value)
{
    if (index < 0 || index > GetCount())
    {
        KVX_LOG_WARNING("Sync array dropped an insertion at index %i of %i entries", index, GetCount());
        return;
    }
    m_values.insert(m_values.begin() + index, value);
    m_listeners->NotifyListeners(&IntArrayListener::OnValueInserted, index, value);
}

void SyncArray::OnValueRemoved(int index, int value)
{
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_WARNING("Sync array dropped a removal at index %i of %i entries", index, GetCount());
        return;
    }
    // After this, the index names the following entry: removing index 1 from 4, 5, 6 leaves Get(1)
    // at 6, so listeners must take the removed number from their value argument.
    m_values.erase(m_values.begin() + index);
    m_listeners->NotifyListeners(&IntArrayListener::OnValueRemoved, index, value);
}

} // namespace Korvix
