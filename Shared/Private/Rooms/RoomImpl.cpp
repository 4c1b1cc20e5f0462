#include "Private/Rooms/RoomImpl.h"

namespace Korvix
{

RoomImpl::RoomImpl(const ref_ptr<Listeners>& listeners)
    : SyncObject("Room")
    , m_listeners(listeners)
    , m_name(ref_ptr<XString>(new XString("UnnamedRoom")))
    , m_id(-1)
    , m_keepOpen(false)
{
    RegisterMembers();
}

RoomImpl::RoomImpl(const ref_ptr<Listeners>& listeners, const ref_ptr<XString>& name, long long roomID,
                   bool keepOpen)
    : SyncObject("Room")
    , m_listeners(listeners)
    , m_name(name ? name : ref_ptr<XString>(new XString()))
    , m_id(roomID)
    , m_keepOpen(keepOpen)
{
    RegisterMembers();
}

RoomImpl::~RoomImpl()
{
    // The members, declared after the listener list, go first in reverse order, each
    // removing its own still-valid element; the SyncObject base then removes the room's.
}

void RoomImpl::RegisterMembers()
{
    // No change callbacks: name, ID and keep-open changes raise no room event.
    AddMember(&m_name, "Name");
    AddMember(&m_id, "ID");
    AddMember(&m_keepOpen, "keepOpen");
    AddMember(&m_users, "users");
    AddMember(&m_anchors, "Anchors");

    m_userAdapter = new IntArrayAdapter();
    m_userAdapter->SetValueInsertedCallback(CreateCallback2(this, &RoomImpl::OnUserAdded));
    m_userAdapter->SetValueRemovedCallback(CreateCallback2(this, &RoomImpl::OnUserRemoved));
    m_users.AddListener(m_userAdapter.get());
}

int RoomImpl::GetUserID(int index) const
{
    if (index < 0 || index >= m_users.GetCount())
    {
        return -1;
    }
    return m_users.Get(index);
}

void RoomImpl::SetKeepOpen(bool keepOpen)
{
    m_keepOpen.Set(keepOpen);
}

void RoomImpl::OnUserAdded(int index, int userID)
{
    if (m_listeners)
    {
        m_listeners->NotifyListeners(&RoomManagerListener::OnUserJoinedRoom, ref_ptr<Room>(this), userID);
    }
}

void RoomImpl::OnUserRemoved(int index, int userID)
{
    if (m_listeners)
    {
        m_listeners->NotifyListeners(&RoomManagerListener::OnUserLeftRoom, ref_ptr<Room>(this), userID);
    }
}

} // namespace Korvix
