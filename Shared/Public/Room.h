#pragma once

#include "Public/RefCounted.h"
#include "Public/XString.h"

namespace Korvix
{

// A room of the joined session, as the client sees it: a live view of one "Room" object
// of the internal shared tree. Its values follow the tree; a room that has been closed
// keeps the values it last had.
class Room : public AtomicRefCounted
{
public:
    virtual ~Room() {}

    virtual ref_ptr<XString> GetName() const = 0;
    // The ID the creating client chose; -1 until the room's "ID" child has arrived.
    virtual long long GetID() const = 0;
    virtual int GetUserCount() const = 0;
    // The user ID at `index`, in order of entry; -1 for an index outside the list.
    virtual int GetUserID(int index) const = 0;
    // True when the server keeps the room although nobody is in it.
    virtual bool GetKeepOpen() const = 0;
    // A changed value is written into the tree and so reaches the server and every client.
    virtual void SetKeepOpen(bool keepOpen) = 0;
    // The names of the anchors the server stores for the room, in the order they arrived.
    virtual int GetAnchorCount() const = 0;
    // Null for an index outside the list.
    virtual ref_ptr<XString> GetAnchorName(int index) const = 0;
};

} // namespace Korvix
