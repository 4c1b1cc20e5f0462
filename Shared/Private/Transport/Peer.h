#pragma once

#include <atomic>
#include <cstdint>

#include "Public/RefCounted.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"

namespace Korvix
{

// Owns one reliable-UDP peer and names it with a process-wide peer ID. Every endpoint of
// a socket manager is one Peer; the library peer goes away with the last holder.
class Peer : public AtomicRefCounted
{
public:
    // Takes a fresh ID from CreatePeerID.
    Peer();
    explicit Peer(uint32_t peerID);
    // Destroys the library peer, which shuts down at once and closes its socket.
    ~Peer() override;

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // 1 for the first call in the process, then 2, 3, ...; any thread.
    static uint32_t CreatePeerID();

    uint32_t GetPeerID() const { return m_peerID; }

    RakNet::RakPeerInterface* operator->() { return m_peer; }
    const RakNet::RakPeerInterface* operator->() const { return m_peer; }

private:
    RakNet::RakPeerInterface* m_peer;
    const uint32_t m_peerID;

    static std::atomic<uint32_t> m_sCounter;
};

// The counted pointer through which every holder keeps a Peer: the plain ref_ptr, under
// the name the transport has always used for it.
template <typename T>
using ref_ptr_proxy = ref_ptr<T>;

// Holds one packet handed out by a peer and gives it back to that peer exactly once. The
// readers wrap the first Receive result, then assign each next one while the wrapper is
// valid. Lives inside one function on one thread.
class PacketWrapper
{
public:
    PacketWrapper(const ref_ptr_proxy<Peer>& peer, RakNet::Packet* packet);
    ~PacketWrapper();

    PacketWrapper(const PacketWrapper&) = delete;
    PacketWrapper& operator=(const PacketWrapper&) = delete;

    // Gives back the held packet, then holds `packet` (which may be null).
    PacketWrapper& operator=(RakNet::Packet* packet);

    bool IsValid() const { return m_packet != nullptr; }
    RakNet::Packet* operator->() const { return m_packet; }

private:
    void ReleasePacket();

    ref_ptr_proxy<Peer> m_peer;
    RakNet::Packet* m_packet;
};

} // namespace Korvix
