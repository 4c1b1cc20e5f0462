/*
 * Writes float samples to a 16-bit PCM WAV file. Open writes the header with zero in both size
 * fields, Write appends converted samples and counts them, and Close goes back to fill in the
 * sizes, which are known only then. Integers go out byte by byte, lowest first, so the host's byte
 * order does not matter.
 */
#include "Private/Voice/WavWriter.h"

#include <cmath>
#include <utility>

namespace Korvix
{

namespace
{

// A RIFF size field holds at most 4 GiB - 1; a larger value is stored as that maximum
// rather than wrapped, so readers still see a long file instead of a tiny one.
int ClampSizeField(int64_t value)
{
    if (value < 0)
    {
        value = 0;
    }
    if (value > 0xFFFFFFFFLL)
    {
        value = 0xFFFFFFFFLL;
    }
    // Keeps the 32-bit pattern: 3000000000 becomes a negative int, which WriteUInt32 turns back
    // into the same four bytes.
    return static_cast<int>(static_cast<uint32_t>(value));
}

} // namespace

AudioWavFile::AudioWavFile(std::string path)
    : m_path(std::move(path)), m_sampleRate(0), m_channelCount(0), m_samplesWritten(0), m_dataSizePosition(0)
{
}

void AudioWavFile::Open(int sampleRate, int channelCount)
{
    m_sampleRate = sampleRate;
    m_channelCount = channelCount;
    m_stream.open(m_path, std::ios::out | std::ios::binary | std::ios::trunc);

    m_stream.write("RIFF", 4);
    WriteUInt32(0);
    m_stream.write("WAVE", 4);
    m_stream.write("fmt ", 4);
    WriteUInt32(16);
    WriteUInt16(1);
    WriteUInt16(channelCount);
    WriteUInt32(sampleRate);
    // Bytes per second, 96000 for 48000 Hz mono. The product is taken in 64 bits so that a high
    // rate does not overflow int.
    WriteUInt32(static_cast<int>(static_cast<int64_t>(sampleRate) * channelCount * 2));
    WriteUInt16(channelCount * 2);
    WriteUInt16(16);
    m_stream.write("data", 4);
    m_dataSizePosition = m_stream.tellp();
    WriteUInt32(0);

    m_samplesWritten = 0;
}

int16_t AudioWavFile::ConvertSample(float sample)
{
    // Clamp before converting: a float outside the int range (or NaN) has no defined
    // integer conversion.
    if (std::isnan(sample))
    {
        return 0;
    }
    // 1.0 scales to 32768, one above the 16-bit maximum, and is stored as 32767; -1.0 fits exactly
    // as -32768.
    const float scaled = std::trunc(sample * 32768.0f);
    if (scaled >= 32767.0f)
    {
        return 32767;
    }
    if (scaled <= -32768.0f)
    {
        return -32768;
    }
    return static_cast<int16_t>(scaled);
}

void AudioWavFile::Write(const float* samples, int count)
{
    if (samples == nullptr || count <= 0)
    {
        return;
    }
    m_samplesWritten += count;
    for (int i = 0; i < count; ++i)
    {
        WriteUInt16(ConvertSample(samples[i]));
    }
}

void AudioWavFile::Close()
{
    if (!m_stream.is_open())
    {
        return;
    }
    if (m_stream.good())
    {
        m_stream.seekp(0, std::ios::end);
        const int64_t end = static_cast<int64_t>(m_stream.tellp());
        m_stream.seekp(4);
        // The RIFF size leaves out its own tag and field, 8 bytes. With 960 samples the file is 44
        // + 1920 = 1964 bytes, so 1956 goes here and 1920 in the data field.
        WriteUInt32(ClampSizeField(end - 8));
        m_stream.seekp(m_dataSizePosition);
        WriteUInt32(ClampSizeField(m_samplesWritten * 2));
    }
    m_stream.close();
}

void AudioWavFile::WriteUInt16(int value)
{
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
    m_stream.write(bytes, 2);
}

void AudioWavFile::WriteUInt32(int value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    m_stream.write(bytes, 4);
}

} // namespace Korvix
