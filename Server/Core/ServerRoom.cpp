#include "Server/Core/ServerRoom.h"

namespace Korvix
{

ServerRoom::ServerRoom(RoomEmptyListener* emptyListener)
    : SyncObject("Room")
    , m_emptyListener(emptyListener)
{
    m_members.RegisterWith(*this, m_anchors);

    m_userAdapter = new IntArrayAdapter();
    m_userAdapter->SetValueRemovedCallback(CreateCallback2(this, &ServerRoom::OnUserRemoved));
    m_members.m_users.AddListener(m_userAdapter.get());
}

bool ServerRoom::RemoveUser(int userID)
{
    for (int i = 0; i < m_members.m_users.GetCount(); ++i)
    {
        if (m_members.m_users.Get(i) == userID)
        {
            m_members.m_users.Remove(i);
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
