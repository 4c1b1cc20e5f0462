// The reliable-UDP peer's unconnected ping and pong: raw datagrams on the host's socket
// beside ENet's traffic. Ping and SetOfflinePingResponse run on any thread. Every datagram
// that arrives passes ENet's intercept hook first, inside the update cycle under m_mutex:
// the simulated link, when a test has one, takes its share, and ours are taken out of
// ENet's way (Intercept, HandleRawDatagram).

#include "Private/Transport/ReliableUdp/RakPeerImpl.h"

#include <enet/enet.h>

#include <chrono>
#include <cstring>

#include "Public/Log.h"

namespace RakNet
{
namespace detail
{

namespace
{

const unsigned int kMaxOfflinePingResponse = 400;

// Raw datagrams of the unconnected ping, beside ENet's traffic on the same socket. The
// first byte of an ENet datagram from our hosts never has the 0x40 bit set (it is
// ENet's compression flag, which the layer never enables), so 0x7F cannot begin one.
const unsigned char kRawPrefix[3] = {0x7F, 'G', 'W'};
const unsigned char kPingMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'I', 'N', 'G'};
const unsigned char kPongMagic[8] = {0x7F, 'G', 'W', '-', 'P', 'O', 'N', 'G'};
const size_t kMagicSize = sizeof(kPingMagic);
const size_t kPingSize = kMagicSize + 4 + 1; // magic, send time, flags
const unsigned char kPingFlagOnlyIfAccepting = 0x01;

// Unconnected pongs waiting for the owner beyond this number are dropped: they come from
// anyone, and discovery keeps far fewer systems.
const size_t kMaxWaitingPongs = 1024;

uint32_t NowMs32()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

} // namespace

bool RakPeer::Ping(const char* host, unsigned short remotePort, bool onlyReplyOnAcceptingConnections,
                   unsigned connectionSocketIndex)
{
    if (host == nullptr || remotePort == 0 || connectionSocketIndex != 0)
    {
        return false;
    }
    SystemAddress target;
    if (!target.FromStringExplicitPort(host, remotePort))
    {
        return false;
    }
    unsigned char datagram[kPingSize];
    std::memcpy(datagram, kPingMagic, kMagicSize);
    const uint32_t sendTime = NowMs32();
    datagram[kMagicSize + 0] = static_cast<unsigned char>(sendTime >> 24);
    datagram[kMagicSize + 1] = static_cast<unsigned char>(sendTime >> 16);
    datagram[kMagicSize + 2] = static_cast<unsigned char>(sendTime >> 8);
    datagram[kMagicSize + 3] = static_cast<unsigned char>(sendTime);
    datagram[kMagicSize + 4] = onlyReplyOnAcceptingConnections ? kPingFlagOnlyIfAccepting : 0;

    ENetAddress address;
    address.host = target.GetBinaryAddress();
    address.port = remotePort;
    ENetBuffer buffer;
    buffer.data = datagram;
    buffer.dataLength = sizeof(datagram);

    Korvix::ScopedLock lock(m_mutex);
    return m_host != nullptr && enet_socket_send(m_host->socket, &address, &buffer, 1) > 0;
}

void RakPeer::SetOfflinePingResponse(const char* data, const unsigned int length)
{
    unsigned int kept = data == nullptr ? 0 : length;
    if (kept > kMaxOfflinePingResponse)
    {
        KVX_LOG_ERROR("Offline ping response of %u bytes cut to %u bytes", kept, kMaxOfflinePingResponse);
        kept = kMaxOfflinePingResponse;
    }
    Korvix::ScopedLock lock(m_mutex);
    m_offlinePingResponse.assign(data, data + kept);
}

int RakPeer::Intercept(ENetHost* host, ENetEvent* event)
{
    RakPeer* self = t_servicingPeer;
    if (self == nullptr || self->m_host != host)
    {
        return 0;
    }
    if (self->m_link != nullptr && self->m_link->Intercept(host) != 0)
    {
        return 1; // dropped or held back by the simulated link
    }
    if (self->HandleRawDatagram() != 0)
    {
        return 1;
    }
    self->TakeRoundTripSamples();
    self->MarkLastDatagram(event);
    return 0;
}

int RakPeer::HandleRawDatagram()
{
    const unsigned char* data = m_host->receivedData;
    const size_t length = m_host->receivedDataLength;
    if (length < sizeof(kRawPrefix) || std::memcmp(data, kRawPrefix, sizeof(kRawPrefix)) != 0)
    {
        // ENet's own traffic. A requester that has no peer here yet (it asks for a
        // connection, or gives the request up) puts ENet's largest peer ID in the header,
        // under the header's flags and session bits, as ENet reads it.
        EnetHeaderWord header;
        if (!m_ignoreConnectionRequests || !ReadEnetHeaderWord(data, length, header))
        {
            return 0;
        }
        return header.peerID == ENET_PROTOCOL_MAXIMUM_PEER_ID ? 1 : 0;
    }
    // From here on the datagram is ours (or garbage with our prefix): ENet never sees it.
    if (length >= kPingSize && std::memcmp(data, kPingMagic, kMagicSize) == 0)
    {
        if ((data[kMagicSize + 4] & kPingFlagOnlyIfAccepting) != 0 && !HasFreeIncomingSlot())
        {
            return 1;
        }
        unsigned char pong[kMagicSize + 4 + kMaxOfflinePingResponse];
        std::memcpy(pong, kPongMagic, kMagicSize);
        std::memcpy(pong + kMagicSize, data + kMagicSize, 4); // echo the ping's time
        if (!m_offlinePingResponse.empty())
        {
            std::memcpy(pong + kMagicSize + 4, m_offlinePingResponse.data(), m_offlinePingResponse.size());
        }
        ENetBuffer buffer;
        buffer.data = pong;
        buffer.dataLength = kMagicSize + 4 + m_offlinePingResponse.size();
        enet_socket_send(m_host->socket, &m_host->receivedAddress, &buffer, 1);
        return 1;
    }
    if (length >= kMagicSize + 4 && std::memcmp(data, kPongMagic, kMagicSize) == 0)
    {
        if (m_unconnected->queued.size() >= kMaxWaitingPongs)
        {
            return 1;
        }
        // The application sees [ID_UNCONNECTED_PONG][4-byte time][response].
        const size_t responseLength = length - kMagicSize - 4;
        ReceivedPacket* packet = new ReceivedPacket();
        packet->length = static_cast<unsigned int>(1 + 4 + responseLength);
        packet->ownedData.reset(new unsigned char[packet->length]);
        packet->ownedData[0] = ID_UNCONNECTED_PONG;
        std::memcpy(packet->ownedData.get() + 1, data + kMagicSize, 4 + responseLength);
        packet->data = packet->ownedData.get();
        packet->bitSize = packet->length * 8u;
        packet->systemAddress = SystemAddress::FromBinary(m_host->receivedAddress.host, m_host->receivedAddress.port);
        packet->guid = UNASSIGNED_RAKNET_GUID;
        packet->wasGeneratedLocally = false;
        Enqueue(m_unconnected, packet);
        return 1;
    }
    return 1;
}

} // namespace detail
} // namespace RakNet
