/*
 * Keeps the bytes of one message either in a packet taken from the reliable-UDP layer or in a
 * buffer of its own, and reads the identifier from whichever is in use. Both ways of filling a
 * message first give back the packet it held, so it owns at most one.
 */
#include "Private/Transport/Message.h"

#include "Public/Assert.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"
#include "Private/Transport/ReliableUdp/RakPeerInterface.h"

namespace Korvix
{

Message::Message()
    : m_packet(nullptr), m_payload(0), m_peerID(0xFFFFFFFFu), m_systemAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS),
      m_guid(RakNet::UNASSIGNED_RAKNET_GUID)
{
}

Message::~Message()
{
    ReleasePacket();
}

void Message::ReleasePacket()
{
    RakNet::RakPeerInterface::ReleasePacket(m_packet);
    // Cleared so that the destructor cannot give the same packet back twice.
    m_packet = nullptr;
}

void Message::SetData(const unsigned char* data, uint32_t size)
{
    // GetData and GetSize prefer the packet, so it must go before the new payload can be seen.
    ReleasePacket();
    m_payload.Set(data, size);
}

void Message::TakePacket(RakNet::Packet* packet)
{
    ReleasePacket();
    m_payload.Clear();
    m_packet = packet;
    m_systemAddress = packet->systemAddress;
    m_guid = packet->guid;
}

bool Message::IsDiscarded() const
{
    return RakNet::RakPeerInterface::IsPacketDiscarded(m_packet);
}

bool Message::HasMessageID() const
{
    const uint32_t size = GetSize();
    // An empty message passes, because GetMessageID answers 255 for it.
    return size == 0 || GetData()[0] != RakNet::ID_TIMESTAMP ||
           size > sizeof(RakNet::MessageID) + sizeof(RakNet::Time);
}

unsigned char Message::GetMessageID() const
{
    const uint32_t size = GetSize();
    if (size == 0)
    {
        return 255;
    }
    const unsigned char* data = GetData();
    if (data[0] != RakNet::ID_TIMESTAMP)
    {
        return data[0];
    }
    // The network thread drops short stamped packets before they become messages.
    KVX_ASSERT(size > sizeof(RakNet::MessageID) + sizeof(RakNet::Time));
    return data[sizeof(RakNet::MessageID) + sizeof(RakNet::Time)];
}

} // namespace Korvix
