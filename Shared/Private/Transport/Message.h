#pragma once

#include <cstdint>

#include "Public/Buffer.h"
#include "Public/RefCounted.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"

namespace Korvix
{

// One received packet copied out of the reliable-UDP layer: the unit the network thread
// hands to the host thread. Filled on the network thread and read-only once handed on.
class Message : public AtomicRefCounted
{
public:
    Message();

    bool IsValid() const { return m_payload.GetSize() > 0; }

    uint32_t GetPeerID() const { return m_peerID; }
    void SetPeerID(uint32_t peerID) { m_peerID = peerID; }

    const RakNet::SystemAddress& GetSystemAddress() const { return m_systemAddress; }
    void SetSystemAddress(const RakNet::SystemAddress& address) { m_systemAddress = address; }

    const RakNet::RakNetGUID& GetRakNetGUID() const { return m_guid; }
    void SetRakNetGUID(const RakNet::RakNetGUID& guid) { m_guid = guid; }

    const unsigned char* GetData() const { return m_payload.GetData(); }
    uint32_t GetSize() const { return m_payload.GetSize(); }
    void SetData(const unsigned char* data, uint32_t size) { m_payload.Set(data, size); }

    // The first byte; for a time-stamped payload the byte after the stamp; 255 when empty.
    unsigned char GetMessageID() const;

    // False for a time-stamped payload too short to carry an ID after its stamp, the one
    // payload GetMessageID cannot answer for.
    bool HasMessageID() const;

private:
    Buffer m_payload;
    uint32_t m_peerID;
    RakNet::SystemAddress m_systemAddress;
    RakNet::RakNetGUID m_guid;
};

} // namespace Korvix
