#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one bool. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class BoolElement : public Element
{
public:
    // The element as a BoolElement when its type is BoolType, else null.
    static ref_ptr<BoolElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<BoolElement, ElementType::BoolType>(element);
    }

    virtual bool GetValue() const = 0;
    virtual void SetValue(bool newValue) = 0;
};

} // namespace Korvix
