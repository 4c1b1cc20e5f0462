/*
 * Joins two connections through a shared, mutex-guarded Link that holds one queue per direction.
 * Send copies a message into the other side's queue; DeliverOne takes the oldest entry from its
 * own side's queue and passes it to Dispatch, or to NotifyEvent when it marks a close. State
 * changes under the lock, but listeners are called after it is released, because they may send or
 * query the connection and the mutex is not recursive. Connect, Disconnect and Drop change the
 * connected flags first and then notify in the same way.
 */
#include "Support/InMemoryConnection.h"

#include <atomic>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Test
{

namespace
{
// Shared by all pairs in the process: fetch_add returns the old value, so the first pair gets 1
// and 2, and the next 3 and 4.
std::atomic<unsigned long long> s_nextGuid(1);
}

std::pair<ref_ptr<InMemoryConnection>, ref_ptr<InMemoryConnection>> InMemoryConnection::CreatePair(bool connected)
{
    ref_ptr<Link> link = new Link();
    link->open = connected;
    ref_ptr<InMemoryConnection> a = new InMemoryConnection(link, 0, connected);
    ref_ptr<InMemoryConnection> b = new InMemoryConnection(link, 1, connected);
    return std::make_pair(a, b);
}

// The link keeps plain pointers to its ends. Counted references there would form a cycle with
// m_link, and neither side would ever be destroyed.
InMemoryConnection::InMemoryConnection(const ref_ptr<Link>& link, int side, bool connected)
    : m_link(link)
    , m_side(side)
    , m_connected(connected)
    , m_guid(s_nextGuid.fetch_add(1))
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->ends[m_side] = this;
}

// Queues no close, so the peer gets no event and still counts as connected, though what it sends
// from now on is dropped. Messages already queued for the peer stay deliverable.
InMemoryConnection::~InMemoryConnection()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->ends[m_side] = nullptr;
    m_link->open = false;
}

bool InMemoryConnection::IsConnected() const
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return m_connected;
}

// Empty once the other side has been destroyed.
ref_ptr<InMemoryConnection> InMemoryConnection::GetPeer() const
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return ref_ptr<InMemoryConnection>(m_link->ends[1 - m_side]);
}

// The bytes are copied, so the caller may reuse the message at once. Side 0 pushes to queues[1]
// and side 1 to queues[0]; priority, reliability and channel have no effect.
bool InMemoryConnection::Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority, MessageReliability,
                              MessageChannel, bool)
{
    KVX_ASSERT(msg);
    std::lock_guard<std::mutex> lock(m_link->mutex);
    if (!m_connected)
    {
        KVX_LOG_ERROR("Trying to send a message to a remote host that is not connected");
        return false;
    }
    if (m_refuseSends)
    {
        KVX_LOG_WARNING("Send refused by the test");
        return false;
    }
    // A closed link loses what is sent into it, as a network would: the sender cannot
    // tell, as with a datagram already on its way.
    if (m_link->open)
    {
        m_link->queues[1 - m_side].push_back(Entry{Bytes(msg->GetData(), msg->GetData() + msg->GetSize()), false});
    }
    return true;
}

void InMemoryConnection::SendTo(const ref_ptr<User>&, ClientRole, const ref_ptr<NetworkOutMessage>&, MessagePriority,
                                MessageReliability, MessageChannel, bool)
{
    KVX_LOG_ERROR("InMemoryConnection does not forward addressed messages");
}

void InMemoryConnection::Broadcast(const ref_ptr<NetworkOutMessage>&, MessagePriority, MessageReliability,
                                   MessageChannel, bool)
{
    KVX_LOG_ERROR("InMemoryConnection does not forward broadcasts");
}

void InMemoryConnection::AddListenerAsync(unsigned char messageType, NetworkConnectionListener* listener)
{
    AddListener(messageType, listener);
}

void InMemoryConnection::RemoveListenerAsync(unsigned char messageType, NetworkConnectionListener* listener)
{
    RemoveListener(messageType, listener);
}

ref_ptr<NetworkOutMessage> InMemoryConnection::CreateMessage(unsigned char messageType)
{
    ref_ptr<NetworkOutMessage> msg = new NetworkOutMessageImpl();
    // The identifier has to come first, since Dispatch picks the listeners by the first byte.
    msg->Write(messageType);
    return msg;
}

void InMemoryConnection::ReturnMessage(const ref_ptr<NetworkOutMessage>&)
{
}

void InMemoryConnection::Disconnect()
{
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        if (!m_connected)
        {
            return;
        }
        m_connected = false;
        // If the peer closed first, the link is no longer open and no close is sent back. Clearing
        // this side's queue then also removes the peer's pending close, so listeners hear of one
        // disconnection, not two.
        if (m_link->open)
        {
            m_link->queues[1 - m_side].push_back(Entry{Bytes(), true});
        }
        m_link->open = false;
        m_link->queues[m_side].clear();
    }
    NotifyEvent(&NetworkConnectionListener::OnDisconnected);
}

ref_ptr<XString> InMemoryConnection::GetRemoteAddress() const
{
    return new XString("in-memory");
}

const ref_ptr<XSocket>& InMemoryConnection::GetSocket() const
{
    return m_noSocket;
}

void InMemoryConnection::SetSocket(const ref_ptr<XSocket>&)
{
}

size_t InMemoryConnection::GetPendingCount() const
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    return m_link->queues[m_side].size();
}

// True means an entry was consumed, even a close that finds this side already disconnected and so
// causes no event. Messages sent before the peer closed are still delivered.
bool InMemoryConnection::DeliverOne()
{
    // Listeners may release the last outside reference to this side.
    const ref_ptr<InMemoryConnection> keepAlive(this);
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        std::deque<Entry>& queue = m_link->queues[m_side];
        if (queue.empty())
        {
            return false;
        }
        // Moved out before the lock is released, so a listener can send or deliver again while
        // this entry is being handled.
        entry = std::move(queue.front());
        queue.pop_front();
        if (entry.isClose)
        {
            if (!m_connected)
            {
                return true;
            }
            m_connected = false;
        }
    }

    if (entry.isClose)
    {
        NotifyEvent(&NetworkConnectionListener::OnDisconnected);
    }
    else
    {
        Dispatch(entry.bytes);
    }
    return true;
}

// Also delivers what listeners add to this queue meanwhile, and counts a close: two messages and a
// close give 3. Replies sent to the peer wait in the peer's queue.
size_t InMemoryConnection::DeliverAll()
{
    size_t delivered = 0;
    while (DeliverOne())
    {
        ++delivered;
    }
    return delivered;
}

// With two messages and a close waiting, returns the two in order and leaves the close.
std::vector<InMemoryConnection::Bytes> InMemoryConnection::TakePending()
{
    std::vector<Bytes> taken;
    std::lock_guard<std::mutex> lock(m_link->mutex);
    std::deque<Entry>& queue = m_link->queues[m_side];
    std::deque<Entry> kept;
    for (Entry& entry : queue)
    {
        if (entry.isClose)
        {
            kept.push_back(std::move(entry));
        }
        else
        {
            taken.push_back(std::move(entry.bytes));
        }
    }
    queue.swap(kept);
    return taken;
}

// Bypasses the queue and does not check the connection, so it works on a disconnected side and
// overtakes waiting messages.
void InMemoryConnection::Receive(const Bytes& bytes)
{
    const ref_ptr<InMemoryConnection> keepAlive(this);
    Dispatch(bytes);
}

void InMemoryConnection::Connect()
{
    // Counted references taken under the lock keep both ends alive until both have been told,
    // whatever the first one's listeners release.
    ref_ptr<InMemoryConnection> ends[2];
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->open = true;
        m_link->queues[0].clear();
        m_link->queues[1].clear();
        for (int side = 0; side < 2; ++side)
        {
            if (m_link->ends[side] != nullptr)
            {
                m_link->ends[side]->m_connected = true;
                ends[side] = m_link->ends[side];
            }
        }
    }
    for (const ref_ptr<InMemoryConnection>& end : ends)
    {
        if (end)
        {
            end->NotifyEvent(&NetworkConnectionListener::OnConnected);
        }
    }
}

void InMemoryConnection::Drop()
{
    ref_ptr<InMemoryConnection> ends[2];
    {
        std::lock_guard<std::mutex> lock(m_link->mutex);
        m_link->open = false;
        m_link->queues[0].clear();
        m_link->queues[1].clear();
        for (int side = 0; side < 2; ++side)
        {
            InMemoryConnection* end = m_link->ends[side];
            // Unlike Connect, which tells each living end, this tells just those still connected:
            // after side 0 disconnects with its close undelivered, Drop notifies side 1 alone.
            if (end != nullptr && end->m_connected)
            {
                end->m_connected = false;
                ends[side] = end;
            }
        }
    }
    for (const ref_ptr<InMemoryConnection>& end : ends)
    {
        if (end)
        {
            end->NotifyEvent(&NetworkConnectionListener::OnDisconnected);
        }
    }
}

void InMemoryConnection::Dispatch(const Bytes& bytes)
{
    if (bytes.empty())
    {
        return;
    }
    // Held for the pass: a listener may remove itself, or every listener, meanwhile.
    const ref_ptr<ListenerList<NetworkConnectionListener>> list = m_listeners.Find(bytes[0]);
    if (!list)
    {
        return;
    }
    const ref_ptr<NetworkConnection> self(this);
    // Runs backwards so that a listener removing itself does not shift those still to come: with
    // three, removing index 2 leaves 1 and 0 in place.
    for (int i = list->GetListenerCount() - 1; i >= 0; --i)
    {
        // Each listener reads the message from just after its identifier.
        NetworkInMessageImpl reader(bytes.data(), static_cast<unsigned int>(bytes.size()));
        reader.ReadByte();
        list->NotifyListener(i, &NetworkConnectionListener::OnMessageReceived, self, reader);
    }
}

// Callers must have released the link's mutex. The local reference keeps this side alive if a
// listener drops the last outside one.
void InMemoryConnection::NotifyEvent(void (NetworkConnectionListener::*event)(const ref_ptr<NetworkConnection>&))
{
    const ref_ptr<NetworkConnection> self(this);
    // A snapshot: listeners may register or unregister while they are told.
    for (const ref_ptr<ListenerList<NetworkConnectionListener>>& list : m_listeners.Snapshot())
    {
        list->NotifyListeners(event, self);
    }
}

} // namespace Test
} // namespace Korvix
