// The reliable-UDP peer's time-outs: the layer watches each connection's last sign of life
// and its attempt's deadline itself (CheckTimeouts, from the update cycle, under m_mutex),
// sets ENet's own to match, and tells the owner how long it may wait before the next
// cycle (GetMillisecondsUntilNextCycle, the owner's thread).

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>
#include <enet/time.h>

#include <chrono>
#include <cstdint>

namespace RakNet
{
namespace detail
{

void RakPeer::SetTimeoutTime(TimeMS timeMS, const SystemAddress target)
{
    if (timeMS == 0)
    {
        timeMS = kDefaultLostTimeoutMs;
    }
    Korvix::ScopedLock lock(m_mutex);
    if (target == UNASSIGNED_SYSTEM_ADDRESS)
    {
        m_lostTimeoutMs = timeMS;
        for (auto& entry : m_connections)
        {
            Connection* connection = entry.second.get();
            connection->lostTimeoutMs = 0;
            if (connection->state == State::Connected)
            {
                ApplyTimeouts(connection, timeMS);
            }
        }
        return;
    }
    std::unordered_map<SystemAddress, Connection*>::iterator found = m_byAddress.find(target);
    if (found != m_byAddress.end())
    {
        found->second->lostTimeoutMs = timeMS;
        if (found->second->state == State::Connected)
        {
            ApplyTimeouts(found->second, timeMS);
        }
    }
}

int RakPeer::GetMillisecondsUntilNextCycle()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_host == nullptr)
    {
        return -1;
    }
    long long wait = -1;
    const auto due = [&wait](long long ms) {
        if (ms < 0)
        {
            ms = 0;
        }
        if (wait < 0 || ms < wait)
        {
            wait = ms;
        }
    };
    // ENet counts whole milliseconds: one more makes sure its timer has fallen due.
    const enet_uint32 enetNow = enet_time_get();
    const auto dueAtEnetTime = [&](enet_uint32 at) {
        due(ENET_TIME_LESS(enetNow, at) ? static_cast<long long>(ENET_TIME_DIFFERENCE(at, enetNow)) + 1 : 0);
    };
    // Only the peers of known connections: a listening host has hundreds of idle slots.
    for (const auto& entry : m_connections)
    {
        const ENetPeer& peer = *entry.second->peer;
        if (peer.state == ENET_PEER_STATE_DISCONNECTED)
        {
            continue;
        }
        if (!enet_list_empty(&peer.sentReliableCommands))
        {
            // The earliest retransmission (and with it ENet's own time-out check).
            dueAtEnetTime(peer.nextTimeout);
        }
        else
        {
            // A ping once the remote has been quiet for the ping interval.
            dueAtEnetTime(peer.lastReceiveTime + peer.pingInterval);
            if (!enet_list_empty(&peer.outgoingCommands) || !entry.second->held.empty())
            {
                // Queued but not sent with nothing in flight: not expected after a
                // flush and a feed, and never left waiting.
                due(1);
            }
        }
    }

    const long long linkDueMs = m_link != nullptr ? m_link->MillisecondsUntilDue(Clock::now()) : -1;
    if (linkDueMs >= 0)
    {
        due(linkDueMs); // a datagram the simulated link held back falls due
    }

    // The layer's own time-outs; they are checked at most every kTimeoutCheckInterval.
    const Clock::time_point now = Clock::now();
    for (const auto& entry : m_connections)
    {
        const Connection* connection = entry.second.get();
        Clock::time_point at;
        if (connection->state == State::Connecting || connection->state == State::AwaitingAcceptance ||
            connection->state == State::Exchanging)
        {
            at = connection->deadline;
        }
        else if (connection->state == State::Connected)
        {
            at = connection->lastHeard + std::chrono::milliseconds(LostTimeoutOf(connection));
        }
        else if (!connection->waitingOver)
        {
            continue;
        }
        if (connection->waitingOver)
        {
            const Clock::time_point closeAt = connection->waitingOverSince +
                                              std::chrono::milliseconds(g_maxWaitingMs.load(std::memory_order_relaxed));
            if (connection->state != State::Connected || closeAt < at)
            {
                at = closeAt;
            }
        }
        if (at < m_nextTimeoutCheck)
        {
            at = m_nextTimeoutCheck;
        }
        due(std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1);
    }
    return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

void RakPeer::TakeRoundTripSamples()
{
    // Only what ENet takes in itself: from the peer's own address and session. Checked
    // on the header word first, so that a stranger's datagram is not walked.
    EnetHeaderWord header;
    if (!ReadEnetHeaderWord(m_host->receivedData, m_host->receivedDataLength, header) ||
        header.peerID >= m_host->peerCount)
    {
        return;
    }
    ENetPeer* peer = &m_host->peers[header.peerID];
    Connection* connection = static_cast<Connection*>(peer->data);
    if (connection == nullptr || peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
        peer->address.host != m_host->receivedAddress.host || peer->address.port != m_host->receivedAddress.port ||
        (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && header.sessionID != peer->incomingSessionID))
    {
        return;
    }
    if (!ReadAcknowledgements(m_host->receivedData, m_host->receivedDataLength, m_acknowledgements) ||
        m_acknowledgements.sentTimes.empty())
    {
        return;
    }
    RoundTripEstimate& estimate = connection->roundTrip;
    if (estimate.HasSample())
    {
        // ENet then smooths this datagram's samples into these by its own steps, each
        // rounded down by less than a millisecond; the next datagram with
        // acknowledgements sets them again.
        peer->roundTripTime = estimate.RoundTripMs();
        peer->roundTripTimeVariance = estimate.VarianceMs();
    }
    for (const uint16_t echoed : m_acknowledgements.sentTimes)
    {
        uint32_t sampleMs = 0;
        if (RoundTripSample(m_host->serviceTime, echoed, sampleMs))
        {
            estimate.Add(sampleMs);
        }
    }
}

RakPeerInterface::RoundTripForTesting RakPeer::GetRoundTripForTesting(const AddressOrGUID target)
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    if (connection == nullptr)
    {
        return RoundTripForTesting{-1, -1};
    }
    return RoundTripForTesting{static_cast<long long>(connection->peer->roundTripTime),
                               static_cast<long long>(connection->peer->roundTripTimeVariance)};
}

RakPeerInterface::DatagramCountsForTesting RakPeer::GetDatagramCountsForTesting()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_host == nullptr)
    {
        return DatagramCountsForTesting{0, 0};
    }
    return DatagramCountsForTesting{m_host->totalSentPackets, m_host->totalReceivedPackets};
}

TimeMS RakPeer::LostTimeoutOf(const Connection* connection) const
{
    return connection->lostTimeoutMs != 0 ? connection->lostTimeoutMs : m_lostTimeoutMs;
}

void RakPeer::ApplyTimeouts(Connection* connection, TimeMS timeoutMs)
{
    // The layer times connections out itself (CheckTimeouts); ENet's own time-out is
    // set to the same value so that it never ends a connection earlier. A live remote
    // answers ENet's pings, so pings must come several times per time-out.
    const TimeMS timeout = timeoutMs == 0 ? 1 : timeoutMs;
    enet_peer_timeout(connection->peer, ENET_PEER_TIMEOUT_LIMIT, timeout, timeout);
    TimeMS pingInterval = timeout / 4;
    if (pingInterval > ENET_PEER_PING_INTERVAL)
    {
        pingInterval = ENET_PEER_PING_INTERVAL;
    }
    enet_peer_ping_interval(connection->peer, pingInterval < 10 ? 10 : pingInterval);
}

void RakPeer::CheckTimeouts(Clock::time_point now, PendingLogs& logs)
{
    // ENet times out a connection only when a retransmission falls due, and its back-off
    // doubles each time, so it can be late by as much again as the time-out. The layer
    // therefore watches each connection's last sign of life itself.
    for (auto entry = m_connections.begin(); entry != m_connections.end();)
    {
        Connection* connection = entry->second.get();
        ++entry; // the connection may be freed below
        if (connection->peer->lastReceiveTime != connection->seenReceiveTime)
        {
            connection->seenReceiveTime = connection->peer->lastReceiveTime;
            connection->lastHeard = now;
        }
        switch (connection->state)
        {
        case State::Connecting:
        case State::AwaitingAcceptance:
            if (now >= connection->deadline)
            {
                QueueNotice(ID_CONNECTION_ATTEMPT_FAILED, connection);
                if (connection->state == State::Connecting)
                {
                    enet_peer_reset(connection->peer);
                }
                else
                {
                    enet_peer_disconnect_now(connection->peer, kCodeClosed);
                }
                FreeConnection(connection);
            }
            // Nothing is sent on a connection before it is accepted.
            continue;
        case State::Exchanging:
            if (now >= connection->deadline)
            {
                logs.keyLines.push_back(KeyLine{connection->address, "the key exchange did not complete in time"});
                enet_peer_disconnect_now(connection->peer, kCodeClosed);
                FreeConnection(connection);
            }
            continue;
        case State::Connected:
            if (now - connection->lastHeard >= std::chrono::milliseconds(LostTimeoutOf(connection)))
            {
                QueueNotice(ID_CONNECTION_LOST, connection);
                enet_peer_reset(connection->peer);
                FreeConnection(connection);
                continue;
            }
            break;
        case State::Refused:
        case State::Closing:
        case State::None:
            break;
        }
        if (connection->state != State::Connected && !connection->disconnectWhenFed)
        {
            connection->waitingOver = false;
            continue;
        }
        // Data waiting to go: a remote that stays over the bound is closed.
        const uint64_t waiting = BytesWaiting(connection);
        if (waiting <= g_maxWaitingBytes.load(std::memory_order_relaxed))
        {
            connection->waitingOver = false;
        }
        else if (!connection->waitingOver)
        {
            connection->waitingOver = true;
            connection->waitingOverSince = now;
        }
        else if (now - connection->waitingOverSince >=
                 std::chrono::milliseconds(g_maxWaitingMs.load(std::memory_order_relaxed)))
        {
            CloseForBacklog(connection, BacklogClosure{connection->address, true, 0, waiting}, logs);
        }
    }
}

} // namespace detail
} // namespace RakNet
