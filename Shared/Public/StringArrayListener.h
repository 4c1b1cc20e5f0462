#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// Hears the changes applied from peers to one string array element, with the index as
// applied and, for a removal, the value that stood there. Local changes are never told.
class StringArrayListener : public Listener
{
public:
    virtual ~StringArrayListener() {}

    virtual void OnValueChanged(int index, const ref_ptr<XString>& newValue) {}
    virtual void OnValueInserted(int index, const ref_ptr<XString>& value) {}
    virtual void OnValueRemoved(int index, const ref_ptr<XString>& value) {}
};

} // namespace Korvix
