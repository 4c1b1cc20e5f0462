// The reliable-UDP peer's update cycle: ENet's events taken in on the owner's thread under
// m_mutex, held packets fed once ENet has taken in the acknowledgements, and the lines
// noted under the lock written after it is released (WriteLogs).

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "Private/Transport/Platform/Sockets.h"
#include "Public/Log.h"

namespace RakNet
{
namespace detail
{

namespace
{

// An update cycle handles at most this many ENet events; the rest wait for the next
// cycle, which the peer's wake-up event then asks for at once.
const unsigned int kMaxEventsPerCycle = 4096;

// Lines noted under the lock repeat at most this often when a peer can cause them.
const Clock::duration kLogInterval = std::chrono::seconds(1);

// What the intercept hook leaves in ENet's event to make enet_host_service return at
// once after the last datagram waiting (see RunUpdateCycle). ENet never makes an event
// of this kind without a peer.
const ENetEventType kHeldMarkType = ENET_EVENT_TYPE_DISCONNECT;
const enet_uint32 kHeldMarkData = 0x41434B53;

} // namespace

thread_local RakPeer* t_servicingPeer = nullptr;

bool RakPeer::RunUpdateCycle(BitStream& updateBitStream)
{
    PendingLogs logs;
    RakNetSmartPtr<SignaledEvent> wake;
    {
        Korvix::ScopedLock lock(m_mutex);
        if (m_host == nullptr)
        {
            return false;
        }
        t_servicingPeer = this;
        // enet_host_service reads every datagram waiting and then sends at once what
        // they made it owe, its acknowledgements above all, before the owner has read
        // anything: each remote would get them in a datagram of their own, and the
        // owner's answer in another. When the owner promises a flush after this cycle,
        // the intercept hook marks the event after the last datagram waiting, which makes
        // ENet return before it sends; the events it queued are then taken without
        // another call (which would send first), and the acknowledgements leave with the
        // owner's answers. Only while the owner's passes are short (kMaxAcknowledgementHold).
        m_holdingAcknowledgements = t_flushDeferred && m_recentPass < kMaxAcknowledgementHold;
        if (m_link != nullptr)
        {
            m_link->BeforeService(m_host);
        }
        ENetEvent event;
        unsigned int handled = 0;
        bool held = false;
        while (handled < kMaxEventsPerCycle)
        {
            const int result = held ? enet_host_check_events(m_host, &event) : enet_host_service(m_host, &event, 0);
            if (result == 0)
            {
                break;
            }
            if (result < 0)
            {
                // A socket error ends this cycle; the next one carries on.
                ++logs.serviceErrors;
                logs.serviceErrno = errno;
                break;
            }
            if (event.type == kHeldMarkType && event.peer == nullptr && event.data == kHeldMarkData)
            {
                held = true;
                continue;
            }
            ++handled;
            HandleEvent(event, logs);
        }
        m_holdingAcknowledgements = false;
        t_servicingPeer = nullptr;
        if (t_flushDeferred)
        {
            m_passUnderway = true;
            m_passStart = Clock::now();
        }
        // ENet has taken in the acknowledgements: room for packets held back.
        if (m_connectionsHolding != 0)
        {
            bool fed = false;
            for (auto& entry : m_connections)
            {
                fed = Feed(entry.second.get(), logs) || fed;
            }
            if (fed)
            {
                enet_host_flush(m_host);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= m_nextTimeoutCheck)
        {
            m_nextTimeoutCheck = now + kTimeoutCheckInterval;
            CheckTimeouts(now, logs);
        }

        // Ask for the next cycle at once when events are left beyond this cycle's
        // share. Packets the owner leaves while taking them ask for it from Receive. An
        // owner that takes nothing (its own queue is full) is not woken again, so it
        // sleeps instead of spinning.
        m_wakeAskedSinceCycle = false;
        if (handled == kMaxEventsPerCycle)
        {
            wake = m_event;
        }
    }
    if (!wake.IsNull())
    {
        wake->SetEvent();
    }
    WriteLogs(logs);
    return true;
}

void RakPeer::MarkLastDatagram(ENetEvent* event) const
{
    // ENet keeps handling the datagram it has just read, and returns from
    // enet_host_service when it is done with it if the event is no longer empty. The
    // next datagram's arrival wakes the owner for the next cycle.
    if (m_holdingAcknowledgements && event != nullptr && event->type == ENET_EVENT_TYPE_NONE &&
        !Korvix::Platform::DatagramWaiting(m_host->socket))
    {
        event->type = kHeldMarkType;
        event->peer = nullptr;
        event->data = kHeldMarkData;
    }
}

void RakPeer::HandleEvent(const ENetEvent& event, PendingLogs& logs)
{
    ENetPeer* peer = event.peer;
    Connection* connection = static_cast<Connection*>(peer->data);
    switch (event.type)
    {
    case ENET_EVENT_TYPE_CONNECT:
    {
        if (connection != nullptr && !connection->incoming && connection->state == State::Connecting)
        {
            // Connected at ENet's level; 16 waits for the remote's acceptance.
            SetState(connection, State::AwaitingAcceptance);
            connection->lastHeard = Clock::now();
            if (m_accessKey.IsSet())
            {
                StartKeyExchange(connection, logs);
            }
            return;
        }
        if (connection != nullptr)
        {
            // ENet reused a slot we still track: that connection is gone.
            FreeConnection(connection);
        }
        connection = NewConnection(peer, true);
        connection->address = SystemAddress::FromBinary(peer->address.host, peer->address.port);
        connection->externalId = event.data != 0 ? SystemAddress::FromBinary(event.data, m_host->address.port)
                                                 : UNASSIGNED_SYSTEM_ADDRESS;
        if (!HasFreeIncomingSlot())
        {
            connection->state = State::Refused;
            enet_peer_disconnect(peer, kCodeRefused);
            ++logs.refusals;
            logs.refusedFrom = connection->address;
            return;
        }
        if (m_accessKey.IsSet())
        {
            // The owner hears of it once the remote has proved the key.
            if (IsOverExchangeLimit(connection->address))
            {
                connection->state = State::Refused;
                enet_peer_disconnect(peer, kCodeRefused);
                ++logs.refusals;
                logs.refusedFrom = connection->address;
                return;
            }
            SetState(connection, State::Exchanging);
            m_byAddress[connection->address] = connection;
            ApplyTimeouts(connection, LostTimeoutOf(connection));
            connection->deadline = Clock::now() + std::chrono::milliseconds(kKeyExchangeDeadlineMs);
            StartKeyExchange(connection, logs);
            return;
        }
        SetState(connection, State::Connected);
        m_byAddress[connection->address] = connection;
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        ENetPacket* accepted = enet_packet_create(&kAcceptedMarker, 1, ENET_PACKET_FLAG_RELIABLE);
        if (accepted != nullptr && enet_peer_send(peer, 0, accepted) != 0)
        {
            enet_packet_destroy(accepted);
        }
        QueueNotice(ID_NEW_INCOMING_CONNECTION, connection);
        return;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
    {
        if (connection == nullptr)
        {
            return;
        }
        MessageID notice = 0;
        switch (connection->state)
        {
        case State::AwaitingAcceptance:
            if (connection->secure && event.data != kCodeRefused && event.data != 0)
            {
                // Closed by the remote in the key exchange: it did not take our key.
                QueueKeyNotice(KeyNotice::Refused, connection);
                logs.keyLines.push_back(KeyLine{connection->address, "the remote closed the connection during the key exchange"});
                FreeConnection(connection);
                return;
            }
            notice = event.data == kCodeRefused ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_CONNECTION_ATTEMPT_FAILED;
            break;
        case State::Connecting:
            notice = event.data == kCodeRefused ? ID_NO_FREE_INCOMING_CONNECTIONS : ID_CONNECTION_ATTEMPT_FAILED;
            break;
        case State::Exchanging:
            // The owner never heard of it; the refusal is still worth its line.
            logs.keyLines.push_back(KeyLine{connection->address, "the remote closed the connection during the key exchange"});
            break;
        case State::Connected:
            // ENet reports a time-out with data 0; a remote that closes sends its code.
            notice = event.data == 0 ? ID_CONNECTION_LOST : ID_DISCONNECTION_NOTIFICATION;
            break;
        case State::Refused:
        case State::Closing:
        case State::None:
            break;
        }
        if (notice != 0)
        {
            QueueNotice(notice, connection);
        }
        FreeConnection(connection);
        return;
    }
    case ENET_EVENT_TYPE_RECEIVE:
        HandleReceive(connection, event.packet, event.channelID, logs);
        return;
    case ENET_EVENT_TYPE_NONE:
        return;
    }
}

void RakPeer::HandleReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    if (connection == nullptr ||
        (connection->state != State::Connected && connection->state != State::AwaitingAcceptance &&
         connection->state != State::Exchanging) ||
        packet->dataLength == 0)
    {
        enet_packet_destroy(packet);
        return;
    }
    if (connection->secure)
    {
        HandleSealedReceive(connection, packet, channel, logs);
        return;
    }
    if (SecureChannel::IsExchangeMessage(packet->data, packet->dataLength))
    {
        // The remote has an access key and we have none.
        enet_packet_destroy(packet);
        connection->lastHeard = Clock::now();
        EndForKey(connection,
                  connection->incoming ? "the remote has an access key and this side has none"
                                       : "the server requires an access key and this side has none",
                  KeyNotice::RemoteRequiresKey, logs);
        return;
    }
    Deliver(connection, packet, packet->data, packet->dataLength, logs);
}

void RakPeer::WriteLogs(PendingLogs& logs)
{
    for (ReceivedPacket* packet : logs.discarded)
    {
        DestroyReceived(packet);
    }
    logs.discarded.clear();
    for (const BacklogClosure& closure : logs.closures)
    {
        // Each closure once, whatever the rate: it ends the connection.
        if (closure.sending)
        {
            KVX_LOG_ERROR("Closed the connection with %s: %llu bytes waiting to go to it for %u ms, over the "
                          "limit of %llu bytes",
                          closure.address.ToString(true), static_cast<unsigned long long>(closure.bytes),
                          g_maxWaitingMs.load(std::memory_order_relaxed),
                          static_cast<unsigned long long>(g_maxWaitingBytes.load(std::memory_order_relaxed)));
        }
        else
        {
            KVX_LOG_ERROR("Closed the connection with %s: %llu messages of %llu bytes received and not yet taken, "
                          "over the limit of %u messages or %llu bytes",
                          closure.address.ToString(true), static_cast<unsigned long long>(closure.count),
                          static_cast<unsigned long long>(closure.bytes),
                          g_maxReceivedMessages.load(std::memory_order_relaxed),
                          static_cast<unsigned long long>(g_maxReceivedBytes.load(std::memory_order_relaxed)));
        }
    }
    if (logs.heldRefusals != 0)
    {
        KVX_LOG_WARNING("Dropped %u messages waiting to go: ENet refused them", logs.heldRefusals);
    }
    for (const KeyLine& line : logs.keyLines)
    {
        // Each once, whatever the rate: it ends the connection.
        KVX_LOG_ERROR("Closed the connection with %s: %s", line.address.ToString(true), line.what);
    }
    if (logs.reservedDrops == 0 && logs.refusals == 0 && logs.serviceErrors == 0 && logs.duplicates == 0)
    {
        return;
    }
    const Clock::time_point now = Clock::now();
    bool logReserved = false;
    bool logRefusal = false;
    bool logServiceError = false;
    bool logDuplicate = false;
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        if (logs.reservedDrops != 0 && now - m_lastReservedLog >= kLogInterval)
        {
            m_lastReservedLog = now;
            logReserved = true;
        }
        if (logs.refusals != 0 && now - m_lastRefusalLog >= kLogInterval)
        {
            m_lastRefusalLog = now;
            logRefusal = true;
        }
        if (logs.serviceErrors != 0 && now - m_lastServiceErrorLog >= kLogInterval)
        {
            m_lastServiceErrorLog = now;
            logServiceError = true;
        }
        if (logs.duplicates != 0 && now - m_lastDuplicateLog >= kLogInterval)
        {
            m_lastDuplicateLog = now;
            logDuplicate = true;
        }
    }
    if (logReserved)
    {
        KVX_LOG_WARNING("Dropped a message with the reserved identifier %u from %s", logs.reservedId,
                        logs.reservedFrom.ToString(true));
    }
    if (logRefusal)
    {
        KVX_LOG_INFO("Refused a connection from %s: no free incoming connection", logs.refusedFrom.ToString(true));
    }
    if (logServiceError)
    {
        KVX_LOG_WARNING("Socket error %d in the reliable-UDP update cycle", logs.serviceErrno);
    }
    if (logDuplicate)
    {
        KVX_LOG_WARNING("Dropped a sealed message from %s that was already received", logs.duplicateFrom.ToString(true));
    }
}

} // namespace detail
} // namespace RakNet
