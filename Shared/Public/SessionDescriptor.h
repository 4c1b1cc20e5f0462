#pragma once

#include <string>

#include "Public/RefCounted.h"
#include "Public/SessionType.h"

namespace Korvix
{

class User;

// One session that the server offers, as the session-list messages describe it: its
// identity, its members and where a client joins it. A plain carrier: it holds no
// connection and takes no action.
class SessionDescriptor : public RefCounted
{
public:
    virtual ~SessionDescriptor() {}

    // UTF-8 copy of the name.
    virtual std::string GetName() const = 0;
    virtual unsigned int GetID() const = 0;
    virtual SessionType GetSessionType() const = 0;
    // The number of members; GetUser answers for every position below it.
    virtual int GetUserCount() const = 0;
    // The member at position i (0 <= i < GetUserCount()). The descriptor keeps its own
    // reference: a caller that keeps the user takes a ref_ptr of its own.
    virtual User* GetUser(int i) const = 0;
    // The session host's address as the client this descriptor was made for sees it.
    virtual std::string GetAddress() const = 0;
    virtual unsigned short GetPortID() const = 0;
};

} // namespace Korvix
