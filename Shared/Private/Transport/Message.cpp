#include "Private/Transport/Message.h"

#include "Public/Assert.h"
#include "Private/Transport/ReliableUdp/MessageIdentifiers.h"

namespace Korvix
{

Message::Message()
    : m_payload(0), m_peerID(0xFFFFFFFFu), m_systemAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS),
      m_guid(RakNet::UNASSIGNED_RAKNET_GUID)
{
}

bool Message::HasMessageID() const
{
    return m_payload.GetSize() == 0 || m_payload.GetData()[0] != RakNet::ID_TIMESTAMP ||
           m_payload.GetSize() > sizeof(RakNet::MessageID) + sizeof(RakNet::Time);
}

unsigned char Message::GetMessageID() const
{
    if (m_payload.GetSize() == 0)
    {
        return 255;
    }
    const unsigned char* data = m_payload.GetData();
    if (data[0] != RakNet::ID_TIMESTAMP)
    {
        return data[0];
    }
    // The network thread drops short stamped packets before they become messages.
    KVX_ASSERT(m_payload.GetSize() > sizeof(RakNet::MessageID) + sizeof(RakNet::Time));
    return data[sizeof(RakNet::MessageID) + sizeof(RakNet::Time)];
}

} // namespace Korvix
