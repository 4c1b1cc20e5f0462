#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// Hears the changes applied from peers to one float array element, with the index as
// applied and, for a removal, the value that stood there. Local changes are never told.
class FloatArrayListener : public Listener
{
public:
    virtual ~FloatArrayListener() {}

    virtual void OnValueChanged(int index, float newValue) {}
    virtual void OnValueInserted(int index, float value) {}
    virtual void OnValueRemoved(int index, float value) {}
};

} // namespace Korvix
