/*
 * Runs voice samples through a Speex wideband encode and decode, in place. ProcessAudio takes the
 * channels of each stream in turn: Encode clamps and scales the samples, resamples 48 kHz to 16
 * kHz and packs one frame into a stack buffer, then Decode unpacks it, resamples back and undoes
 * the scale. The encoder, decoder and resamplers made in the constructor carry state between
 * calls, so the order of calls affects the output.
 */
#include "Private/Voice/SpeexProcessor.h"

#include <cmath>
#include <cstring>

#include <speex/speex.h>

#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

namespace
{

const int kWidebandMode = 1;
const int kQuality = 8;
const int kComplexity = 2;
const int kResamplerQuality = 10;
// The codec works on floats in the 16-bit range: 0.5 goes in as 16384, and a decoded 16384 comes
// back as 0.5.
const float kSampleScale = 32768.0f;

} // namespace

SpeexProcessor::SpeexProcessor()
{
    speex_bits_init(&m_encodeBits);
    m_encoder = speex_encoder_init(speex_lib_get_mode(kWidebandMode));
    KVX_ASSERT(m_encoder != nullptr);

    // The frame arrays in Encode and Decode hold 320 floats, so a mode with a larger frame would
    // run past them.
    int frame_size = 0;
    speex_encoder_ctl(m_encoder, SPEEX_GET_FRAME_SIZE, &frame_size);
    KVX_ASSERT(frame_size == 320);

    int quality = kQuality;
    speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &quality);
    int complexity = kComplexity;
    speex_encoder_ctl(m_encoder, SPEEX_SET_COMPLEXITY, &complexity);

    // The ratio is 3:1, so 960 samples in give 320 out, one codec frame; the second resampler
    // reverses it.
    int error = 0;
    m_downResampler = speex_resampler_init(1, 48000, 16000, kResamplerQuality, &error);
    KVX_ASSERT(m_downResampler != nullptr);

    speex_bits_init(&m_decodeBits);
    m_decoder = speex_decoder_init(speex_lib_get_mode(kWidebandMode));
    KVX_ASSERT(m_decoder != nullptr);
    m_upResampler = speex_resampler_init(1, 16000, 48000, kResamplerQuality, &error);
    KVX_ASSERT(m_upResampler != nullptr);
}

SpeexProcessor::~SpeexProcessor()
{
    speex_bits_destroy(&m_encodeBits);
    speex_bits_destroy(&m_decodeBits);
    speex_encoder_destroy(m_encoder);
    speex_decoder_destroy(m_decoder);
    speex_resampler_destroy(m_downResampler);
    speex_resampler_destroy(m_upResampler);
}

void SpeexProcessor::ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet)
{
    // Received packets may carry any sample count; the codec path handles 20 ms at 48 kHz.
    if (packet->GetSampleCount() != kSamplesPerPacket)
    {
        KVX_LOG_WARNING("Speex processor skips a voice packet of %u samples per channel (needs %u)",
                        packet->GetSampleCount(), kSamplesPerPacket);
        return;
    }

    unsigned char compressed[kCompressedBufferSize];
    for (unsigned short s = 0; s < packet->GetStreamCount(); ++s)
    {
        for (unsigned short c = 0; c < packet->GetChannelCount(); ++c)
        {
            float* samples = packet->GetSamplePointerForStream(s, c);
            // The buffer is reused for the next channel, so Decode has to run before the next
            // Encode. Encode leaves the samples scaled by 32768, and Decode replaces them.
            const unsigned int bytes = Encode(samples, kSamplesPerPacket, compressed, sizeof(compressed),
                                              &m_encodeBits, m_encoder, m_downResampler);
            Decode(samples, kSamplesPerPacket, compressed, bytes, &m_decodeBits, m_decoder, m_upResampler);
        }
    }
}

unsigned int SpeexProcessor::Encode(float* samples, unsigned int numSamplesSrc, void* compressed,
                                    unsigned int compressedBufferSizeInBytes, SpeexBits* bits, void* encoder,
                                    SpeexResamplerState* resampler)
{
    KVX_ASSERT(compressedBufferSizeInBytes >= 70);
    KVX_ASSERT(numSamplesSrc == 960);

    // Samples may come from a peer. The codec's float path turns values into table
    // indices, so anything that is not a number in range must not reach it.
    for (unsigned int i = 0; i < numSamplesSrc; ++i)
    {
        // NaN compares false with both limits and would slip through the clamp, hence the finite
        // test first. Infinity becomes silence, not full scale.
        float value = samples[i];
        if (!std::isfinite(value))
        {
            value = 0.0f;
        }
        else if (value > 1.0f)
        {
            value = 1.0f;
        }
        else if (value < -1.0f)
        {
            value = -1.0f;
        }
        samples[i] = value * kSampleScale;
    }

    float frame[kSamplesPerFrame] = {};
    // Both lengths are in-out: space or samples offered going in, amounts really used coming out.
    // If fewer than 320 are produced, the zeroed frame ends in silence.
    spx_uint32_t inLength = numSamplesSrc;
    spx_uint32_t outLength = kSamplesPerFrame;
    speex_resampler_process_float(resampler, 0, samples, &inLength, frame, &outLength);

    // Without the reset, this frame's bits would be appended to those of the previous one.
    speex_bits_reset(bits);
    speex_encode(encoder, frame, bits);
    const int written = speex_bits_write(bits, static_cast<char*>(compressed), static_cast<int>(compressedBufferSizeInBytes));
    return written > 0 ? static_cast<unsigned int>(written) : 0;
}

void SpeexProcessor::Decode(float* samples, unsigned int numSamplesDest, const void* compressed,
                            unsigned int numCompressedBytes, SpeexBits* bits, void* decoder,
                            SpeexResamplerState* resampler)
{
    KVX_ASSERT(numCompressedBytes <= 106);
    KVX_ASSERT(numSamplesDest == 960);

    speex_bits_read_from(bits, static_cast<const char*>(compressed), static_cast<int>(numCompressedBytes));
    float frame[kSamplesPerFrame] = {};
    speex_decode(decoder, bits, frame);

    // Clears the scaled input left by Encode, so a sample the resampler does not fill is silence
    // rather than old voice.
    std::memset(samples, 0, numSamplesDest * sizeof(float));
    spx_uint32_t inLength = kSamplesPerFrame;
    spx_uint32_t outLength = numSamplesDest;
    speex_resampler_process_float(resampler, 0, frame, &inLength, samples, &outLength);

    for (unsigned int i = 0; i < numSamplesDest; ++i)
    {
        samples[i] /= kSampleScale;
    }
}

} // namespace Korvix
