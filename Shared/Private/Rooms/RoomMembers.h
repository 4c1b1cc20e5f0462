#pragma once

// The children that every room object of the internal tree has besides its anchor list:
//   "Name"     string        display name
//   "ID"       64-bit int    room ID
//   "keepOpen" bool          kept when it empties
//   "users"    int32 array   user IDs in entry order
// The client's room and the server's room hold one of these each, so that both read and
// write the same layout. Owned by value by its room; the thread is the room's.

#include <string>

#include "Public/BoolElement.h"
#include "Public/LongElement.h"
#include "Public/StringElement.h"
#include "Public/SyncArray.h"
#include "Public/SyncObject.h"
#include "Public/SyncPrimitiveBase.h"

namespace Korvix
{

struct RoomMembers
{
    // "UnnamedRoom", ID -1, not kept open: a room whose values have not arrived yet.
    RoomMembers();
    // A null name stands for an empty one.
    RoomMembers(const ref_ptr<XString>& name, long long id, bool keepOpen);

    RoomMembers(const RoomMembers&) = delete;
    RoomMembers& operator=(const RoomMembers&) = delete;

    // Registers the four members with the room, then the room's anchor list as "Anchors".
    void RegisterWith(SyncObject& room, Syncable& anchors);

    SyncPrimitiveBase<ref_ptr<XString>, StringElement> m_name;
    SyncPrimitiveBase<long long, LongElement> m_id;
    SyncPrimitiveBase<bool, BoolElement> m_keepOpen;
    SyncArray m_users;
};

} // namespace Korvix
