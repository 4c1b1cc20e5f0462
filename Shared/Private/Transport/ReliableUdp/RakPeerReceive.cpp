// The reliable-UDP peer's inboxes: a message from a remote checked and queued for the
// owner (Deliver), the layer's notices, the owner's Receive, the release of what it took
// (any thread), and the closure of a connection over one of its bounds. Queuing runs
// under m_mutex; see RakPeerImpl.h for the inboxes and their counters.

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>

#include <deque>
#include <utility>

namespace RakNet
{
namespace detail
{

void DestroyReceived(ReceivedPacket* packet)
{
    if (packet->closureOf)
    {
        packet->closureOf->closureUnheard.store(false, std::memory_order_relaxed);
    }
    if (packet->countedIn)
    {
        packet->countedIn->messages.fetch_sub(1, std::memory_order_relaxed);
        packet->countedIn->bytes.fetch_sub(packet->cost, std::memory_order_relaxed);
        packet->countedIn.reset();
    }
    // A received ENet packet belongs to nobody but us once dispatched (see RakPeerImpl.h).
    if (packet->enetPacket != nullptr)
    {
        enet_packet_destroy(packet->enetPacket);
    }
    delete packet;
}

Packet* RakPeer::Receive()
{
    ReceivedPacket* packet = nullptr;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        while (packet == nullptr && !m_rotation.empty())
        {
            std::shared_ptr<Inbox> inbox = std::move(m_rotation.front());
            m_rotation.pop_front();
            if (inbox->queued.empty())
            {
                // Emptied by a discard while it waited for its turn.
                inbox->inRotation = false;
                continue;
            }
            packet = inbox->queued.front();
            inbox->queued.pop_front();
            if (inbox->queued.empty())
            {
                inbox->inRotation = false;
            }
            else
            {
                m_rotation.push_back(std::move(inbox));
            }
        }
        if (packet == nullptr)
        {
            return nullptr;
        }
        // An owner that takes packets but leaves some (it takes a limited number per
        // pass) needs the next cycle at once, not when its wait times out. Asked for
        // here, once per cycle, rather than whenever a cycle queues packets: an owner
        // that takes the one packet a cycle brought is not woken for a pass with
        // nothing to do, which would hold this lock while its host thread answers.
        if (!m_rotation.empty() && !m_wakeAskedSinceCycle)
        {
            m_wakeAskedSinceCycle = true;
            wake = m_event;
        }
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    return packet;
}

void RakPeer::DeallocatePacket(Packet* packet)
{
    ReleasePacket(packet);
}

void RakPeer::Enqueue(const std::shared_ptr<Inbox>& inbox, ReceivedPacket* packet)
{
    inbox->queued.push_back(packet);
    if (!inbox->inRotation)
    {
        inbox->inRotation = true;
        m_rotation.push_back(inbox);
    }
}

void RakPeer::QueueNotice(MessageID id, const Connection* connection)
{
    ReceivedPacket* packet = new ReceivedPacket();
    packet->noticeData[0] = id;
    packet->data = packet->noticeData;
    packet->length = 1;
    packet->bitSize = 8;
    packet->systemAddress = connection->address;
    packet->guid = connection->guid;
    packet->wasGeneratedLocally = true;
    Enqueue(connection->inbox, packet);
}

void RakPeer::Deliver(Connection* connection, ENetPacket* packet, const unsigned char* data, size_t length,
                      PendingLogs& logs)
{
    connection->lastHeard = Clock::now();
    const unsigned char id = data[0];
    if (id < ID_USER_PACKET_ENUM)
    {
        if (id == kAcceptedMarker && length == 1 && !connection->incoming)
        {
            if (connection->state == State::AwaitingAcceptance)
            {
                SetState(connection, State::Connected);
                ApplyTimeouts(connection, LostTimeoutOf(connection));
                QueueNotice(ID_CONNECTION_REQUEST_ACCEPTED, connection);
            }
        }
        else if (!connection->reservedDropLogged)
        {
            // Only the layer makes its notices; the rest of these drops go unlogged.
            connection->reservedDropLogged = true;
            ++logs.reservedDrops;
            logs.reservedId = id;
            logs.reservedFrom = connection->address;
        }
        enet_packet_destroy(packet);
        return;
    }
    if (connection->state == State::AwaitingAcceptance)
    {
        // The remote sends nothing on a connection before accepting it, so its first
        // message accepts it even when the marker is late on another channel.
        SetState(connection, State::Connected);
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        QueueNotice(ID_CONNECTION_REQUEST_ACCEPTED, connection);
    }
    ReceivedPacket* received = new ReceivedPacket();
    received->enetPacket = packet;
    received->data = const_cast<unsigned char*>(data);
    received->length = static_cast<unsigned int>(length);
    received->bitSize = static_cast<BitSize_t>(length * 8u);
    received->systemAddress = connection->address;
    received->guid = connection->guid;
    received->wasGeneratedLocally = false;
    received->cost = length + g_receivedPacketOverhead.load(std::memory_order_relaxed);
    received->countedIn = connection->inbox;
    Inbox& inbox = *connection->inbox;
    const uint64_t messages = inbox.messages.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = inbox.bytes.fetch_add(received->cost, std::memory_order_relaxed) + received->cost;
    Enqueue(connection->inbox, received);
    if (messages > g_maxReceivedMessages.load(std::memory_order_relaxed) ||
        bytes > g_maxReceivedBytes.load(std::memory_order_relaxed))
    {
        CloseForBacklog(connection, BacklogClosure{connection->address, false, messages, bytes}, logs);
    }
}

void RakPeer::CloseForBacklog(Connection* connection, const BacklogClosure& closure, PendingLogs& logs)
{
    logs.closures.push_back(closure);
    const bool ownerKnows = connection->state == State::Connected;
    // What the owner has not taken goes: queued packets now (notices stay, in their
    // order), packets handed out when the owner looks at them.
    Inbox& inbox = *connection->inbox;
    inbox.discarded.store(true, std::memory_order_relaxed);
    std::deque<ReceivedPacket*> kept;
    for (ReceivedPacket* packet : inbox.queued)
    {
        if (packet->wasGeneratedLocally)
        {
            kept.push_back(packet);
        }
        else
        {
            logs.discarded.push_back(packet);
        }
    }
    inbox.queued.swap(kept);
    DropOvertaken(connection);
    DropHeld(connection);
    connection->disconnectWhenFed = false;
    connection->waitingOver = false;
    // ENet drops what it holds either way and tells the remote reliably; its DISCONNECT
    // event (or its time-out) frees the record, without a second notice.
    enet_peer_disconnect(connection->peer, kCodeClosed);
    if (ownerKnows)
    {
        QueueNotice(ID_CONNECTION_LOST, connection);
        inbox.queued.back()->closureOf = connection->inbox;
        inbox.closureUnheard.store(true, std::memory_order_relaxed);
        m_closedUnheard.push_back(ClosedUnheard{connection->guid, connection->address, connection->inbox});
    }
    SetState(connection, State::Closing);
}

bool RakPeer::IsClosedUnheard(const AddressOrGUID& target)
{
    bool found = false;
    for (size_t i = 0; i < m_closedUnheard.size();)
    {
        const ClosedUnheard& entry = m_closedUnheard[i];
        if (!entry.inbox->closureUnheard.load(std::memory_order_relaxed))
        {
            m_closedUnheard[i] = m_closedUnheard.back();
            m_closedUnheard.pop_back();
            continue;
        }
        found = found || (target.rakNetGuid != UNASSIGNED_RAKNET_GUID ? entry.guid == target.rakNetGuid
                                                                        : entry.address == target.systemAddress);
        ++i;
    }
    return found;
}

} // namespace detail

using detail::DestroyReceived;
using detail::ReceivedPacket;

void RakPeerInterface::ReleasePacket(Packet* packet)
{
    if (packet != nullptr)
    {
        DestroyReceived(static_cast<ReceivedPacket*>(packet));
    }
}

bool RakPeerInterface::IsPacketDiscarded(const Packet* packet)
{
    const ReceivedPacket* received = static_cast<const ReceivedPacket*>(packet);
    return received != nullptr && received->countedIn &&
           received->countedIn->discarded.load(std::memory_order_relaxed);
}

} // namespace RakNet
