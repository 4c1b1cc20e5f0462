#pragma once

// The three array elements (int, float, string), built alike from one template; the
// traits say what differs. Each is an element for the application and a
// Sync::ArrayElement for the sync engine.

#include <vector>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ElementImpl.h"
#include "Public/FloatArrayElement.h"
#include "Public/IntArrayElement.h"
#include "Public/ListenerList.h"
#include "Public/StringArrayElement.h"

namespace Korvix
{
namespace Sync
{

struct IntArrayTraits
{
    typedef IntArrayElement InterfaceType;
    typedef IntArrayListener ListenerType;
    typedef int ValueType;
    typedef int ArgumentType;
    typedef int XValueContent;
    static constexpr ElementType kElementType = ElementType::Int32ArrayType;
    static constexpr unsigned char kXValueType = XValue::Int;
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid IntArrayElement %s";
    static int OutOfRange() { return -1; }
};

struct FloatArrayTraits
{
    typedef FloatArrayElement InterfaceType;
    typedef FloatArrayListener ListenerType;
    typedef float ValueType;
    typedef float ArgumentType;
    typedef float XValueContent;
    static constexpr ElementType kElementType = ElementType::FloatArrayType;
    static constexpr unsigned char kXValueType = XValue::Float;
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid FloatArrayElement %s";
    static float OutOfRange() { return -1.0f; }
};

struct StringArrayTraits
{
    typedef StringArrayElement InterfaceType;
    typedef StringArrayListener ListenerType;
    typedef ref_ptr<XString> ValueType;
    typedef const ref_ptr<XString>& ArgumentType;
    typedef std::string XValueContent;
    static constexpr ElementType kElementType = ElementType::StringArrayType;
    static constexpr unsigned char kXValueType = XValue::String;
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid StringArrayElement %s";
    static ref_ptr<XString> OutOfRange() { return ref_ptr<XString>(); }
};

template <typename Traits>
class ArrayElementImplT : public ElementImplT<typename Traits::InterfaceType>, public ArrayElement
{
    typedef ElementImplT<typename Traits::InterfaceType> Base;

public:
    typedef typename Traits::ValueType ValueType;
    typedef typename Traits::ArgumentType ArgumentType;
    typedef typename Traits::ListenerType ListenerType;

    ~ArrayElementImplT() override;

    // Element
    ElementType GetElementType() const override { return Traits::kElementType; }
    // An array has no single value: always empty.
    XValue GetXValue() const override { return XValue(); }
    // Changes nothing; asserts that the element is in the tree.
    void SetXValue(const XValue& value) override;

    // The application's interface. Local changes are stored and recorded as one
    // operation each; no listener of this element hears them.
    int GetCount() const override { return static_cast<int>(m_values.size()); }
    ValueType GetValue(int index) const override;
    void SetValue(int index, ArgumentType newValue) override;
    void InsertValue(int index, ArgumentType value) override;
    void RemoveValue(int index) override;
    void AddListener(ListenerType* listener) override;
    void RemoveListener(ListenerType* listener) override;

    // ArrayElement
    XValue GetXValue(int index) const override;
    bool SetXValue(int index, const XValue& value) override;
    bool InsertXValue(int index, const XValue& value) override;
    bool RemoveXValue(int index) override;
    void NotifyUpdated(int index, const XValue& value) override;
    void NotifyInserted(int index, const XValue& value) override;
    void NotifyRemoved(int index, const XValue& value) override;

protected:
    // The XValue is not used: an array starts empty and its entries arrive as inserts.
    ArrayElementImplT(SyncContext* context, const ref_ptr<XString>& name, long long guid, const XValue& value);

private:
    // Refuses a local change on an element that left the tree; true when it may go on.
    bool CheckValidForChange() const;
    // The entry held by a value of the array's type; false for any other value.
    static bool TakeValue(const XValue& value, ValueType& out);
    template <typename Method>
    void Notify(Method method, int index, const XValue& value);

    std::vector<ValueType> m_values;
    ref_ptr<ListenerList<ListenerType>> m_listeners;
};

class IntArrayElementImpl : public ArrayElementImplT<IntArrayTraits>
{
public:
    KVX_REFLECTION_DECLARE(IntArrayElementImpl)
    IntArrayElementImpl(SyncContext* context, const ref_ptr<XString>& name, long long guid, const XValue& value)
        : ArrayElementImplT<IntArrayTraits>(context, name, guid, value)
    {
    }
};

class FloatArrayElementImpl : public ArrayElementImplT<FloatArrayTraits>
{
public:
    KVX_REFLECTION_DECLARE(FloatArrayElementImpl)
    FloatArrayElementImpl(SyncContext* context, const ref_ptr<XString>& name, long long guid, const XValue& value)
        : ArrayElementImplT<FloatArrayTraits>(context, name, guid, value)
    {
    }
};

class StringArrayElementImpl : public ArrayElementImplT<StringArrayTraits>
{
public:
    KVX_REFLECTION_DECLARE(StringArrayElementImpl)
    StringArrayElementImpl(SyncContext* context, const ref_ptr<XString>& name, long long guid, const XValue& value)
        : ArrayElementImplT<StringArrayTraits>(context, name, guid, value)
    {
    }
};

extern template class ArrayElementImplT<IntArrayTraits>;
extern template class ArrayElementImplT<FloatArrayTraits>;
extern template class ArrayElementImplT<StringArrayTraits>;

} // namespace Sync
} // namespace Korvix
