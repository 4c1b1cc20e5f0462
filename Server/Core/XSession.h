#pragma once

#include <string>

#include "Public/Receipt.h"
#include "Public/RefCounted.h"
#include "Public/SessionType.h"

namespace Korvix
{

class SessionChangeCallback;

// One session hosted by the server, as its owner sees it.
//
// The session runs on a thread of its own, while its owner reads its name, ID, type and
// users from the session-list thread, and references to it are taken and dropped on both
// threads: hence the atomic reference count.
class XSession : public AtomicRefCounted
{
public:
    virtual ~XSession() {}

    // Makes `callback` the one receiver of the session's reports (replacing an earlier
    // one) until the returned receipt is released. The receipt holds a reference to the
    // session. The callback must outlive the session's thread, or the receipt must be
    // released first.
    virtual ref_ptr<Receipt> RegisterCallback(SessionChangeCallback* callback) = 0;

    virtual unsigned int GetID() const = 0;
    virtual std::string GetName() const = 0;
    virtual SessionType GetSessionType() const = 0;

    // The joined users, in join order; 0 <= index < GetUserCount(). Pending clients are
    // not users. An index outside the list yields an empty name, ID -1 and not muted.
    virtual int GetUserCount() const = 0;
    virtual std::string GetUserName(int index) const = 0;
    virtual int GetUserID(int index) const = 0;
    virtual bool GetUserMuteState(int index) const = 0;
};

} // namespace Korvix
