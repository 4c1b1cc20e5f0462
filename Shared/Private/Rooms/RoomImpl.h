#pragma once

// The client's live view of one room object of the internal tree: an object element of
// object type "Room" under "RoomMgr", with the children
//   "Name"     string        display name            ("UnnamedRoom" until it arrives)
//   "ID"       64-bit int    room ID                 (-1 until it arrives)
//   "keepOpen" bool          kept when it empties    (false until it arrives)
//   "users"    int32 array   user IDs in entry order (empty)
//   "Anchors"  object "AnchorList", one empty object child per stored anchor
// all without an owner. The server's room declares the same members (RoomMembers).
//
// A peer's insert into or removal from "users" raises OnUserJoinedRoom / OnUserLeftRoom
// on the room manager's listener list; the local user's own entries are announced by the
// room manager. Host thread only.

#include "Private/Rooms/RoomMembers.h"
#include "Public/AnchorList.h"
#include "Public/IntArrayAdapter.h"
#include "Public/ListenerList.h"
#include "Public/Room.h"
#include "Public/RoomManagerListener.h"
#include "Public/SyncObject.h"

namespace Korvix
{

class RoomImpl : public Room, public SyncObject
{
public:
    typedef ListenerList<RoomManagerListener> Listeners;

    // A room that arrived from a peer: defaults until the tree's values arrive.
    explicit RoomImpl(const ref_ptr<Listeners>& listeners);
    // A room the local user creates: the values become the children's initial values.
    RoomImpl(const ref_ptr<Listeners>& listeners, const ref_ptr<XString>& name, long long roomID, bool keepOpen);
    // A still-bound room takes its elements out of the tree; a closed one removes nothing.
    ~RoomImpl() override;

    // Room
    ref_ptr<XString> GetName() const override { return m_members.m_name.Get(); }
    long long GetID() const override { return m_members.m_id.Get(); }
    int GetUserCount() const override { return m_members.m_users.GetCount(); }
    int GetUserID(int index) const override;
    bool GetKeepOpen() const override { return m_members.m_keepOpen.Get(); }
    void SetKeepOpen(bool keepOpen) override;
    int GetAnchorCount() const override { return m_anchors.GetAnchorCount(); }
    ref_ptr<XString> GetAnchorName(int index) const override { return m_anchors.GetAnchorName(index); }

    // The room manager enters and removes the local user's ID through this.
    SyncArray& GetUserArray() { return m_members.m_users; }
    const SyncArray& GetUserArray() const { return m_members.m_users; }

    // Removes the anchor elements from the local tree and empties the anchor list.
    void ClearAnchors() { m_anchors.Clear(); }

private:
    void RegisterMembers();
    void OnUserAdded(int index, int userID);
    void OnUserRemoved(int index, int userID);

    ref_ptr<Listeners> m_listeners;
    RoomMembers m_members;
    AnchorList m_anchors;
    ref_ptr<IntArrayAdapter> m_userAdapter;
};

} // namespace Korvix
