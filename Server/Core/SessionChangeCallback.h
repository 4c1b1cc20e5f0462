#pragma once

#include <cstddef>
#include <string>

#include "Public/RefCounted.h"

namespace Korvix
{

class XSession;

// How a hosted session tells its owner (the session-list server) about its users and
// about becoming empty. Called on the session's own thread; the owner synchronises.
class SessionChangeCallback
{
public:
    virtual void OnUserJoined(unsigned int sessionID, const std::string& userName, int userID, bool muteState) = 0;
    virtual void OnUserLeft(unsigned int sessionID, int userID) = 0;
    // Once per empty period (see XSessionImpl::CheckIfEmpty).
    virtual void OnSessionEmpty(const ref_ptr<XSession>& session) = 0;
    virtual void OnUserChanged(unsigned int sessionID, const std::string& userName, int userID, bool muteState) = 0;
    // The session's entry in the session list is about to take `bytes` (its users change).
    // False when the list would then not fit one message: the change must not happen.
    // Shrinking is always accepted.
    virtual bool ResizeListEntry(unsigned int sessionID, size_t bytes) = 0;

protected:
    // A session never deletes its callback.
    ~SessionChangeCallback() {}
};

} // namespace Korvix
