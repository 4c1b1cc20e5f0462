#pragma once

#include "Public/Element.h"

namespace Korvix
{

// A leaf holding one string. SetValue stores the value at once and records a modify
// operation for the peers; the local listeners hear nothing of it. Values from peers
// are told to the listeners of the parent object element.
class StringElement : public Element
{
public:
    // The element as a StringElement when its type is StringType, else null.
    static ref_ptr<StringElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<StringElement, ElementType::StringType>(element);
    }

    virtual const ref_ptr<XString>& GetValue() const = 0;
    virtual void SetValue(const ref_ptr<XString>& newValue) = 0;
};

} // namespace Korvix
