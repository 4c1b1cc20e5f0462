#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// A tagged value: one value of one of seven primitive types, or nothing. A value never
// changes: copies share one immutable holder, and a new value is a new XValue.
// Holders have a plain reference count, so all copies of one XValue live on one thread
// (the thread that runs the element tree and the synchronisation engine).
//
// On the wire: the type code as one byte, then the value in the message encoding
// (nothing after an empty value).
class XValue
{
public:
    // Type codes, one byte on the wire.
    enum
    {
        Empty = 0,
        Bool = 1,
        Int = 2,
        UInt = 3,
        Int64 = 4,
        Float = 5,
        Double = 6,
        String = 7,
    };

    // Code of a value type, or 0xFF for a type that an XValue cannot hold.
    template <typename T>
    struct TypeCode : std::integral_constant<unsigned char, 0xFF>
    {
    };

    class ValueWrapper : public RefCounted
    {
    public:
        virtual unsigned char GetType() const = 0;
        // Writes the value alone, without its type code.
        virtual void Serialize(const ref_ptr<NetworkOutMessage>& msg) const = 0;
        // Value equality with a holder of the same type; a holder of another type is
        // never equal and is not looked into.
        virtual bool Equals(const ValueWrapper* other) const = 0;
    };

    template <typename T>
    class ValueT : public ValueWrapper
    {
    public:
        // By value, so that a text read from a message moves in rather than being copied.
        explicit ValueT(T value) : m_value(std::move(value)) {}

        const T& Get() const { return m_value; }

        unsigned char GetType() const override { return TypeCode<T>::value; }
        void Serialize(const ref_ptr<NetworkOutMessage>& msg) const override;
        bool Equals(const ValueWrapper* other) const override
        {
            return other != nullptr && other->GetType() == GetType() &&
                   m_value == static_cast<const ValueT<T>*>(other)->m_value;
        }

    private:
        const T m_value;
    };

    // The empty value.
    XValue() {}

    // A value of one of the seven value types (bool, int, unsigned int, long long,
    // float, double, std::string).
    template <typename T, typename std::enable_if<TypeCode<T>::value != 0xFF, int>::type = 0>
    XValue(const T& value) : m_wrapper(new ValueT<T>(value))
    {
    }

    // A String value holding a copy of the text; a null string gives the empty text.
    XValue(const ref_ptr<XString>& text);

    // Copies share the holder; the source keeps it.
    XValue(const XValue& other) : m_wrapper(other.m_wrapper) {}
    XValue& operator=(const XValue& other)
    {
        m_wrapper = other.m_wrapper;
        return *this;
    }
    ~XValue() {}

    // The type code of the held value; Empty when there is none.
    unsigned char GetType() const { return m_wrapper ? m_wrapper->GetType() : static_cast<unsigned char>(Empty); }

    // The held value when it is of type T exactly; null when empty, of another type, or
    // when T is not a value type. There is no conversion between types.
    template <typename T>
    const T* Get() const
    {
        if constexpr (TypeCode<T>::value == 0xFF)
        {
            return nullptr;
        }
        else
        {
            if (!m_wrapper || m_wrapper->GetType() != TypeCode<T>::value)
            {
                return nullptr;
            }
            return &static_cast<const ValueT<T>*>(m_wrapper.get())->Get();
        }
    }

    // Equal when both are empty, or both hold equal values of the same type. float and
    // double compare as IEEE numbers: a NaN equals nothing, itself included.
    bool Equals(const XValue& other) const;

    void Serialize(const ref_ptr<NetworkOutMessage>& msg) const;
    // Replaces the held value with one read from the message. A message that ends early
    // leaves the value read as zero and the message failed; an unknown type code leaves
    // this value empty, reads nothing more and marks the message failed.
    void Deserialize(NetworkInMessage& msg);

    // Text form ("Unknown" when empty), at most 511 characters.
    std::string ToString() const;

private:
    ref_ptr<ValueWrapper> m_wrapper; // null for the empty value
};

template <>
struct XValue::TypeCode<bool> : std::integral_constant<unsigned char, XValue::Bool>
{
};
template <>
struct XValue::TypeCode<int> : std::integral_constant<unsigned char, XValue::Int>
{
};
template <>
struct XValue::TypeCode<unsigned int> : std::integral_constant<unsigned char, XValue::UInt>
{
};
template <>
struct XValue::TypeCode<long long> : std::integral_constant<unsigned char, XValue::Int64>
{
};
template <>
struct XValue::TypeCode<float> : std::integral_constant<unsigned char, XValue::Float>
{
};
template <>
struct XValue::TypeCode<double> : std::integral_constant<unsigned char, XValue::Double>
{
};
template <>
struct XValue::TypeCode<std::string> : std::integral_constant<unsigned char, XValue::String>
{
};

// Each holder writes its value with the writer of its type; a bool as one byte, 1 or 0.
template <>
inline void XValue::ValueT<bool>::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(static_cast<unsigned char>(m_value ? 1 : 0));
}

template <typename T>
inline void XValue::ValueT<T>::Serialize(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(m_value);
}

inline bool operator==(const XValue& a, const XValue& b)
{
    return a.Equals(b);
}

inline bool operator!=(const XValue& a, const XValue& b)
{
    return !a.Equals(b);
}

} // namespace Korvix
