#include "Private/Voice/ServerMixer/AudioSessionProcessorServer.h"

#include "Private/Voice/AudioConnectionClient.h"
#include "Public/Assert.h"

namespace Korvix
{

AudioSessionProcessorServer::AudioSessionProcessorServer()
    : m_packetPool(new AudioPacketPool(kPacketCapacity)), m_reserved(false)
{
    m_mixer = new AudioRouterWithMixer(m_packetPool);
}

AudioSessionProcessorServer::~AudioSessionProcessorServer()
{
    // Each queue holds its audio connection and each audio connection holds the mixer:
    // undo both sides so that neither outlives the session.
    m_mixer->RemoveAllConnectionQueues();
    for (AudioConnectionMap::iterator it = m_audioConnections.begin(); it != m_audioConnections.end(); ++it)
    {
        it->second->RemoveProcessor(m_mixer, AudioConnection::kReceived);
    }
    m_audioConnections.clear();
}

void AudioSessionProcessorServer::AddConnection(const ref_ptr<NetworkConnection>& connection)
{
    KVX_ASSERT(connection);
    if (!m_reserved)
    {
        // The pool's packets (over a megabyte) are reserved for the first client, not
        // for every session the server lists.
        m_packetPool->Reserve(kPacketCapacity, kReservedPackets);
        m_reserved = true;
    }
    ref_ptr<AudioConnection> audioConnection = new AudioConnectionClient(connection, m_packetPool);
    audioConnection->AddProcessor(m_mixer, AudioConnection::kReceived);
    m_audioConnections[connection->GetConnectionGUID()] = audioConnection;
    m_mixer->CreateConnectionQueue(audioConnection);
}

void AudioSessionProcessorServer::RemoveConnection(const ref_ptr<NetworkConnection>& connection)
{
    KVX_ASSERT(connection);
    const unsigned long long guid = connection->GetConnectionGUID();
    AudioConnectionMap::iterator it = m_audioConnections.find(guid);
    ref_ptr<AudioConnection> audioConnection = it != m_audioConnections.end() ? it->second : nullptr;
    KVX_ASSERT(audioConnection != NULL);
    if (!m_mixer->RemoveConnectionQueue(guid))
    {
        DoAssert("m_connectionQueueMap.find(guid) != m_connectionQueueMap.end()", __FILE__, __LINE__);
    }
    audioConnection->RemoveProcessor(m_mixer, AudioConnection::kReceived);
    m_audioConnections.erase(it);
}

} // namespace Korvix
