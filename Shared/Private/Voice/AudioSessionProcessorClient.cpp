/*
 * Keeps one audio connection per network connection, keyed by its GUID, all sharing one packet
 * pool that the constructor fills before a connection can be added.
 */
#include "Private/Voice/AudioSessionProcessorClient.h"

#include "Private/Voice/AudioConnectionClient.h"
#include "Public/Assert.h"

namespace Korvix
{

AudioSessionProcessorClient::AudioSessionProcessorClient() : m_packetPool(new AudioPacketPool(kPacketCapacity))
{
    m_packetPool->Reserve(kPacketCapacity, kReservedPackets);
}

void AudioSessionProcessorClient::AddConnection(const ref_ptr<NetworkConnection>& connection)
{
    KVX_ASSERT(connection);
    m_audioConnections[connection->GetConnectionGUID()] = new AudioConnectionClient(connection, m_packetPool);
}

void AudioSessionProcessorClient::RemoveConnection(const ref_ptr<NetworkConnection>& connection)
{
    KVX_ASSERT(connection);
    AudioConnectionMap::iterator it = m_audioConnections.find(connection->GetConnectionGUID());
    ref_ptr<AudioConnection> audioConnection = it != m_audioConnections.end() ? it->second : nullptr;
    // Erasing an end iterator is undefined behaviour, so the lookup has to have found an entry
    // before the erase below.
    KVX_ASSERT(audioConnection != NULL);
    m_audioConnections.erase(it);
}

} // namespace Korvix
