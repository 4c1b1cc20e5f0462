// ctest: labels=unit
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "Private/Voice/WavWriter.h"

namespace Korvix
{
namespace
{

// A file name unique to this test process, removed afterwards.
class TempFile
{
public:
    // The process id keeps parallel test processes apart, but tests in one process share it, so
    // each test needs its own tag.
    explicit TempFile(const std::string& tag)
        : m_path(::testing::TempDir() + "wav_" + tag + "_" + std::to_string(getpid()) + ".wav")
    {
    }
    // Locals die in reverse order, so a test that declares its TempFile before the writer drops
    // its writer reference before the file is removed. The result of the removal is ignored.
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

    // Gives an empty vector when the file can't be opened, so check the size with ASSERT_EQ before
    // indexing into the bytes.
    std::vector<unsigned char> Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

uint32_t U32(const std::vector<unsigned char>& b, size_t at)
{
    // Bytes promote to signed int, and a top byte of 0x80 or more shifted by 24 would not fit
    // there, hence the cast on that one alone. The caller must ensure that at + 3 is within the
    // buffer.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t U16(const std::vector<unsigned char>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string Tag(const std::vector<unsigned char>& b, size_t at)
{
    return std::string(b.begin() + at, b.begin() + at + 4);
}

TEST(AudioWavFileTest, EmptyFileIsTheBareHeader)
{
    TempFile file("empty");
    ref_ptr<AudioWavFile> wav(new AudioWavFile(file.Path()));
    wav->Open(16000, 2);
    wav->Close();

    const std::vector<unsigned char> b = file.Read();
    ASSERT_EQ(44u, b.size());
    EXPECT_EQ("RIFF", Tag(b, 0));
    // The RIFF size leaves out the tag and the size field itself: 44 - 8 = 36.
    EXPECT_EQ(36u, U32(b, 4));
    EXPECT_EQ("WAVE", Tag(b, 8));
    EXPECT_EQ("fmt ", Tag(b, 12));
    EXPECT_EQ(16u, U32(b, 16));
    EXPECT_EQ(1u, U16(b, 20));
    EXPECT_EQ(2u, U16(b, 22));
    EXPECT_EQ(16000u, U32(b, 24));
    // Byte rate: 16000 frames * 2 channels * 2 bytes = 64000. The block align below is one frame,
    // 2 * 2 = 4.
    EXPECT_EQ(64000u, U32(b, 28));
    EXPECT_EQ(4u, U16(b, 32));
    EXPECT_EQ(16u, U16(b, 34));
    EXPECT_EQ("data", Tag(b, 36));
    EXPECT_EQ(0u, U32(b, 40));
}

TEST(AudioWavFileTest, OnePacketOfVoiceInSeveralWrites)
{
    TempFile file("packet");
    std::vector<float> samples(960);
    for (size_t i = 0; i < samples.size(); ++i)
    {
        samples[i] = static_cast<float>(i) / 960.0f;
    }
    ref_ptr<AudioWavFile> wav(new AudioWavFile(file.Path()));
    wav->Open(48000, 1);
    wav->Write(samples.data(), 500);
    wav->Write(samples.data() + 500, 460);
    wav->Close();

    const std::vector<unsigned char> b = file.Read();
    // 960 mono samples take 1920 bytes, plus the 44 byte header. The RIFF size is again 8 less,
    // 1956.
    ASSERT_EQ(1964u, b.size());
    EXPECT_EQ(1956u, U32(b, 4));
    EXPECT_EQ(48000u, U32(b, 24));
    EXPECT_EQ(96000u, U32(b, 28));
    EXPECT_EQ(2u, U16(b, 32));
    EXPECT_EQ(1920u, U32(b, 40));
    // Samples follow in the order given, across the two writes.
    for (size_t i : {0u, 1u, 499u, 500u, 959u})
    {
        // Indices 499 and 500 sit on either side of the split between the writes. Expected values
        // come from ConvertSample itself, so this checks order and placement only; the next test
        // pins the conversion.
        EXPECT_EQ(AudioWavFile::ConvertSample(samples[i]), static_cast<int16_t>(U16(b, 44 + 2 * i))) << i;
    }
}

TEST(AudioWavFileTest, SamplesSaturateToSixteenBits)
{
    struct Case
    {
        float sample;
        int16_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 32768: 0.5 gives 16384, where 32767 would truncate to 16383. So 1.0 lands one
    // past the largest int16_t and must clamp, while -1.0 fits exactly. NaN has no nearest end and
    // maps to 0.
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32768},
        {0.5f, 16384},
        {0.0f, 0},
        {-0.5f, -16384},
        {1.0f / 32768.0f * 1.9f, 1},   // truncated toward zero
        {-1.0f / 32768.0f * 1.9f, -1}, // truncated toward zero, not down
        {2.5f, 32767},
        {-7.0f, -32768},
        {inf, 32767},
        {-inf, -32768},
        {1e30f, 32767},
        {std::nanf(""), 0},
    };
    std::vector<float> samples;
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, AudioWavFile::ConvertSample(c.sample)) << c.sample;
        samples.push_back(c.sample);
    }

    // The file holds exactly the converted values, little-endian.
    TempFile file("saturate");
    ref_ptr<AudioWavFile> wav(new AudioWavFile(file.Path()));
    wav->Open(48000, 1);
    wav->Write(samples.data(), static_cast<int>(samples.size()));
    wav->Close();
    const std::vector<unsigned char> b = file.Read();
    ASSERT_EQ(44u + 2 * samples.size(), b.size());
    for (size_t i = 0; i < samples.size(); ++i)
    {
        // U16 returns the raw bits, so the cast restores the sign: bytes FF FF read as 65535 and
        // become -1.
        EXPECT_EQ(cases[i].expected, static_cast<int16_t>(U16(b, 44 + 2 * i))) << i;
    }
}

TEST(AudioWavFileTest, UnopenableFileFailsQuietly)
{
    // The parent directory is never created, so opening the file for writing fails.
    const std::string path = ::testing::TempDir() + "no_such_dir_" + std::to_string(getpid()) + "/x.wav";
    ref_ptr<AudioWavFile> wav(new AudioWavFile(path));
    const float samples[3] = {0.1f, 0.2f, 0.3f};
    wav->Open(48000, 1);
    // Write and both Close calls must do no harm after a failed Open; getting past them without a
    // crash is part of the test.
    wav->Write(samples, 3);
    wav->Close();
    wav->Close();
    std::ifstream in(path);
    EXPECT_FALSE(in.good());
}

TEST(AudioWavFileTest, CloseTwiceKeepsTheFirstPatch)
{
    TempFile file("twice");
    const float samples[4] = {0.25f, -0.25f, 0.25f, -0.25f};
    ref_ptr<AudioWavFile> wav(new AudioWavFile(file.Path()));
    wav->Open(8000, 2);
    // The count covers samples over all channels, not frames: 4 stereo samples are 2 frames, or 8
    // bytes.
    wav->Write(samples, 4);
    wav->Close();
    // A write after Close must be dropped. If it were appended, the file would grow to 60 bytes
    // instead of 52.
    wav->Write(samples, 4);
    wav->Close();
    const std::vector<unsigned char> b = file.Read();
    ASSERT_EQ(52u, b.size());
    // Sizes still describe the first write alone: 36 + 8 = 44 here and 8 bytes of data below.
    EXPECT_EQ(44u, U32(b, 4));
    EXPECT_EQ(8u, U32(b, 40));
}

} // namespace
} // namespace Korvix
