#pragma once

#include <speex/speex_bits.h>
#include <speex/speex_resampler.h>

#include "Public/AudioConnection.h"
#include "Public/AudioPacket.h"
#include "Public/AudioProcessor.h"

namespace Korvix
{

// Passes every channel of a 48 kHz, 960-sample packet through a Speex wideband encode and
// decode, in place: what a listener would hear had the voice travelled compressed. The
// compressed bytes never leave the processor.
//
// One encoder, decoder and pair of resamplers serve every channel of every stream, in
// the order visited, and keep their state from one packet to the next.
class SpeexProcessor : public AudioProcessor
{
public:
    static const unsigned int kSamplesPerPacket = 960;   // 20 ms at 48000 Hz
    static const unsigned int kSamplesPerFrame = 320;    // 20 ms at 16000 Hz
    static const unsigned int kCompressedBufferSize = 70;
    static const unsigned int kMaxCompressedBytes = 106;

    SpeexProcessor();
    ~SpeexProcessor() override;

    SpeexProcessor(const SpeexProcessor&) = delete;
    SpeexProcessor& operator=(const SpeexProcessor&) = delete;

    // Packets of another sample count are passed on untouched, with a warning.
    void ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet) override;

    // Compresses 960 samples (scaled in place to the codec's 16-bit range) into
    // `compressed`; returns the bytes written.
    unsigned int Encode(float* samples, unsigned int numSamplesSrc, void* compressed,
                        unsigned int compressedBufferSizeInBytes, SpeexBits* bits, void* encoder,
                        SpeexResamplerState* resampler);
    // Decompresses one frame into 960 samples in [-1, 1] scale.
    void Decode(float* samples, unsigned int numSamplesDest, const void* compressed, unsigned int numCompressedBytes,
                SpeexBits* bits, void* decoder, SpeexResamplerState* resampler);

private:
    SpeexBits m_encodeBits;
    void* m_encoder;
    SpeexResamplerState* m_downResampler;
    SpeexBits m_decodeBits;
    void* m_decoder;
    SpeexResamplerState* m_upResampler;
};

} // namespace Korvix
