#pragma once

#include "Public/Element.h"
#include "Public/IntArrayListener.h"

namespace Korvix
{

// An ordered list of 32-bit signed integers. SetValue, InsertValue and RemoveValue change the list at
// once and record one operation each for the peers; the element's own listeners hear
// only the changes that arrive from peers.
class IntArrayElement : public Element
{
public:
    // The element as a IntArrayElement when its type is Int32ArrayType, else null.
    static ref_ptr<IntArrayElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<IntArrayElement, ElementType::Int32ArrayType>(element);
    }

    virtual int GetCount() const = 0;
    // An index outside 0..count-1 logs an error and gives -1.
    virtual int GetValue(int index) const = 0;
    // 0 <= index < count.
    virtual void SetValue(int index, int newValue) = 0;
    // 0 <= index <= count; index == count appends.
    virtual void InsertValue(int index, int value) = 0;
    // 0 <= index < count.
    virtual void RemoveValue(int index) = 0;

    virtual void AddListener(IntArrayListener* listener) = 0;
    virtual void RemoveListener(IntArrayListener* listener) = 0;
};

} // namespace Korvix
