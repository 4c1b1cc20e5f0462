/*
 * Connects a room's synchronized children to the room manager's listeners. Both constructors end
 * in RegisterMembers, which registers the children and attaches an adapter to the user array; the
 * adapter's callbacks turn insertions and removals into joined and left notifications. The getters
 * and setters work directly on the registered members.
 */
#include "Private/Rooms/RoomImpl.h"

namespace Korvix
{

RoomImpl::RoomImpl(const ref_ptr<Listeners>& listeners)
    : SyncObject("Room")
    , m_listeners(listeners)
{
    RegisterMembers();
}

RoomImpl::RoomImpl(const ref_ptr<Listeners>& listeners, const ref_ptr<XString>& name, long long roomID,
                   bool keepOpen)
    : SyncObject("Room")
    , m_listeners(listeners)
    , m_members(name, roomID, keepOpen)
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
    m_members.RegisterWith(*this, m_anchors);

    m_userAdapter = new IntArrayAdapter();
    m_userAdapter->SetValueInsertedCallback(CreateCallback2(this, &RoomImpl::OnUserAdded));
    m_userAdapter->SetValueRemovedCallback(CreateCallback2(this, &RoomImpl::OnUserRemoved));
    m_members.m_users.AddListener(m_userAdapter.get());
}

// With three users, indexes 0 to 2 are valid; -1 and 3 return -1 without touching the array.
int RoomImpl::GetUserID(int index) const
{
    if (index < 0 || index >= m_members.m_users.GetCount())
    {
        return -1;
    }
    return m_members.m_users.Get(index);
}

void RoomImpl::SetKeepOpen(bool keepOpen)
{
    m_members.m_keepOpen.Set(keepOpen);
}

void RoomImpl::OnUserAdded(int index, int userID)
{
    // A room built without a listener list still tracks its users but announces nothing.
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
