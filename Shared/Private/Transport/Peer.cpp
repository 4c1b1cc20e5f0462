/*
 * Ties a RakNet peer's life to a counted object and each received packet to a scope, so that
 * leaving the scope or assigning the next packet hands the old one back.
 */
#include "Private/Transport/Peer.h"

namespace Korvix
{

std::atomic<uint32_t> Peer::m_sCounter(0);

Peer::Peer() : m_peer(RakNet::RakPeerInterface::GetInstance()), m_peerID(CreatePeerID())
{
}

Peer::Peer(uint32_t peerID) : m_peer(RakNet::RakPeerInterface::GetInstance()), m_peerID(peerID)
{
}

Peer::~Peer()
{
    RakNet::RakPeerInterface::DestroyInstance(m_peer);
}

uint32_t Peer::CreatePeerID()
{
    return m_sCounter.fetch_add(1, std::memory_order_seq_cst) + 1;
}

PacketWrapper::PacketWrapper(const ref_ptr_proxy<Peer>& peer, RakNet::Packet* packet) : m_peer(peer), m_packet(packet)
{
}

PacketWrapper::~PacketWrapper()
{
    ReleasePacket();
}

PacketWrapper& PacketWrapper::operator=(RakNet::Packet* packet)
{
    ReleasePacket();
    m_packet = packet;
    return *this;
}

void PacketWrapper::ReleasePacket()
{
    // The wrapper's own reference keeps the peer alive until its packet has gone back.
    if (m_packet != nullptr && m_peer)
    {
        (*m_peer.get())->DeallocatePacket(m_packet);
    }
    m_packet = nullptr;
}

} // namespace Korvix
