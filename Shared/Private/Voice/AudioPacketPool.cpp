/*
 * Recycles audio packets through a queue, taking from the front and returning to the back, so that
 * a steady flow of voice needs no allocation.
 */
#include "Public/AudioPacketPool.h"

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

AudioPacketPool::AudioPacketPool(unsigned int defaultMaxSampleCount)
    : m_defaultQueueSizeSampleCount(defaultMaxSampleCount)
{
}

void AudioPacketPool::Reserve(unsigned int sampleCountForAllStreamsAndChannels, unsigned int count)
{
    KVX_ASSERT(sampleCountForAllStreamsAndChannels <= m_defaultQueueSizeSampleCount);
    for (unsigned int i = 0; i < count; ++i)
    {
        m_packets.push_back(new AudioPacket(sampleCountForAllStreamsAndChannels));
    }
}

ref_ptr<AudioPacket> AudioPacketPool::AcquireAudioPacket(unsigned int sampleCountForAllStreamsAndChannels)
{
    KVX_ASSERT(sampleCountForAllStreamsAndChannels <= m_defaultQueueSizeSampleCount);
    if (m_packets.empty())
    {
        KVX_LOG_WARNING("Increasing size of audio packet pool for 2 channels and 4096 samples");
        // A packet made here joins the queue when it is returned, so the pool grows to the number
        // in use at once.
        return new AudioPacket(m_defaultQueueSizeSampleCount);
    }
    ref_ptr<AudioPacket> packet = m_packets.front();
    m_packets.pop_front();
    return packet;
}

void AudioPacketPool::ReturnAudioPacket(const ref_ptr<AudioPacket>& packet)
{
    KVX_ASSERT(packet);
    // Return a packet only once: queued twice, it would be handed to two users.
    packet->Reset();
    m_packets.push_back(packet);
}

} // namespace Korvix
