#include "Private/Rooms/RoomMembers.h"

namespace Korvix
{

RoomMembers::RoomMembers() : RoomMembers(ref_ptr<XString>(new XString("UnnamedRoom")), -1, false)
{
}

RoomMembers::RoomMembers(const ref_ptr<XString>& name, long long id, bool keepOpen)
    : m_name(name ? name : ref_ptr<XString>(new XString()))
    , m_id(id)
    , m_keepOpen(keepOpen)
{
}

void RoomMembers::RegisterWith(SyncObject& room, Syncable& anchors)
{
    // No change callbacks: name, ID and keep-open changes raise no room event.
    room.AddMember(&m_name, "Name");
    room.AddMember(&m_id, "ID");
    room.AddMember(&m_keepOpen, "keepOpen");
    room.AddMember(&m_users, "users");
    room.AddMember(&anchors, "Anchors");
}

} // namespace Korvix
