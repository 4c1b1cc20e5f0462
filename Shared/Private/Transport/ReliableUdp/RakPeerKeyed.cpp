// The reliable-UDP peer's keyed paths: the key exchange of a connection of a keyed peer,
// the sealed packets that overtook it, opening and sealing. All but CreateSealed (any
// thread) run under m_mutex, mostly from the update cycle; see RakPeerImpl.h.

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>

#include <deque>
#include <vector>

namespace RakNet
{
namespace detail
{

void RakPeer::QueueKeyNotice(KeyNotice reason, const Connection* connection)
{
    QueueNotice(ID_INVALID_PASSWORD, connection);
    ReceivedPacket* packet = connection->inbox->queued.back();
    packet->noticeData[1] = static_cast<unsigned char>(reason);
    packet->length = 2;
    packet->bitSize = 16;
}

void RakPeer::StartKeyExchange(Connection* connection, PendingLogs& logs)
{
    connection->secure = std::make_shared<SecureChannel>(
        connection->incoming ? SecureChannel::Role::Server : SecureChannel::Role::Client, m_accessKey);
    if (connection->secure->HasFailed())
    {
        EndForKey(connection, SecureChannel::Describe(connection->secure->GetFailure()), KeyNotice::Refused, logs);
        return;
    }
    const std::vector<unsigned char>& hello = connection->secure->GetHello();
    SendPlainNow(connection, hello.data(), hello.size());
}

void RakPeer::HandleSealedReceive(Connection* connection, ENetPacket* packet, enet_uint8 channel,
                                  PendingLogs& logs)
{
    SecureChannel& secure = *connection->secure;
    if (secure.IsEstablished())
    {
        OpenSealed(connection, packet, channel, logs);
        return;
    }
    if (channel != 0 || (packet->flags & ENET_PACKET_FLAG_UNSEQUENCED) != 0)
    {
        // Sealed by a remote whose side completed first; it overtook the remote's Proof.
        HoldOvertaken(connection, packet, channel, logs);
        return;
    }
    connection->lastHeard = Clock::now();
    std::vector<unsigned char> reply;
    const SecureChannel::Step step = secure.HandleExchangeMessage(packet->data, packet->dataLength, reply);
    enet_packet_destroy(packet);
    if (!reply.empty())
    {
        SendPlainNow(connection, reply.data(), reply.size());
    }
    switch (step)
    {
    case SecureChannel::Step::Continue:
        return;
    case SecureChannel::Step::Established:
        CompleteKeyExchange(connection, logs);
        return;
    case SecureChannel::Step::Failed:
        EndForKey(connection, SecureChannel::Describe(secure.GetFailure()), KeyNotice::Refused, logs);
        return;
    }
}

void RakPeer::CompleteKeyExchange(Connection* connection, PendingLogs& logs)
{
    if (connection->incoming)
    {
        // Accepted now, by a sealed marker: only a holder of the key can tell it apart.
        SetState(connection, State::Connected);
        ApplyTimeouts(connection, LostTimeoutOf(connection));
        SendSealedNow(connection, &kAcceptedMarker, 1);
        QueueNotice(ID_NEW_INCOMING_CONNECTION, connection);
    }
    // An outgoing connection is accepted by the first sealed message that opens.
    std::deque<Overtaken> overtaken;
    overtaken.swap(connection->overtaken);
    // The inbox outlives the connection, which may end on any of these.
    const std::shared_ptr<Inbox> inbox = connection->inbox;
    const RakNetGUID guid = connection->guid;
    bool alive = true;
    for (const Overtaken& early : overtaken)
    {
        inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        alive = alive && m_connections.count(guid) != 0 &&
                (connection->state == State::Connected || connection->state == State::AwaitingAcceptance);
        if (!alive)
        {
            enet_packet_destroy(early.packet);
            continue;
        }
        alive = OpenSealed(connection, early.packet, early.channel, logs);
    }
}

bool RakPeer::OpenSealed(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    const unsigned char* message = nullptr;
    size_t length = 0;
    switch (connection->secure->Open(channel, packet->data, packet->dataLength, message, length))
    {
    case SecureChannel::Opened::Message:
        break;
    case SecureChannel::Opened::Duplicate:
        // Already delivered (or let go as late): a replay changes nothing.
        enet_packet_destroy(packet);
        ++logs.duplicates;
        logs.duplicateFrom = connection->address;
        return true;
    case SecureChannel::Opened::Failed:
        // Altered or forged. ENet has acknowledged the datagram, so the genuine message
        // is lost for good: the connection cannot go on intact.
        enet_packet_destroy(packet);
        EndForKey(connection, SecureChannel::Describe(SecureChannel::Failure::BadMessage), KeyNotice::Refused, logs);
        return false;
    }
    if (length == 0)
    {
        enet_packet_destroy(packet);
        return true;
    }
    Deliver(connection, packet, message, length, logs);
    return true;
}

void RakPeer::HoldOvertaken(Connection* connection, ENetPacket* packet, enet_uint8 channel, PendingLogs& logs)
{
    const uint64_t cost = packet->dataLength + g_receivedPacketOverhead.load(std::memory_order_relaxed);
    Inbox& inbox = *connection->inbox;
    const uint64_t messages = inbox.messages.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = inbox.bytes.fetch_add(cost, std::memory_order_relaxed) + cost;
    connection->overtaken.push_back(Overtaken{packet, channel, cost});
    if (messages > g_maxReceivedMessages.load(std::memory_order_relaxed) ||
        bytes > g_maxReceivedBytes.load(std::memory_order_relaxed))
    {
        if (!connection->incoming)
        {
            // The owner waits for the outcome of its attempt.
            QueueNotice(ID_CONNECTION_ATTEMPT_FAILED, connection);
        }
        CloseForBacklog(connection, BacklogClosure{connection->address, false, messages, bytes}, logs);
    }
}

void RakPeer::DropOvertaken(Connection* connection)
{
    for (const Overtaken& early : connection->overtaken)
    {
        connection->inbox->messages.fetch_sub(1, std::memory_order_relaxed);
        connection->inbox->bytes.fetch_sub(early.cost, std::memory_order_relaxed);
        enet_packet_destroy(early.packet);
    }
    connection->overtaken.clear();
}

void RakPeer::EndForKey(Connection* connection, const char* what, KeyNotice notice, PendingLogs& logs)
{
    logs.keyLines.push_back(KeyLine{connection->address, what});
    if (connection->state == State::AwaitingAcceptance)
    {
        QueueKeyNotice(notice, connection);
    }
    else if (connection->state == State::Connected)
    {
        // What arrived intact before stays for the owner; this notice follows it.
        QueueNotice(ID_CONNECTION_LOST, connection);
    }
    // The record goes now; ENet finishes its disconnect alone (and forgets the peer).
    enet_peer_disconnect(connection->peer, kCodeClosed);
    FreeConnection(connection);
}

void RakPeer::SendPlainNow(Connection* connection, const unsigned char* data, size_t length)
{
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (packet != nullptr && enet_peer_send(connection->peer, 0, packet) != 0)
    {
        enet_packet_destroy(packet);
    }
}

bool RakPeer::SendSealedNow(Connection* connection, const unsigned char* data, size_t length)
{
    ENetPacket* packet = CreateSealed(*connection->secure, 0, reinterpret_cast<const char*>(data), length,
                                      ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr)
    {
        return false;
    }
    if (enet_peer_send(connection->peer, 0, packet) != 0)
    {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

bool RakPeer::IsOverExchangeLimit(const SystemAddress& address) const
{
    std::unordered_map<uint32_t, unsigned int>::const_iterator count =
        m_exchangesByHost.find(address.GetBinaryAddress());
    return count != m_exchangesByHost.end() && count->second >= kMaxKeyExchangesPerAddress;
}

std::shared_ptr<SecureChannel> RakPeer::FindChannel(const AddressOrGUID& target) const
{
    Korvix::ScopedLock lock(m_mutex);
    const Connection* connection = Find(target);
    // Connected implies that the exchange is complete.
    return connection != nullptr && connection->state == State::Connected ? connection->secure
                                                                          : std::shared_ptr<SecureChannel>();
}

ENetPacket* RakPeer::CreateSealed(SecureChannel& channel, unsigned int channelNumber, const char* data,
                                  size_t length, enet_uint32 flags)
{
    ENetPacket* packet = enet_packet_create(nullptr, SecureChannel::SealedSize(length), flags);
    if (packet == nullptr)
    {
        return nullptr;
    }
    if (!channel.Seal(channelNumber, (flags & ENET_PACKET_FLAG_RELIABLE) != 0,
                      reinterpret_cast<const unsigned char*>(data), length, packet->data))
    {
        enet_packet_destroy(packet);
        return nullptr;
    }
    return packet;
}

} // namespace detail
} // namespace RakNet
