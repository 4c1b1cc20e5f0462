#pragma once

#include <cstdint>

#include "Public/Buffer.h"
#include "Public/RefCounted.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"

namespace Korvix
{

// One received packet of the reliable-UDP layer, or a notice the socket manager made: the
// unit the network thread hands to the host thread. Filled on the network thread and
// read-only once handed on.
//
// A message holds the layer's packet itself, not a copy, and gives it back when it goes:
// until then the packet counts against its connection's bound on what was received and
// not yet taken, which so covers the hand-over to the host thread too.
class Message : public AtomicRefCounted
{
public:
    Message();
    ~Message() override;

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    bool IsValid() const { return GetSize() > 0; }

    uint32_t GetPeerID() const { return m_peerID; }
    void SetPeerID(uint32_t peerID) { m_peerID = peerID; }

    const RakNet::SystemAddress& GetSystemAddress() const { return m_systemAddress; }
    void SetSystemAddress(const RakNet::SystemAddress& address) { m_systemAddress = address; }

    const RakNet::RakNetGUID& GetRakNetGUID() const { return m_guid; }
    void SetRakNetGUID(const RakNet::RakNetGUID& guid) { m_guid = guid; }

    const unsigned char* GetData() const { return m_packet != nullptr ? m_packet->data : m_payload.GetData(); }
    uint32_t GetSize() const { return m_packet != nullptr ? m_packet->length : m_payload.GetSize(); }
    // A copy of the bytes; for messages that do not come from the layer.
    void SetData(const unsigned char* data, uint32_t size);
    // Takes over a packet handed out by the layer's Receive, and its address and GUID.
    void TakePacket(RakNet::Packet* packet);

    // True when the layer has since closed the packet's connection for its backlog: the
    // message must not reach a listener.
    bool IsDiscarded() const;

    // The first byte; for a time-stamped payload the byte after the stamp; 255 when empty.
    unsigned char GetMessageID() const;

    // False for a time-stamped payload too short to carry an ID after its stamp, the one
    // payload GetMessageID cannot answer for.
    bool HasMessageID() const;

private:
    void ReleasePacket();

    RakNet::Packet* m_packet;
    Buffer m_payload;
    uint32_t m_peerID;
    RakNet::SystemAddress m_systemAddress;
    RakNet::RakNetGUID m_guid;
};

} // namespace Korvix
