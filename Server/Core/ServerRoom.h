#pragma once

// The server's copy of one room: the same members as the client's room object ("Name",
// "ID", "keepOpen", "users", "Anchors"), bound to the room element a client created, and
// the anchor bytes stored for the room. When a peer's removal empties the user list the
// room tells its RoomEmptyListener (the room manager).
//
// Releasing a room removes its elements from the tree: "Anchors" with every anchor under
// it, "users", "keepOpen", "ID", "Name", then the room element, unless they are gone
// already. Session thread only.

#include <memory>
#include <string>

#include "Public/IntArrayAdapter.h"
#include "Public/BoolElement.h"
#include "Public/Buffer.h"
#include "Public/LongElement.h"
#include "Public/RefCounted.h"
#include "Public/StringElement.h"
#include "Public/SyncArray.h"
#include "Public/SyncObject.h"
#include "Public/SyncPrimitiveBase.h"
#include "Server/Core/RoomEmptyListener.h"
#include "Server/Core/ServerAnchorList.h"

namespace Korvix
{

class ServerRoom : public AtomicRefCounted, public SyncObject
{
public:
    // The listener is not owned and must outlive the room, or be null.
    explicit ServerRoom(RoomEmptyListener* emptyListener);

    long long GetID() const { return m_id.Get(); }
    bool GetKeepOpen() const { return m_keepOpen.Get(); }
    bool IsEmpty() const { return m_users.GetCount() == 0; }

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

    SyncPrimitiveBase<ref_ptr<XString>, StringElement> m_name;
    SyncPrimitiveBase<long long, LongElement> m_id;
    SyncPrimitiveBase<bool, BoolElement> m_keepOpen;
    SyncArray m_users;
    ServerAnchorList m_anchors;
    ref_ptr<IntArrayAdapter> m_userAdapter;
    RoomEmptyListener* m_emptyListener;
};

} // namespace Korvix
