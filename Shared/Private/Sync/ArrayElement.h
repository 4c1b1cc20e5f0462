#pragma once

// The sync engine's type-free view of any array element: it applies the array
// operations that arrive from peers, raises the array's listeners and reads the whole
// array for a peer that has just joined. Reached from an Element through
// reflection_cast<Sync::ArrayElement>.
//
// None of these operations checks validity or records an operation, and only the three
// Notify operations call listeners.

#include "Public/Reflection.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

class ArrayElement
{
public:
    KVX_REFLECTION_DECLARE_ROOT(ArrayElement)

    virtual int GetCount() const = 0;

    // The entry as a value of the array's type. An index outside 0..count-1 logs an
    // error and gives -1 (int), -1.0 (float) or an empty value (string).
    virtual XValue GetXValue(int index) const = 0;

    // Each returns true when the array changed. An index out of range (0..count-1 for set
    // and remove, 0..count for insert) logs an error; a value that is not of the array's
    // type (Int, Float or String; no conversion) is ignored silently. Either way nothing
    // changes and the result is false, so that the caller can leave the change unannounced.
    virtual bool SetXValue(int index, const XValue& value) = 0;
    virtual bool InsertXValue(int index, const XValue& value) = 0;
    virtual bool RemoveXValue(int index) = 0;

    // Tell the array's listeners, last registered first, exactly what they are given. A
    // value that is not of the array's type is not told.
    virtual void NotifyUpdated(int index, const XValue& value) = 0;
    virtual void NotifyInserted(int index, const XValue& value) = 0;
    virtual void NotifyRemoved(int index, const XValue& value) = 0;

protected:
    // Never deleted through this view.
    ~ArrayElement() {}
};

} // namespace Sync
} // namespace Korvix
