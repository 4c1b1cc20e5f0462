#include "Server/Core/ServerRoom.h"

namespace Korvix
{

ServerRoom::ServerRoom(RoomEmptyListener* emptyListener)
    : SyncObject("Room")
    , m_name(ref_ptr<XString>(new XString("UnnamedRoom")))
    , m_id(-1)
    , m_keepOpen(false)
    , m_emptyListener(emptyListener)
{
    AddMember(&m_name, "Name");
    AddMember(&m_id, "ID");
    AddMember(&m_keepOpen, "keepOpen");
    AddMember(&m_users, "users");
    AddMember(&m_anchors, "Anchors");

    m_userAdapter = new IntArrayAdapter();
    m_userAdapter->SetValueRemovedCallback(CreateCallback2(this, &ServerRoom::OnUserRemoved));
    m_users.AddListener(m_userAdapter.get());
}

bool ServerRoom::RemoveUser(int userID)
{
    for (int i = 0; i < m_users.GetCount(); ++i)
    {
        if (m_users.Get(i) == userID)
        {
            m_users.Remove(i);
            return true;
        }
    }
    return false;
}

void ServerRoom::OnUserRemoved(int index, int userID)
{
    if (!IsEmpty() || m_emptyListener == nullptr)
    {
        return;
    }
    // The listener may drop its reference to this room; the room stays alive until the
    // call returns. Its final release must still wait until the tree notification that
    // brought the removal is over (the room manager defers it).
    const ref_ptr<ServerRoom> keepAlive(this);
    m_emptyListener->OnRoomEmpty(keepAlive);
}

} // namespace Korvix
