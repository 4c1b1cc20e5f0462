#pragma once

#include "Public/Listener.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class User;

// Told each time the presence manager sets the name or mute state of the local user, and
// each time a change is applied on a device that is not paired. Destroying a listener
// removes it from every presence manager it was added to.
class UserPresenceManagerListener : public Listener
{
public:
    virtual ~UserPresenceManagerListener() {}

    // `user` is the local user; it is empty on a secondary device that has not been paired
    // yet.
    virtual void OnUserPresenceChanged(const ref_ptr<User>& user) {}
};

} // namespace Korvix
