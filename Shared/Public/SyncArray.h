#pragma once

// A typed-object member holding a list of 32-bit integers over an int array element.
// The owner's Insert and Remove change the local copy and, when bound, the element (one
// recorded change each); changes that peers make arrive from the element, update the
// copy and are passed on to the member's own listeners. The owner's changes reach none
// of those listeners.

#include <string>
#include <vector>

#include "Public/IntArrayElement.h"
#include "Public/IntArrayListener.h"
#include "Public/ListenerList.h"
#include "Public/Syncable.h"

namespace Korvix
{

class SyncArray : public Syncable, public IntArrayListener
{
public:
    // One entry read through operator[].
    class EntryProxy
    {
    public:
        EntryProxy(const SyncArray& array, int index) : m_array(array), m_index(index) {}
        operator int() const { return m_array.Get(m_index); }

    private:
        const SyncArray& m_array;
        int m_index;
    };

    SyncArray();
    ~SyncArray() override;

    // Syncable
    long long GetGUID() const override;
    ElementType GetType() const override { return ElementType::Int32ArrayType; }
    ref_ptr<Element> GetElement() const override;
    // Creates an empty array element and inserts the local copy into it in order.
    bool BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name,
                   const ref_ptr<User>& owner) override;
    // Empties the copy: the element's entries arrive as insert notifications when the
    // array was created in the same batch of remote changes.
    void BindRemote(const ref_ptr<Element>& element) override;
    void Unbind() override;
    // An array has no single value: ignored.
    void SetValue(const XValue& value) override;

    int GetCount() const { return static_cast<int>(m_values.size()); }
    // 0 <= index < GetCount().
    int Get(int index) const;
    EntryProxy operator[](int index) const { return EntryProxy(*this, index); }
    // 0 <= index <= GetCount().
    void Insert(int index, int value);
    // 0 <= index < GetCount().
    void Remove(int index);

    void AddListener(IntArrayListener* listener);

    // IntArrayListener: changes that peers made to the element. An index outside the
    // copy (possible only when the copy missed earlier changes) is dropped with a warning.
    void OnValueChanged(int index, int newValue) override;
    void OnValueInserted(int index, int value) override;
    void OnValueRemoved(int index, int value) override;

private:
    ref_ptr<IntArrayElement> m_element;
    std::vector<int> m_values;
    ref_ptr<ListenerList<IntArrayListener>> m_listeners;
};

} // namespace Korvix
