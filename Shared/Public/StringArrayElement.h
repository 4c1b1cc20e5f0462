#pragma once

#include "Public/Element.h"
#include "Public/StringArrayListener.h"

namespace Korvix
{

// An ordered list of strings. SetValue, InsertValue and RemoveValue change the list at
// once and record one operation each for the peers; the element's own listeners hear
// only the changes that arrive from peers.
class StringArrayElement : public Element
{
public:
    // The element as a StringArrayElement when its type is StringArrayType, else null.
    static ref_ptr<StringArrayElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<StringArrayElement, ElementType::StringArrayType>(element);
    }

    virtual int GetCount() const = 0;
    // An index outside 0..count-1 logs an error and gives a null string.
    virtual ref_ptr<XString> GetValue(int index) const = 0;
    // 0 <= index < count.
    virtual void SetValue(int index, const ref_ptr<XString>& newValue) = 0;
    // 0 <= index <= count; index == count appends.
    virtual void InsertValue(int index, const ref_ptr<XString>& value) = 0;
    // 0 <= index < count.
    virtual void RemoveValue(int index) = 0;

    virtual void AddListener(StringArrayListener* listener) = 0;
    virtual void RemoveListener(StringArrayListener* listener) = 0;
};

} // namespace Korvix
