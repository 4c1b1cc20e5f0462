#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one 32-bit signed integer. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class IntElement : public Element
{
public:
    // The element as a IntElement when its type is Int32Type, else null.
    static ref_ptr<IntElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<IntElement, ElementType::Int32Type>(element);
    }

    virtual int GetValue() const = 0;
    virtual void SetValue(int newValue) = 0;
};

} // namespace Korvix
