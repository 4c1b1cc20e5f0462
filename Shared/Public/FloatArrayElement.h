#pragma once

#include "Public/Element.h"
#include "Public/FloatArrayListener.h"

namespace Korvix
{

// An ordered list of 32-bit floats. SetValue, InsertValue and RemoveValue change the list at
// once and record one operation each for the peers; the element's own listeners hear
// only the changes that arrive from peers.
class FloatArrayElement : public Element
{
public:
    // The element as a FloatArrayElement when its type is FloatArrayType, else null.
    static ref_ptr<FloatArrayElement> Cast(const ref_ptr<Element>& element)
    {
        return Detail::CastElement<FloatArrayElement, ElementType::FloatArrayType>(element);
    }

    virtual int GetCount() const = 0;
    // An index outside 0..count-1 logs an error and gives -1.0.
    virtual float GetValue(int index) const = 0;
    // 0 <= index < count.
    virtual void SetValue(int index, float newValue) = 0;
    // 0 <= index <= count; index == count appends.
    virtual void InsertValue(int index, float value) = 0;
    // 0 <= index < count.
    virtual void RemoveValue(int index) = 0;

    virtual void AddListener(FloatArrayListener* listener) = 0;
    virtual void RemoveListener(FloatArrayListener* listener) = 0;
};

} // namespace Korvix
