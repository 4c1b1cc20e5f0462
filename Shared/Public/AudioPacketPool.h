#pragma once

#include <deque>

#include "Public/AudioPacket.h"
#include "Public/RefCounted.h"

namespace Korvix
{

// Voice packets kept for reuse, so that the voice path does not allocate sample buffers
// while it runs. Packets come back out in the order in which they were returned.
//
// Not guarded: used by the one thread that updates the connections it serves.
class AudioPacketPool : public RefCounted
{
public:
    // `defaultMaxSampleCount`: the capacity, in floats, of packets made on demand, and
    // the largest capacity that may be asked of the pool.
    explicit AudioPacketPool(unsigned int defaultMaxSampleCount);

    AudioPacketPool(const AudioPacketPool&) = delete;
    AudioPacketPool& operator=(const AudioPacketPool&) = delete;

    unsigned int GetDefaultMaxSampleCount() const { return m_defaultQueueSizeSampleCount; }

    // Adds `count` new packets of the given capacity.
    void Reserve(unsigned int sampleCountForAllStreamsAndChannels, unsigned int count);

    // The oldest returned packet; when none is left, a new packet of the default
    // capacity (with a warning), which joins the pool only if it is returned.
    ref_ptr<AudioPacket> AcquireAudioPacket(unsigned int sampleCountForAllStreamsAndChannels);

    // Resets the packet and queues it for reuse.
    void ReturnAudioPacket(const ref_ptr<AudioPacket>& packet);

    // Packets ready for reuse.
    size_t GetAvailableCount() const { return m_packets.size(); }

private:
    unsigned int m_defaultQueueSizeSampleCount;
    std::deque<ref_ptr<AudioPacket>> m_packets;
};

} // namespace Korvix
