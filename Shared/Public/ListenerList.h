#pragma once

// The registered listeners of one listener interface L (L derives from Listener).
// The list keeps plain pointers; each registration's receipt, kept by the listener,
// holds a counted reference to the list, so a list lives while its owner holds it or
// any listener is still registered in it.
//
// Not synchronised: register, remove and notify on the thread that owns the list, unless
// the owner puts the list under a lock of its own.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "Public/Listener.h"
#include "Public/Receipt.h"
#include "Public/RefCounted.h"

namespace Korvix
{

template <typename L>
class ListenerList : public AtomicRefCounted
{
public:
    struct ListenerEntry
    {
        L* listener;        // not owned; null for a listener removed during a notification pass
        unsigned int key;   // the key of this registration's receipt
        Listener* registry; // the same object seen as its Listener base, taken while it was whole
    };

    static ref_ptr<ListenerList<L>> Create() { return ref_ptr<ListenerList<L>>(new ListenerList<L>()); }

    // Calls no listener.
    virtual ~ListenerList() {}

    // A null listener, or one that is already registered, is ignored.
    void AddListener(L* listener)
    {
        if (listener == nullptr || FindIndex(listener) >= 0)
        {
            return;
        }

        ref_ptr<RegistrationReceipt> receipt =
            CreateRegistrationReceipt(ref_ptr<ListenerList<L>>(this), &ListenerList<L>::RemoveListener, listener);
        const unsigned int key = receipt->GetKey();
        Listener* registry = listener;
        registry->AddRegistration(receipt, key);
        m_entries.push_back(ListenerEntry{listener, key, registry});
    }

    // A null listener, or one that is not registered, is ignored. The listener's receipt
    // is disarmed, so nothing calls back into the list.
    void RemoveListener(L* listener)
    {
        if (listener == nullptr)
        {
            return;
        }
        const int index = FindIndex(listener);
        if (index < 0)
        {
            return;
        }

        const unsigned int key = m_entries[index].key;
        Listener* registry = m_entries[index].registry;
        if (m_passDepth > 0)
        {
            // A pass is walking the entries by index: leave a hole instead of shifting the
            // listeners it has still to call.
            m_entries[index].listener = nullptr;
            m_hasHoles = true;
        }
        else
        {
            m_entries.erase(m_entries.begin() + index);
        }
        // Last, because disarming the receipt may release this list. Through the base
        // pointer taken at registration: this runs while the listener is being destroyed.
        registry->DeleteRegistration(key);
    }

    // Lets go of every listener, as an owner that goes (or starts afresh) does: each
    // receipt is disarmed and no listener is called, in this pass or any later one.
    void RemoveAllListeners()
    {
        // Disarming a receipt may release this list.
        ref_ptr<ListenerList<L>> keepAlive(this);
        for (size_t i = m_entries.size(); i-- > 0;)
        {
            if (i < m_entries.size() && m_entries[i].listener != nullptr)
            {
                RemoveListener(m_entries[i].listener);
            }
        }
    }

    // Calls (listener->*method)(arguments...) on every listener, from the last registered
    // to the first. Each argument is converted to the method's parameter type for each
    // call. A listener added during the pass is first called in the next pass; a listener
    // removed (or destroyed) during the pass is not called after its removal; every other
    // listener is called exactly once.
    template <typename R, typename C, typename... P, typename... Args>
    void NotifyListeners(R (C::*method)(P...), Args&&... arguments)
    {
        static_assert(std::is_base_of<C, L>::value, "the method must belong to the listener interface");

        // A listener may drop the last reference to this list from inside its call.
        ref_ptr<ListenerList<L>> keepAlive(this);
        PassScope pass(*this);

        for (size_t i = m_entries.size(); i-- > 0;)
        {
            L* listener = m_entries[i].listener;
            if (listener != nullptr)
            {
                (listener->*method)(arguments...);
            }
        }
    }

    // Calls the method on the one listener at `index`, for callers that walk the list
    // themselves with GetListenerCount. An index outside the list, or a listener removed
    // during a pass, is skipped.
    template <typename R, typename C, typename... P, typename... Args>
    void NotifyListener(int index, R (C::*method)(P...), Args&&... arguments)
    {
        static_assert(std::is_base_of<C, L>::value, "the method must belong to the listener interface");

        if (index < 0 || static_cast<size_t>(index) >= m_entries.size())
        {
            return;
        }
        L* listener = m_entries[index].listener;
        if (listener != nullptr)
        {
            (listener->*method)(arguments...);
        }
    }

    // The number of entries; outside a notification pass, the number of listeners.
    int GetListenerCount() const { return static_cast<int>(m_entries.size()); }

private:
    ListenerList() : m_passDepth(0), m_hasHoles(false) {}
    ListenerList(const ListenerList&) = delete;
    ListenerList& operator=(const ListenerList&) = delete;

    // Marks a notification pass; the outermost one closes the holes left by removals.
    class PassScope
    {
    public:
        explicit PassScope(ListenerList<L>& list) : m_list(list) { ++m_list.m_passDepth; }
        ~PassScope()
        {
            if (--m_list.m_passDepth == 0 && m_list.m_hasHoles)
            {
                m_list.m_entries.erase(std::remove_if(m_list.m_entries.begin(), m_list.m_entries.end(),
                                                      [](const ListenerEntry& e) { return e.listener == nullptr; }),
                                       m_list.m_entries.end());
                m_list.m_hasHoles = false;
            }
        }

    private:
        ListenerList<L>& m_list;
    };

    int FindIndex(const L* listener) const
    {
        for (size_t i = 0; i < m_entries.size(); ++i)
        {
            if (m_entries[i].listener == listener)
            {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<ListenerEntry> m_entries;
    int m_passDepth;
    bool m_hasHoles;
};

} // namespace Korvix
