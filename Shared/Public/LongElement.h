#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one 64-bit signed integer. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class LongElement : public Element
{
public:
    // The element as a LongElement when its type is Int64Type, else null.
    static ref_ptr<LongElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<LongElement, ElementType::Int64Type>(element);
    }

    virtual long long GetValue() const = 0;
    virtual void SetValue(long long newValue) = 0;
};

} // namespace Korvix
