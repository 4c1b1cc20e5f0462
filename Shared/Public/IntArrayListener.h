#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// Hears the changes applied from peers to one int array element, with the index as
// applied and, for a removal, the value that stood there. Local changes are never told.
class IntArrayListener : public Listener
{
public:
    virtual ~IntArrayListener() {}

    virtual void OnValueChanged(int index, int newValue) {}
    virtual void OnValueInserted(int index, int value) {}
    virtual void OnValueRemoved(int index, int value) {}
};

} // namespace Korvix
