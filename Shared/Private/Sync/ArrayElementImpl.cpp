/*
 * Keeps an array of ints, floats or strings in m_values and changes it along two paths. SetValue,
 * InsertValue and RemoveValue check the element and the index, change m_values and then pass a
 * matching operation to the sync context. SetXValue, InsertXValue and RemoveXValue, which take an
 * index, change m_values alone and report whether they did. Neither path calls the listeners
 * itself; that is left to the Notify methods. The traits class supplies what differs between the
 * three entry types.
 */
#include "Private/Sync/ArrayElementImpl.h"

#include <type_traits>

#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Sync
{

KVX_REFLECTION_DEFINE(ArrayElement);
// Each concrete class names both Element and ArrayElement as bases, which is what lets
// reflection_cast reach the ArrayElement view from an Element.
KVX_REFLECTION_DEFINE(IntArrayElementImpl, Element, ArrayElement);
KVX_REFLECTION_DEFINE(FloatArrayElementImpl, Element, ArrayElement);
KVX_REFLECTION_DEFINE(StringArrayElementImpl, Element, ArrayElement);

namespace
{

// Meant for if constexpr: the branch not taken is not instantiated, so string code such as
// assigning a new XString need not compile for int or float entries.
template <typename Traits>
constexpr bool IsStringArray()
{
    return std::is_same<typename Traits::ValueType, ref_ptr<XString>>::value;
}

} // namespace

template <typename Traits>
ArrayElementImplT<Traits>::ArrayElementImplT(SyncContext* context, const ref_ptr<XString>& name, long long guid,
                                             const XValue& value)
    : Base(context, name, guid)
    , m_listeners(ListenerList<ListenerType>::Create())
{
}

template <typename Traits>
ArrayElementImplT<Traits>::~ArrayElementImplT()
{
    // Listeners still registered are let go with the element.
    m_listeners->RemoveAllListeners();
}

template <typename Traits>
void ArrayElementImplT<Traits>::SetXValue(const XValue& value)
{
    if (!this->IsValid())
    {
        DoAssert("IsValid()", __FILE__, __LINE__);
    }
}

template <typename Traits>
typename ArrayElementImplT<Traits>::ValueType ArrayElementImplT<Traits>::GetValue(int index) const
{
    // The test is made on the signed index, before the cast to size_t, which would turn -1 into a
    // huge position.
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_ERROR("GetValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return Traits::OutOfRange();
    }
    return m_values[static_cast<size_t>(index)];
}

// Guards the local edits only; the XValue methods do not call it.
template <typename Traits>
bool ArrayElementImplT<Traits>::CheckValidForChange() const
{
    if (!this->IsValid())
    {
        KVX_LOG_ERROR(Traits::kInvalidMessage, this->GetName()->GetString().c_str());
        return false;
    }
    return true;
}

template <typename Traits>
void ArrayElementImplT<Traits>::SetValue(int index, ArgumentType newValue)
{
    if (!CheckValidForChange())
    {
        return;
    }
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_ERROR("SetValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return;
    }
    if constexpr (IsStringArray<Traits>())
    {
        // The operation carries the text; a missing string has none.
        if (!newValue)
        {
            KVX_LOG_ERROR("Null newValue passed to StringArrayElement::SetValue");
            return;
        }
    }

    // All checks come before this line, so a refused call neither changes the array nor records an
    // operation. The old value is not compared: setting an equal value still records an update.
    m_values[static_cast<size_t>(index)] = newValue;

    ref_ptr<SyncContext> context(this->GetContext());
    ref_ptr<Operation> operation(
        new UpdateOperation(this->GetGUID(), index, XValue(newValue), context->GetAuthorityLevel(), context));
    context->AddAppliedOperation(operation);
}

template <typename Traits>
void ArrayElementImplT<Traits>::InsertValue(int index, ArgumentType value)
{
    if (!CheckValidForChange())
    {
        return;
    }
    // An index equal to the count is allowed and appends. With [5, 6, 7], index 3 is accepted and
    // index 4 refused.
    if (index < 0 || index > GetCount())
    {
        KVX_LOG_ERROR("InsertValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return;
    }
    if constexpr (IsStringArray<Traits>())
    {
        if (!value)
        {
            KVX_LOG_ERROR("Null value passed to StringArrayElement::InsertValue");
            return;
        }
    }

    // Later entries move up by one: inserting 9 at index 1 of [5, 6, 7] gives [5, 9, 6, 7].
    m_values.insert(m_values.begin() + index, value);

    ref_ptr<SyncContext> context(this->GetContext());
    ref_ptr<Operation> operation(
        new InsertOperation(this->GetGUID(), index, XValue(value), context->GetAuthorityLevel(), context));
    context->AddAppliedOperation(operation);
}

template <typename Traits>
void ArrayElementImplT<Traits>::RemoveValue(int index)
{
    if (!CheckValidForChange())
    {
        return;
    }
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_ERROR("RemoveValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return;
    }

    // Later entries move down by one: removing index 1 of [5, 6, 7] leaves [5, 7]. The operation
    // below is given the index but not the removed value.
    m_values.erase(m_values.begin() + index);

    ref_ptr<SyncContext> context(this->GetContext());
    ref_ptr<Operation> operation(new RemoveOperation(this->GetGUID(), index, context->GetAuthorityLevel(), context));
    context->AddAppliedOperation(operation);
}

template <typename Traits>
void ArrayElementImplT<Traits>::AddListener(ListenerType* listener)
{
    if (!this->IsValid())
    {
        // Only a warning: the listener is registered all the same.
        KVX_LOG_WARNING("Attempting to add a listener to invalid element %s", this->GetName()->GetString().c_str());
    }
    m_listeners->AddListener(listener);
}

template <typename Traits>
void ArrayElementImplT<Traits>::RemoveListener(ListenerType* listener)
{
    m_listeners->RemoveListener(listener);
}

template <typename Traits>
XValue ArrayElementImplT<Traits>::GetXValue(int index) const
{
    // GetValue does the range check and logs the error, so a bad index arrives here as the traits'
    // out-of-range value.
    const ValueType entry = GetValue(index);
    if constexpr (IsStringArray<Traits>())
    {
        // Out of range there is no text to give.
        return entry ? XValue(entry) : XValue();
    }
    else
    {
        return XValue(entry);
    }
}

// Unpacks a value only if it holds exactly the array's content type. On false, `out` is left
// untouched, so callers must not use it.
template <typename Traits>
bool ArrayElementImplT<Traits>::TakeValue(const XValue& value, ValueType& out)
{
    const typename Traits::XValueContent* content = value.Get<typename Traits::XValueContent>();
    if (content == nullptr)
    {
        return false;
    }
    if constexpr (IsStringArray<Traits>())
    {
        // A new string object is made from the text, so the entry is independent of the XValue.
        out = new XString(*content);
    }
    else
    {
        out = *content;
    }
    return true;
}

template <typename Traits>
bool ArrayElementImplT<Traits>::SetXValue(int index, const XValue& value)
{
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_ERROR("SetXValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return false;
    }
    ValueType entry = ValueType();
    // The value is unpacked before m_values is touched, so a mismatch leaves the array as it was.
    // The default entry made above is never stored.
    if (!TakeValue(value, entry))
    {
        return false;
    }
    m_values[static_cast<size_t>(index)] = entry;
    return true;
}

template <typename Traits>
bool ArrayElementImplT<Traits>::InsertXValue(int index, const XValue& value)
{
    // As in InsertValue, an index equal to the count appends.
    if (index < 0 || index > GetCount())
    {
        KVX_LOG_ERROR("InsertXValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return false;
    }
    ValueType entry = ValueType();
    if (!TakeValue(value, entry))
    {
        return false;
    }
    m_values.insert(m_values.begin() + index, entry);
    return true;
}

template <typename Traits>
bool ArrayElementImplT<Traits>::RemoveXValue(int index)
{
    if (index < 0 || index >= GetCount())
    {
        KVX_LOG_ERROR("RemoveXValue passed invalid index in element %s", this->GetName()->GetString().c_str());
        return false;
    }
    m_values.erase(m_values.begin() + index);
    return true;
}

// Passes on the index and value it is given without looking at m_values, so a removed entry can
// still be reported after it has gone. The index is not checked here.
template <typename Traits>
template <typename Method>
void ArrayElementImplT<Traits>::Notify(Method method, int index, const XValue& value)
{
    // One entry object for all listeners (for strings, one new XString).
    ValueType entry = ValueType();
    if (!TakeValue(value, entry))
    {
        return;
    }
    // A listener may release the last reference to this element.
    const ref_ptr<ArrayElementImplT<Traits>> self(this);
    m_listeners->NotifyListeners(method, index, entry);
}

template <typename Traits>
void ArrayElementImplT<Traits>::NotifyUpdated(int index, const XValue& value)
{
    Notify(&ListenerType::OnValueChanged, index, value);
}

template <typename Traits>
void ArrayElementImplT<Traits>::NotifyInserted(int index, const XValue& value)
{
    Notify(&ListenerType::OnValueInserted, index, value);
}

template <typename Traits>
void ArrayElementImplT<Traits>::NotifyRemoved(int index, const XValue& value)
{
    Notify(&ListenerType::OnValueRemoved, index, value);
}

// The member bodies are defined in this .cpp, so other sources can link only against the
// instantiations listed here; a new entry type needs its own line.
template class ArrayElementImplT<IntArrayTraits>;
template class ArrayElementImplT<FloatArrayTraits>;
template class ArrayElementImplT<StringArrayTraits>;

} // namespace Sync
} // namespace Korvix
