#pragma once

// The six primitive elements: leaves that hold one bool, int, long long, float, double
// or string. They are built alike from one template; the traits say what differs.

#include "Private/Sync/ElementImpl.h"
#include "Public/BoolElement.h"
#include "Public/DoubleElement.h"
#include "Public/FloatElement.h"
#include "Public/IntElement.h"
#include "Public/LongElement.h"
#include "Public/StringElement.h"

namespace Korvix
{
namespace Sync
{

template <typename Interface, typename Value, ElementType Type, unsigned char XValueType>
struct PrimitiveTraits
{
    typedef Interface InterfaceType;
    typedef Value ValueType;                 // what the element stores
    typedef Value ArgumentType;              // what SetValue takes
    typedef Value ResultType;                // what GetValue returns
    typedef Value XValueContent;             // what the XValue holds
    static constexpr ElementType kElementType = Type;
    static constexpr unsigned char kXValueType = XValueType;
};

struct BoolTraits : PrimitiveTraits<BoolElement, bool, ElementType::BoolType, XValue::Bool>
{
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid BoolElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::Bool";
};
struct IntTraits : PrimitiveTraits<IntElement, int, ElementType::Int32Type, XValue::Int>
{
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid IntElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::Int";
};
struct LongTraits : PrimitiveTraits<LongElement, long long, ElementType::Int64Type, XValue::Int64>
{
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid LongElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::Int64";
};
struct FloatTraits : PrimitiveTraits<FloatElement, float, ElementType::FloatType, XValue::Float>
{
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid FloatElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::Float";
};
struct DoubleTraits : PrimitiveTraits<DoubleElement, double, ElementType::DoubleType, XValue::Double>
{
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid DoubleElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::Double";
};
struct StringTraits : PrimitiveTraits<StringElement, ref_ptr<XString>, ElementType::StringType, XValue::String>
{
    typedef const ref_ptr<XString>& ArgumentType;
    typedef const ref_ptr<XString>& ResultType;
    typedef std::string XValueContent;
    static constexpr const char* kInvalidMessage = "Attempting to set value on invalid StringElement %s";
    static constexpr const char* kTypeAssertion = "value.GetType() == XValue::String";
};

template <typename Traits>
class PrimitiveElementImplT : public ElementImplT<typename Traits::InterfaceType>
{
    typedef ElementImplT<typename Traits::InterfaceType> Base;

public:
    typedef typename Traits::ValueType ValueType;
    typedef typename Traits::ArgumentType ArgumentType;
    typedef typename Traits::ResultType ResultType;

    // The starting value is taken from an XValue of the element's own type; any other
    // value (only a peer breaking the protocol could send one, and the context refuses
    // it) leaves the type's zero value (the empty text for a string).
    PrimitiveElementImplT(SyncContext* context, const ref_ptr<XString>& name, long long guid, const XValue& value);
    ~PrimitiveElementImplT() override;

    ElementType GetElementType() const override { return Traits::kElementType; }
    XValue GetXValue() const override;
    // Asserts that the value has the element's own type.
    void SetXValue(const XValue& value) override;

    ResultType GetValue() const override { return m_value; }
    // The local change: stores the value and records a modify operation. The string
    // element keeps the caller's XString itself and refuses a null one.
    void SetValue(ArgumentType newValue) override;

private:
    ValueType m_value;
};

class BoolElementImpl : public PrimitiveElementImplT<BoolTraits>
{
public:
    using PrimitiveElementImplT<BoolTraits>::PrimitiveElementImplT;
};
class IntElementImpl : public PrimitiveElementImplT<IntTraits>
{
public:
    using PrimitiveElementImplT<IntTraits>::PrimitiveElementImplT;
};
class LongElementImpl : public PrimitiveElementImplT<LongTraits>
{
public:
    using PrimitiveElementImplT<LongTraits>::PrimitiveElementImplT;
};
class FloatElementImpl : public PrimitiveElementImplT<FloatTraits>
{
public:
    using PrimitiveElementImplT<FloatTraits>::PrimitiveElementImplT;
};
class DoubleElementImpl : public PrimitiveElementImplT<DoubleTraits>
{
public:
    using PrimitiveElementImplT<DoubleTraits>::PrimitiveElementImplT;
};
class StringElementImpl : public PrimitiveElementImplT<StringTraits>
{
public:
    using PrimitiveElementImplT<StringTraits>::PrimitiveElementImplT;
};

extern template class PrimitiveElementImplT<BoolTraits>;
extern template class PrimitiveElementImplT<IntTraits>;
extern template class PrimitiveElementImplT<LongTraits>;
extern template class PrimitiveElementImplT<FloatTraits>;
extern template class PrimitiveElementImplT<DoubleTraits>;
extern template class PrimitiveElementImplT<StringTraits>;

} // namespace Sync
} // namespace Korvix
