#pragma once

// The server's copy of one room: the same members as the client's room object
// (RoomMembers, then "Anchors"), bound to the room element a client created, and
// the anchor bytes stored for the room. When a peer's removal empties the user list the
// room tells its RoomEmptyListener (the room manager).
//
// Releasing a room removes its elements from the tree: "Anchors" with every anchor under
// it, "users", "keepOpen", "ID", "Name", then the room element, unless they are gone
// already. Session thread only.

#include <memory>
#include <string>

#include "Private/Rooms/RoomMembers.h"
#include "Public/Buffer.h"
#include "Public/IntArrayAdapter.h"
#include "Public/RefCounted.h"
#include "Public/SyncObject.h"
#include "Server/Core/RoomEmptyListener.h"
#include "Server/Core/ServerAnchorList.h"

namespace Korvix
{

class ServerRoom : public AtomicRefCounted, public SyncObject
{
public:
    // The listener is not owned and must outlive the room, or be null.
    explicit ServerRoom(RoomEmptyListener* emptyListener);

    long long GetID() const { return m_members.m_id.Get(); }
    bool GetKeepOpen() const { return m_members.m_keepOpen.Get(); }
    bool IsEmpty() const { return m_members.m_users.GetCount() == 0; }

    // Removes the first entry equal to userID from the user list (a tree change that
    // raises nothing here); false when the user is not in the room.
    bool RemoveUser(int userID);

    bool SetAnchor(const std::string& name, const std::shared_ptr<Buffer>& data)
    {
        return m_anchors.SetAnchor(name, data);
    }
    std::shared_ptr<Buffer> GetAnchor(const std::string& name) const { return m_anchors.GetAnchor(name); }

private:
    void OnUserRemoved(int index, int userID);

    RoomMembers m_members;
    ServerAnchorList m_anchors;
    ref_ptr<IntArrayAdapter> m_userAdapter;
    RoomEmptyListener* m_emptyListener;
};

} // namespace Korvix
