#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

class Element;

// Hears the changes applied from peers to the children of one object element (and the
// deletions the sync engine makes itself for a departed user's objects). Changes made
// locally are never told. Destroying the listener unregisters it everywhere.
class ObjectElementListener : public Listener
{
public:
    virtual ~ObjectElementListener() {}

    // A primitive child got a new value; `guid` is the child's.
    virtual void OnBoolElementChanged(long long guid, bool newValue) {}
    virtual void OnIntElementChanged(long long guid, int newValue) {}
    virtual void OnLongElementChanged(long long guid, long long newValue) {}
    virtual void OnFloatElementChanged(long long guid, float newValue) {}
    virtual void OnDoubleElementChanged(long long guid, double newValue) {}
    virtual void OnStringElementChanged(long long guid, const ref_ptr<XString>& newValue) {}

    virtual void OnElementAdded(const ref_ptr<Element>& element) {}
    virtual void OnElementDeleted(const ref_ptr<Element>& element) {}
};

} // namespace Korvix
