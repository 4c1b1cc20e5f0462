#pragma once

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// One participant of a session: a display name, a user ID and a mute state. A change
// made through a setter is seen at once by every holder of the object and announced to
// nobody (presence and the session manager do that).
class User : public AtomicRefCounted
{
public:
    // The ID of no user.
    static constexpr int kInvalidUserID = -1;

    virtual ~User() {}

    // The held name object itself; never null.
    virtual const ref_ptr<XString>& GetName() const = 0;
    virtual int GetID() const = 0;
    // True when the user has an ID and a non-empty name.
    virtual bool IsValid() const = 0;
    virtual bool GetMuteState() const = 0;

    virtual void SetID(int id) = 0;
    // Keeps the given object (shared with the caller); the name must not be null.
    virtual void SetName(const ref_ptr<XString>& name) = 0;
    virtual void SetMuteState(bool muted) = 0;
};

} // namespace Korvix
