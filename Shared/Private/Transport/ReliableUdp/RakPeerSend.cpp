// The reliable-UDP peer's sending: Send, and what waits to go to each connection (held
// packets, and the account of what ENet holds). Send runs on any thread; the rest under
// m_mutex, from Send, from the update cycle's feed and from closing a connection. See
// RakPeerImpl.h for how packets are fed to ENet.

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>

#include <algorithm>
#include <deque>

#include "Public/Log.h"

namespace RakNet
{
namespace detail
{

namespace
{

// Sending: what is handed to ENet at a time per connection (see RakPeerImpl.h). Above ENet's
// largest window (64 KiB), so that a fast connection's window is always full, and small
// enough that ENet's walk over a slow connection's queue stays short.
const uint64_t kFeedAheadBytes = 128 * 1024;
const uint32_t kMaxPacketsInEnet = 4096;

// A message to one connection of a keyed peer up to this size is sealed under the lock
// (about a microsecond); a larger one outside it (see RakPeerImpl.h).
const size_t kSealUnderLockBytes = 4096;

void ENET_CALLBACK OnSentPacketFreed(ENetPacket* packet)
{
    SendAccount* account = static_cast<SendAccount*>(packet->userData);
    account->bytesInEnet -= packet->dataLength;
    --account->packetsInEnet;
    account->Release();
}

} // namespace

// Set by RakPeerInterface::FlushDeferral on this thread.
thread_local bool t_flushDeferred = false;

uint32_t RakPeer::Send(const char* data, const int length, PacketPriority priority, PacketReliability reliability,
                       char orderingChannel, const AddressOrGUID systemIdentifier, bool broadcast,
                       uint32_t forceReceiptNumber)
{
    const unsigned int channel = static_cast<unsigned char>(orderingChannel);
    if (data == nullptr || length <= 0)
    {
        KVX_LOG_ERROR("Send refused: no data");
        return 0;
    }
    if (static_cast<unsigned int>(length) > kMaximumMessageSize)
    {
        KVX_LOG_ERROR("Send refused: a message of %d bytes is over the limit of %u bytes", length,
                      kMaximumMessageSize);
        return 0;
    }
    if (static_cast<int>(priority) < 0 || priority >= NUMBER_OF_PRIORITIES ||
        static_cast<int>(reliability) < 0 || reliability >= NUMBER_OF_RELIABILITIES ||
        channel >= kNumberOfOrderingChannels)
    {
        KVX_LOG_ERROR("Send refused: priority %d, reliability %d or channel %u out of range",
                      static_cast<int>(priority), static_cast<int>(reliability), channel);
        return 0;
    }

    enet_uint32 flags = ENET_PACKET_FLAG_RELIABLE;
    if (reliability == UNRELIABLE)
    {
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
    }
    else if (reliability == UNRELIABLE_SEQUENCED)
    {
        flags = 0;
    }
    // Copied outside the lock (see RakPeerImpl.h). A broadcast copies once per connection
    // under the lock instead: each connection's account needs a packet of its own.
    ENetPacket* packet = nullptr;
    // A keyed connection's channel; the packet is sealed for it (see RakPeerImpl.h). A small
    // message to one connection of a keyed peer is made under the lock instead, where
    // sealing it costs less than taking the lock twice.
    std::shared_ptr<SecureChannel> sealer;
    const bool makeUnderLock = !broadcast && m_everKeyed.load(std::memory_order_relaxed) &&
                               static_cast<size_t>(length) <= kSealUnderLockBytes;
    if (!broadcast && !makeUnderLock)
    {
        if (m_everKeyed.load(std::memory_order_relaxed))
        {
            sealer = FindChannel(systemIdentifier);
        }
        packet = sealer ? CreateSealed(*sealer, channel, data, static_cast<size_t>(length), flags)
                        : enet_packet_create(data, static_cast<size_t>(length), flags);
        if (packet == nullptr)
        {
            KVX_LOG_ERROR("Send refused: out of memory for a message of %d bytes", length);
            return 0;
        }
    }

    bool sent = false;
    bool started = false;
    bool connected = false;
    bool quiet = false;
    bool flush = false;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host != nullptr)
        {
            started = true;
            const Clock::time_point now = Clock::now();
            if (broadcast)
            {
                const Connection* excluded = systemIdentifier.IsUndefined() ? nullptr : Find(systemIdentifier);
                for (const auto& entry : m_connections)
                {
                    Connection* connection = entry.second.get();
                    if (connection == excluded || connection->state != State::Connected)
                    {
                        continue;
                    }
                    connected = true;
                    ENetPacket* copy =
                        connection->secure
                            ? CreateSealed(*connection->secure, channel, data, static_cast<size_t>(length), flags)
                            : enet_packet_create(data, static_cast<size_t>(length), flags);
                    if (copy == nullptr)
                    {
                        continue;
                    }
                    const bool idle = enet_list_empty(&connection->peer->outgoingCommands);
                    const SendOutcome outcome = SendOn(connection, static_cast<enet_uint8>(channel), copy);
                    sent = sent || outcome != SendOutcome::Refused;
                    flush = flush || (outcome == SendOutcome::HandedToEnet && idle);
                    NoteWaiting(connection, now);
                }
            }
            else
            {
                Connection* connection = Find(systemIdentifier);
                const SecureChannel* sealedFor = sealer.get();
                if (makeUnderLock && connection != nullptr && connection->state == State::Connected)
                {
                    packet = connection->secure ? CreateSealed(*connection->secure, channel, data,
                                                               static_cast<size_t>(length), flags)
                                                : enet_packet_create(data, static_cast<size_t>(length), flags);
                    sealedFor = connection->secure.get();
                }
                // Sealed for this very connection, or plain for a plain one.
                connected = connection != nullptr && connection->state == State::Connected &&
                            connection->secure.get() == sealedFor;
                if (connected && packet != nullptr)
                {
                    const bool idle = enet_list_empty(&connection->peer->outgoingCommands);
                    const SendOutcome outcome = SendOn(connection, static_cast<enet_uint8>(channel), packet);
                    packet = nullptr;
                    sent = outcome != SendOutcome::Refused;
                    flush = outcome == SendOutcome::HandedToEnet && idle;
                    NoteWaiting(connection, now);
                }
                else
                {
                    quiet = IsClosedUnheard(systemIdentifier);
                }
            }
            // Out at once on this thread, whatever the priority: queued for the next cycle
            // it would wait for the owner's next pass, and a reply would wait with it.
            // Only when nothing was waiting before it, though: what waits is held back by
            // ENet's window and leaves as acknowledgements come in, and every flush walks
            // all that waits. A caller that defers flushing flushes itself later. A packet
            // the layer holds back leaves when an update cycle feeds it to ENet.
            if (sent && ((flush && !t_flushDeferred) || priority == IMMEDIATE_PRIORITY))
            {
                enet_host_flush(m_host);
                if (priority == IMMEDIATE_PRIORITY)
                {
                    wake = m_event;
                }
            }
        }
    }
    if (packet != nullptr)
    {
        // Never handed over: nobody else knows of it.
        enet_packet_destroy(packet);
    }

    if (!sent)
    {
        if (quiet)
        {
            // The owner has not yet heard that the layer closed this connection, and the
            // closure's line has said why.
        }
        else if (!started)
        {
            KVX_LOG_WARNING("Send refused: the peer is not started");
        }
        else if (broadcast && !connected)
        {
            KVX_LOG_WARNING("Send refused: no connection to broadcast to");
        }
        else
        {
            const char* target = systemIdentifier.rakNetGuid != UNASSIGNED_RAKNET_GUID
                                     ? systemIdentifier.rakNetGuid.ToString()
                                     : systemIdentifier.systemAddress.ToString(true);
            if (connected)
            {
                KVX_LOG_WARNING("Send refused by ENet: %d bytes on channel %u to %s", length, channel, target);
            }
            else
            {
                KVX_LOG_WARNING("Send refused: no connection to %s", target);
            }
        }
        return 0;
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    if (forceReceiptNumber != 0)
    {
        return forceReceiptNumber;
    }
    uint32_t receipt;
    do
    {
        receipt = m_nextReceipt.fetch_add(1, std::memory_order_relaxed);
    } while (receipt == 0);
    return receipt;
}

uint64_t RakPeer::GetBytesWaitingToSend(const AddressOrGUID target) const
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    return connection == nullptr ? 0 : BytesWaiting(connection);
}

RakPeerInterface::BacklogForTesting RakPeer::GetBacklogForTesting(const AddressOrGUID target)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    if (connection == nullptr)
    {
        return BacklogForTesting{-1, -1, -1, -1};
    }
    long long commands = 0;
    for (ENetListIterator command = enet_list_begin(&connection->peer->outgoingCommands);
         command != enet_list_end(&connection->peer->outgoingCommands); command = enet_list_next(command))
    {
        ++commands;
    }
    return BacklogForTesting{static_cast<long long>(connection->inbox->messages.load()),
                             static_cast<long long>(connection->inbox->bytes.load()),
                             static_cast<long long>(connection->heldBytes), commands};
}

void RakPeer::Flush()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_host != nullptr)
    {
        enet_host_flush(m_host);
    }
    if (m_passUnderway)
    {
        m_passUnderway = false;
        // One short pass between long ones says little about the next.
        m_recentPass = std::max(Clock::now() - m_passStart, m_recentPass - m_recentPass / 8);
    }
}

RakPeer::SendOutcome RakPeer::SendOn(Connection* connection, enet_uint8 channel, ENetPacket* packet)
{
    // Unsequenced packets keep no order with anything, and ENet sends them whatever its
    // window: they never wait. Everything else waits behind what already waits, so that
    // ENet numbers each connection's packets in the order they were sent.
    const bool unsequenced = (packet->flags & ENET_PACKET_FLAG_UNSEQUENCED) != 0;
    if (unsequenced || (connection->held.empty() && EnetHasRoom(connection)))
    {
        return HandToEnet(connection, channel, packet) ? SendOutcome::HandedToEnet : SendOutcome::Refused;
    }
    if (connection->held.empty())
    {
        ++m_connectionsHolding;
    }
    connection->held.push_back(HeldPacket{packet, channel});
    connection->heldBytes += packet->dataLength;
    return SendOutcome::Held;
}

bool RakPeer::EnetHasRoom(const Connection* connection) const
{
    // What ENet holds of the connection, less what is in flight, is what it has yet to
    // send; more than that is in ENet only while a large packet is partly acknowledged.
    const SendAccount& account = *connection->account;
    const uint64_t inFlight = connection->peer->reliableDataInTransit;
    const uint64_t unsent = account.bytesInEnet > inFlight ? account.bytesInEnet - inFlight : 0;
    return unsent < kFeedAheadBytes && account.packetsInEnet < kMaxPacketsInEnet;
}

bool RakPeer::HandToEnet(Connection* connection, enet_uint8 channel, ENetPacket* packet)
{
    SendAccount& account = *connection->account;
    packet->freeCallback = &OnSentPacketFreed;
    packet->userData = &account;
    ++account.references;
    account.bytesInEnet += packet->dataLength;
    ++account.packetsInEnet;
    if (enet_peer_send(connection->peer, channel, packet) != 0)
    {
        // Refused (the remote is going): the free callback undoes the count.
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

bool RakPeer::Feed(Connection* connection, PendingLogs& logs)
{
    bool fed = false;
    while (!connection->held.empty() && EnetHasRoom(connection))
    {
        const HeldPacket next = connection->held.front();
        connection->held.pop_front();
        connection->heldBytes -= next.packet->dataLength;
        if (connection->held.empty())
        {
            --m_connectionsHolding;
        }
        if (!HandToEnet(connection, next.channel, next.packet))
        {
            // ENet takes nothing more from this connection.
            logs.heldRefusals += 1 + static_cast<unsigned int>(connection->held.size());
            DropHeld(connection);
            break;
        }
        fed = true;
    }
    if (connection->held.empty() && connection->disconnectWhenFed)
    {
        connection->disconnectWhenFed = false;
        enet_peer_disconnect_later(connection->peer, kCodeClosed);
    }
    return fed;
}

void RakPeer::DropHeld(Connection* connection)
{
    if (connection->held.empty())
    {
        return;
    }
    for (const HeldPacket& held : connection->held)
    {
        enet_packet_destroy(held.packet);
    }
    connection->held.clear();
    connection->heldBytes = 0;
    --m_connectionsHolding;
}

uint64_t RakPeer::BytesWaiting(const Connection* connection) const
{
    return connection->heldBytes + connection->account->bytesInEnet;
}

void RakPeer::NoteWaiting(Connection* connection, Clock::time_point now)
{
    // The time over the bound starts when a send crosses it, not at the next check.
    if (!connection->waitingOver && BytesWaiting(connection) > g_maxWaitingBytes.load(std::memory_order_relaxed))
    {
        connection->waitingOver = true;
        connection->waitingOverSince = now;
    }
}

} // namespace detail

using detail::t_flushDeferred;

RakPeerInterface::FlushDeferral::FlushDeferral(bool defer) : m_previous(t_flushDeferred)
{
    t_flushDeferred = defer;
}

RakPeerInterface::FlushDeferral::~FlushDeferral()
{
    t_flushDeferred = m_previous;
}

} // namespace RakNet
