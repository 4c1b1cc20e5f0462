#pragma once

// Base of every listener interface that is registered in a listener list (or another
// registry that hands out receipts). Registries keep plain pointers to listeners; the
// listener keeps each registration's receipt, so destroying the listener, or calling
// UnregisterAll, undoes every registration it still has.
//
// Not synchronised: a listener is registered, removed and destroyed on the thread that
// owns its registries.

#include <vector>

#include "Public/Receipt.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class Listener
{
public:
    struct RegInfo
    {
        ref_ptr<Receipt> receipt; // null once UnregisterAll has let go of it
        unsigned int key;
    };

    Listener() {}
    // A copy is a new listener: it is registered nowhere. Sharing the original's
    // receipts would let one of the two undo the other's registrations.
    Listener(const Listener&) {}
    Listener& operator=(const Listener&) { return *this; }
    virtual ~Listener();

    // Called by a registry right after it registered this listener.
    void AddRegistration(const ref_ptr<Receipt>& receipt, unsigned int key);

    // Called by a registry that drops this listener on its own account: the receipt is
    // disarmed, so that its release does not call back into the registry.
    void DeleteRegistration(unsigned int key);

    // Undoes every registration, from the last made to the first.
    void UnregisterAll();

    bool IsRegistered() const { return !m_registrations.empty(); }

private:
    std::vector<RegInfo> m_registrations;
};

} // namespace Korvix
