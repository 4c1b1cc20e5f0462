/*
 * Implements the primitive elements once, as a template over their traits. SetXValue just stores a
 * value, whereas SetValue stores it and also hands the context a ModifyOperation describing the
 * change. Strings take their own branches because the element holds a counted XString while an
 * XValue holds plain text.
 */
#include "Private/Sync/PrimitiveElementImpl.h"

#include <type_traits>

#include "Private/Sync/ModifyOperation.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Sync
{

namespace
{

// Used with `if constexpr`, so the branch that does not apply is discarded at compile time; a
// plain `if` would fail to build, as an XString pointer cannot be assigned to an int.
template <typename Traits>
constexpr bool IsStringTraits()
{
    return std::is_same<typename Traits::ValueType, ref_ptr<XString>>::value;
}

} // namespace

template <typename Traits>
PrimitiveElementImplT<Traits>::PrimitiveElementImplT(SyncContext* context, const ref_ptr<XString>& name,
                                                     long long guid, const XValue& value)
    : Base(context, name, guid)
    , m_value()
{
    KVX_ASSERT(name);

    const typename Traits::XValueContent* content = value.Get<typename Traits::XValueContent>();
    if constexpr (IsStringTraits<Traits>())
    {
        // A string element gets an XString even when the content is missing, so m_value is not
        // null after construction.
        m_value = new XString(content != nullptr ? *content : std::string());
    }
    else if (content != nullptr)
    {
        m_value = *content;
    }
}

template <typename Traits>
PrimitiveElementImplT<Traits>::~PrimitiveElementImplT()
{
}

template <typename Traits>
XValue PrimitiveElementImplT<Traits>::GetXValue() const
{
    // A string value holds a copy of the text.
    return XValue(m_value);
}

template <typename Traits>
void PrimitiveElementImplT<Traits>::SetXValue(const XValue& value)
{
    const typename Traits::XValueContent* content = value.Get<typename Traits::XValueContent>();
    if (value.GetType() != Traits::kXValueType || content == nullptr)
    {
        DoAssert(Traits::kTypeAssertion, __FILE__, __LINE__);
    }

    if constexpr (IsStringTraits<Traits>())
    {
        // Makes a new XString instead of altering the held one, so whoever got the earlier one
        // from GetValue keeps its text.
        m_value = new XString(*content);
    }
    else
    {
        m_value = *content;
    }
}

template <typename Traits>
void PrimitiveElementImplT<Traits>::SetValue(ArgumentType newValue)
{
    if (!this->IsValid())
    {
        KVX_LOG_ERROR(Traits::kInvalidMessage, this->GetName()->GetString().c_str());
        return;
    }

    if constexpr (IsStringTraits<Traits>())
    {
        if (!newValue)
        {
            KVX_LOG_ERROR("Null newValue passed to StringElement::SetValue");
            return;
        }
    }

    // Never compared with the stored value: every call stores and records.
    m_value = newValue;

    // The context receives the operation as one already applied, so m_value has to be set before
    // this point.
    ref_ptr<SyncContext> context(this->GetContext());
    ref_ptr<Operation> operation(
        new ModifyOperation(this->GetGUID(), XValue(newValue), context->GetAuthorityLevel(), context));
    context->AddAppliedOperation(operation);
}

// The member definitions are in this .cpp and the header declares these instantiations extern, so
// a further traits type needs its own line here to link.
template class PrimitiveElementImplT<BoolTraits>;
template class PrimitiveElementImplT<IntTraits>;
template class PrimitiveElementImplT<LongTraits>;
template class PrimitiveElementImplT<FloatTraits>;
template class PrimitiveElementImplT<DoubleTraits>;
template class PrimitiveElementImplT<StringTraits>;

} // namespace Sync
} // namespace Korvix
