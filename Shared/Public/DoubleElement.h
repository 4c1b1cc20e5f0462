#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one 64-bit float. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class DoubleElement : public Element
{
public:
    // The element as a DoubleElement when its type is DoubleType, else null.
    static ref_ptr<DoubleElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<DoubleElement, ElementType::DoubleType>(element);
    }

    virtual double GetValue() const = 0;
    virtual void SetValue(double newValue) = 0;
};

} // namespace Korvix
