/*
 * Holds one packet of audio in a single block of floats, laid out stream after stream and, within
 * a stream, channel after channel. The block is allocated once and reused: Initialize divides it
 * up for a channel and sample count, AddStream opens the next stream in it, and Reset closes it
 * until the next Initialize. None of these clears old samples, so whoever opens a stream must
 * write all of it.
 */
#include "Public/AudioPacket.h"

#include <cmath>
#include <cstring>

#include "Public/Assert.h"

namespace Korvix
{

AudioPacket::AudioPacket(unsigned int capacity)
    : m_isMuted(false),
      m_timeStamp(0),
      m_actualStreamCount(0),
      m_maxStreamCount(0),
      m_channelCount(0),
      m_sampleCount(0),
      m_sampleRate(0),
      m_samples(new float[capacity]()),
      m_capacity(capacity),
      m_sequenceNumber(0)
{
    std::memset(m_streams, 0, sizeof(m_streams));
}

AudioPacket::~AudioPacket() {}

unsigned short AudioPacket::ComputeMaxStreamCount(unsigned int capacity, unsigned short channelCount,
                                                  unsigned int sampleCount)
{
    // Multiplied in 64 bits so that large counts cannot wrap. A capacity of 2880 with one channel
    // of 960 samples gives 2880 / 960 = 3 streams, unless kMaxStreamCount is lower.
    const unsigned long long perStream = static_cast<unsigned long long>(channelCount) * sampleCount;
    // Without channels or samples there is no stream to fit, and the division below would be by
    // zero.
    if (perStream == 0)
    {
        return 0;
    }
    const unsigned long long fit = capacity / perStream;
    return static_cast<unsigned short>(fit < kMaxStreamCount ? fit : kMaxStreamCount);
}

void AudioPacket::Initialize(unsigned long long timeStamp, unsigned short streamCount, unsigned short channelCount,
                             unsigned int sampleCount, unsigned int sampleRate, bool muted,
                             unsigned int sequenceNumber)
{
    m_timeStamp = timeStamp;
    m_channelCount = channelCount;
    m_sampleCount = sampleCount;
    m_sampleRate = sampleRate;
    m_isMuted = muted;
    m_sequenceNumber = sequenceNumber;
    m_maxStreamCount = ComputeMaxStreamCount(m_capacity, channelCount, sampleCount);
    m_actualStreamCount = streamCount;
    KVX_ASSERT(m_actualStreamCount <= m_maxStreamCount);

    const unsigned int streamStride = static_cast<unsigned int>(channelCount) * sampleCount;
    // Prepares every stream that fits, not just those in use, because AddStream relies on the
    // sample pointer set here. With two channels of 480 samples the stride is 960, so stream 1
    // starts at float 960.
    for (unsigned short s = 0; s < m_maxStreamCount; ++s)
    {
        StreamInfo& stream = m_streams[s];
        std::memset(&stream.m_hrtf, 0, sizeof(stream.m_hrtf));
        stream.m_isSilent = false;
        stream.m_amplitudeValid = false;
        stream.m_averageAmplitude = 0.0f;
        stream.m_samples = m_samples.get() + s * streamStride;
    }
}

bool AudioPacket::AddStream(bool silent)
{
    if (m_actualStreamCount >= m_maxStreamCount)
    {
        return false;
    }
    StreamInfo& stream = m_streams[m_actualStreamCount];
    std::memset(&stream.m_hrtf, 0, sizeof(stream.m_hrtf));
    stream.m_amplitudeValid = false;
    stream.m_averageAmplitude = 0.0f;
    stream.m_isSilent = silent;
    ++m_actualStreamCount;
    return true;
}

void AudioPacket::Reset()
{
    m_timeStamp = 0;
    m_actualStreamCount = 0;
    // A maximum of zero makes AddStream refuse until Initialize has run again.
    m_maxStreamCount = 0;
    m_channelCount = 0;
    m_sampleCount = 0;
}

float AudioPacket::GetAverageAmplitudeForStream(unsigned short whichStream, bool recompute)
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    StreamInfo& stream = m_streams[whichStream];
    if (m_isMuted || stream.m_isSilent)
    {
        return 0.0f;
    }
    // The result is kept, so a caller that changes samples afterwards must ask to recompute. Only
    // the first channel is measured, as the loop covers m_sampleCount floats from the start of the
    // stream.
    if (!stream.m_amplitudeValid || recompute)
    {
        float sum = 0.0f;
        const float* samples = stream.m_samples;
        for (unsigned int i = 0; i < m_sampleCount; ++i)
        {
            sum += std::fabs(samples[i]);
        }
        stream.m_averageAmplitude = sum / static_cast<float>(m_sampleCount);
        stream.m_amplitudeValid = true;
    }
    return stream.m_averageAmplitude;
}

float* AudioPacket::GetSamplePointerForStream(unsigned short whichStream, unsigned short whichChannel)
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    KVX_ASSERT(whichChannel < m_channelCount);
    // Channels are not interleaved: with 480 samples each, channel 1 starts 480 floats into its
    // stream.
    return m_streams[whichStream].m_samples + static_cast<unsigned int>(whichChannel) * m_sampleCount;
}

const float* AudioPacket::GetSamplePointerForStream(unsigned short whichStream, unsigned short whichChannel) const
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    KVX_ASSERT(whichChannel < m_channelCount);
    return m_streams[whichStream].m_samples + static_cast<unsigned int>(whichChannel) * m_sampleCount;
}

void AudioPacket::SetHrtfForStream(unsigned short whichStream, const HrtfInfo& hrtf)
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    m_streams[whichStream].m_hrtf = hrtf;
}

void AudioPacket::GetHrtfForStream(unsigned short whichStream, HrtfInfo& hrtf) const
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    hrtf = m_streams[whichStream].m_hrtf;
}

bool AudioPacket::StreamHasHrtf(unsigned short whichStream) const
{
    KVX_ASSERT(whichStream < m_actualStreamCount);
    return m_streams[whichStream].m_hrtf.m_hasHrtf != 0;
}

} // namespace Korvix
