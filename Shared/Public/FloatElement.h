#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one 32-bit float. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class FloatElement : public Element
{
public:
    // The element as a FloatElement when its type is FloatType, else null.
    static ref_ptr<FloatElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<FloatElement, ElementType::FloatType>(element);
    }

    virtual float GetValue() const = 0;
    virtual void SetValue(float newValue) = 0;
};

} // namespace Korvix
