#pragma once

// Typed-object members holding one value: SyncPrimitiveBase<bool, BoolElement>,
// SyncPrimitiveBase<long long, LongElement> and SyncPrimitiveBase<ref_ptr<XString>,
// StringElement>. Each keeps a local copy that its owner reads without touching the tree;
// Set writes through the bound element (a recorded change for the peers), and the owning
// SyncObject hands it the values that peers set.

#include <string>

#include "Public/BoolElement.h"
#include "Public/Log.h"
#include "Public/LongElement.h"
#include "Public/ObjectElement.h"
#include "Public/StringElement.h"
#include "Public/Syncable.h"
#include "Public/User.h"

namespace Korvix
{

namespace SyncPrimitiveDetail
{

// What differs between the three value types.
template <typename T>
struct Traits;

template <>
struct Traits<bool>
{
    static const ElementType kType = ElementType::BoolType;
    static ref_ptr<BoolElement> CreateChild(const ref_ptr<ObjectElement>& parent, const ref_ptr<XString>& name,
                                            bool value)
    {
        return parent->CreateBoolElement(name, value);
    }
    static bool FromXValue(const XValue& value, bool& out)
    {
        const bool* held = value.Get<bool>();
        if (held == nullptr)
        {
            return false;
        }
        out = *held;
        return true;
    }
    static bool Equal(bool a, bool b) { return a == b; }
};

template <>
struct Traits<long long>
{
    static const ElementType kType = ElementType::Int64Type;
    static ref_ptr<LongElement> CreateChild(const ref_ptr<ObjectElement>& parent, const ref_ptr<XString>& name,
                                            long long value)
    {
        return parent->CreateLongElement(name, value);
    }
    static bool FromXValue(const XValue& value, long long& out)
    {
        const long long* held = value.Get<long long>();
        if (held == nullptr)
        {
            return false;
        }
        out = *held;
        return true;
    }
    static bool Equal(long long a, long long b) { return a == b; }
};

template <>
struct Traits<ref_ptr<XString>>
{
    static const ElementType kType = ElementType::StringType;
    static ref_ptr<StringElement> CreateChild(const ref_ptr<ObjectElement>& parent, const ref_ptr<XString>& name,
                                              const ref_ptr<XString>& value)
    {
        return parent->CreateStringElement(name, value ? value : ref_ptr<XString>(new XString()));
    }
    static bool FromXValue(const XValue& value, ref_ptr<XString>& out)
    {
        const std::string* held = value.Get<std::string>();
        if (held == nullptr)
        {
            return false;
        }
        out = new XString(*held);
        return true;
    }
    // Strings are equal by their text; a null string equals only a null string.
    static bool Equal(const ref_ptr<XString>& a, const ref_ptr<XString>& b)
    {
        if (!a || !b)
        {
            return a.get() == b.get();
        }
        return a->IsEqual(b);
    }
};

} // namespace SyncPrimitiveDetail

template <typename T, typename E>
class SyncPrimitiveBase : public Syncable
{
    typedef SyncPrimitiveDetail::Traits<T> Traits;

public:
    explicit SyncPrimitiveBase(T initialValue)
        : m_value(initialValue)
    {
    }

    // A member still bound to an element in the tree takes the element out with it.
    ~SyncPrimitiveBase() override
    {
        if (m_element && m_element->IsValid())
        {
            ref_ptr<ObjectElement> parent = ObjectElement::Cast(m_element->GetParent());
            if (parent)
            {
                parent->RemoveElement(ref_ptr<Element>(m_element));
                Unbind();
            }
        }
    }

    long long GetGUID() const override { return m_element ? m_element->GetGUID() : kInvalidXGuid; }
    ElementType GetType() const override { return Traits::kType; }
    ref_ptr<Element> GetElement() const override { return ref_ptr<Element>(m_element); }

    // Creates the element with the current copy; the owner is not used.
    bool BindLocal(const ref_ptr<ObjectElement>& parent, const std::string& name,
                   const ref_ptr<User>& owner) override
    {
        if (m_element)
        {
            KVX_LOG_ERROR("Sync member %s is already bound", name.c_str());
            return false;
        }
        if (parent)
        {
            m_element = Traits::CreateChild(parent, new XString(name), m_value);
        }
        if (!m_element)
        {
            KVX_LOG_ERROR("Failed to create sync element for object %s", name.c_str());
            return false;
        }
        return true;
    }

    // Takes the element's value; an element of another type is refused and the copy kept.
    void BindRemote(const ref_ptr<Element>& element) override
    {
        if (m_element)
        {
            KVX_LOG_ERROR("Sync member %s is already bound", m_element->GetName()->GetString().c_str());
            return;
        }
        ref_ptr<E> typed = E::Cast(element);
        if (!typed)
        {
            KVX_LOG_ERROR("Failed to bind sync element");
            return;
        }
        m_element = typed;
        m_value = m_element->GetValue();
    }

    void Unbind() override { m_element = nullptr; }

    // A value of another type than the member's cannot come from a peer that follows the
    // protocol (the tree refuses such a change); it is ignored.
    void SetValue(const XValue& value) override
    {
        T newValue = m_value;
        if (!Traits::FromXValue(value, newValue))
        {
            KVX_LOG_WARNING("Sync member ignored a value of type %u", static_cast<unsigned int>(value.GetType()));
            return;
        }
        m_value = newValue;
    }

    T Get() const { return m_value; }
    operator T() const { return m_value; }

    // Nothing happens for a value equal to the copy. Otherwise the copy takes it and, when
    // bound, the element stores it and records the change for the peers.
    void Set(T value)
    {
        if (Traits::Equal(value, m_value))
        {
            return;
        }
        m_value = value;
        if (m_element)
        {
            m_element->SetValue(m_value);
        }
    }

    SyncPrimitiveBase& operator=(T value)
    {
        Set(value);
        return *this;
    }

private:
    ref_ptr<E> m_element;
    T m_value;
};

} // namespace Korvix
