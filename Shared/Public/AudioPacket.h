#pragma once

#include <cstdint>

#include "Public/RefCounted.h"

namespace Korvix
{

// Format of the samples that voice message 143 carries.
struct AudioSampleDataTypeScope
{
    enum AudioSampleDataType : unsigned char
    {
        Float = 0, // 32-bit IEEE 754
    };
};
typedef AudioSampleDataTypeScope::AudioSampleDataType AudioSampleDataType;

// Compression of the samples on the wire. Voice travels uncompressed: None is the only
// value written or accepted.
struct AudioCodecTypeScope
{
    enum AudioCodecType : unsigned char
    {
        None = 0,
    };
};
typedef AudioCodecTypeScope::AudioCodecType AudioCodecType;

// One voice frame: up to kMaxStreamCount streams (one per talker in a mix), each with
// the same number of channels and samples per channel, plus per-stream HRTF parameters
// and a cached average amplitude.
//
// The sample buffer is allocated once, by the constructor, and never grows: packets are
// recycled through an AudioPacketPool. Samples are planar: stream s, channel c starts at
// float s * (channelCount * sampleCount) + c * sampleCount.
//
// Used by one thread at a time.
class AudioPacket : public RefCounted
{
public:
    static const unsigned short kMaxStreamCount = 7;
    static const unsigned short kMaxChannelCount = 7;
    // Samples per channel that the 10-bit field of the message header can carry.
    static const unsigned int kMaxSampleCount = 1023;

    // Spatialisation parameters of one stream, stored and forwarded uninterpreted.
    struct HrtfInfo
    {
        uint32_t m_hasHrtf; // non-zero when m_params are meaningful
        float m_params[6];
    };

    // Allocates room for `capacity` floats; every count starts at 0.
    explicit AudioPacket(unsigned int capacity);
    ~AudioPacket() override;

    AudioPacket(const AudioPacket&) = delete;
    AudioPacket& operator=(const AudioPacket&) = delete;

    // Shapes the packet for a frame. As many streams as fit into the buffer (at most
    // kMaxStreamCount) get fresh records; `streamCount` of them count as in use and must
    // fit (none fit when a count is 0). Samples are not cleared.
    void Initialize(unsigned long long timeStamp, unsigned short streamCount, unsigned short channelCount,
                    unsigned int sampleCount, unsigned int sampleRate, bool muted, unsigned int sequenceNumber);

    // Streams of `channelCount` channels of `sampleCount` samples that a buffer of
    // `capacity` floats holds, at most kMaxStreamCount; 0 when either count is 0.
    static unsigned short ComputeMaxStreamCount(unsigned int capacity, unsigned short channelCount,
                                                unsigned int sampleCount);

    // Puts the next free stream in use with cleared HRTF and amplitude; false, changing
    // nothing, when every stream that fits is in use.
    bool AddStream(bool silent);

    // Back to no streams, channels or samples and a time stamp of 0, for the pool.
    void Reset();

    // Mean absolute value of the stream's first channel; 0 for a muted packet or a silent
    // stream. Cached until `recompute` asks for a fresh value.
    float GetAverageAmplitudeForStream(unsigned short whichStream, bool recompute = false);

    float* GetSamplePointerForStream(unsigned short whichStream, unsigned short whichChannel);
    const float* GetSamplePointerForStream(unsigned short whichStream, unsigned short whichChannel) const;

    void SetHrtfForStream(unsigned short whichStream, const HrtfInfo& hrtf);
    void GetHrtfForStream(unsigned short whichStream, HrtfInfo& hrtf) const;
    bool StreamHasHrtf(unsigned short whichStream) const;

    unsigned short GetStreamCount() const { return m_actualStreamCount; }
    unsigned short GetMaxStreamCount() const { return m_maxStreamCount; }
    unsigned short GetChannelCount() const { return m_channelCount; }
    unsigned int GetSampleCount() const { return m_sampleCount; }
    unsigned int GetSampleRate() const { return m_sampleRate; }
    unsigned int GetSequenceNumber() const { return m_sequenceNumber; }
    unsigned int GetCapacity() const { return m_capacity; }
    // The sender is muted: the frame is silence and its streams carry no samples.
    bool IsMuted() const { return m_isMuted; }
    // Microseconds of the receiver's monotonic clock at arrival.
    unsigned long long GetTimeStamp() const { return m_timeStamp; }

private:
    struct StreamInfo
    {
        HrtfInfo m_hrtf;
        bool m_isSilent;
        bool m_amplitudeValid;
        float m_averageAmplitude;
        float* m_samples; // the stream's first sample
    };

    bool m_isMuted;
    unsigned long long m_timeStamp;
    unsigned short m_actualStreamCount;
    unsigned short m_maxStreamCount;
    unsigned short m_channelCount;
    unsigned int m_sampleCount;
    unsigned int m_sampleRate;
    StreamInfo m_streams[kMaxStreamCount];
    scoped_array<float> m_samples;
    unsigned int m_capacity;
    unsigned int m_sequenceNumber;
};

static_assert(sizeof(AudioPacket::HrtfInfo) == 28, "the HRTF record is copied as 28 bytes");

} // namespace Korvix
