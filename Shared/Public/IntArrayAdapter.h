#pragma once

#include "Public/Callback.h"
#include "Public/IntArrayListener.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// An int array listener that forwards each notification, (index, value), to a bound
// callback; a callback that was never set is not called. Register it on an array as its
// IntArrayListener part; its Listener base undoes the registrations when it goes.
class IntArrayAdapter : public AtomicRefCounted, public IntArrayListener
{
public:
    IntArrayAdapter() {}
    ~IntArrayAdapter() override {}

    // Each replaces the callback of that kind.
    void SetValueChangedCallback(const Callback2<int, int>& callback) { m_valueChangedCallback = callback; }
    void SetValueInsertedCallback(const Callback2<int, int>& callback) { m_valueInsertedCallback = callback; }
    void SetValueRemovedCallback(const Callback2<int, int>& callback) { m_valueRemovedCallback = callback; }

    void OnValueChanged(int index, int newValue) override { m_valueChangedCallback.Call(index, newValue); }
    void OnValueInserted(int index, int value) override { m_valueInsertedCallback.Call(index, value); }
    void OnValueRemoved(int index, int value) override { m_valueRemovedCallback.Call(index, value); }

private:
    Callback2<int, int> m_valueChangedCallback;
    Callback2<int, int> m_valueInsertedCallback;
    Callback2<int, int> m_valueRemovedCallback;
};

} // namespace Korvix
