#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "Public/RefCounted.h"

namespace Korvix
{

// Writes float voice samples to a 16-bit PCM RIFF/WAVE file, for listening to what the
// voice path produced. Open writes the 44-byte header with both sizes 0; Close patches
// the sizes in. A file that cannot be opened leaves the stream failed: writes and the
// final patch then do nothing, and nothing is reported.
//
// Samples of several channels are interleaved by the caller. Each value becomes
// value * 32768, truncated toward zero and saturated to -32768..32767; NaN becomes 0.
class AudioWavFile : public RefCounted
{
public:
    static const unsigned int kHeaderSize = 44;

    explicit AudioWavFile(std::string path);

    void Open(int sampleRate, int channelCount);
    void Write(const float* samples, int count);
    void Close();

    // The 16-bit value one sample is stored as.
    static int16_t ConvertSample(float sample);

private:
    // The low two or four bytes of the value, least significant first.
    void WriteUInt16(int value);
    void WriteUInt32(int value);

    std::string m_path;
    int32_t m_sampleRate;
    int32_t m_channelCount;
    // 64 bits, so that a long capture cannot overflow the count; the header's size
    // fields saturate at their 32-bit limit instead of wrapping.
    int64_t m_samplesWritten;
    std::ofstream m_stream;
    std::streampos m_dataSizePosition;
};

} // namespace Korvix
