// ctest: labels=unit
// The Speex processor: a wideband encode and decode of every channel, in place.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Private/Voice/SpeexProcessor.h"
#include "Public/AudioPacket.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

const double kPi = 3.14159265358979323846;

ref_ptr<AudioPacket> MakePacket(unsigned short streams, unsigned short channels, unsigned int samples)
{
    ref_ptr<AudioPacket> packet = new AudioPacket(2880 * 4);
    packet->Initialize(0, streams, channels, samples, 48000, false, 0);
    return packet;
}

// A 440 Hz tone of amplitude 0.5 through 50 packets of 20 ms. Over the packets after a
// warm-up of five (the codec and resamplers start from silence), the output must still
// be that tone: the 440 Hz component, fitted by least squares, within 10% of the input's
// amplitude, and everything else (the residual) below 10% of the tone's RMS. The codec
// shifts the phase; the fit absorbs that.
TEST(SpeexProcessorTest, A440HzToneSurvivesTheRoundTrip)
{
    ref_ptr<SpeexProcessor> processor = new SpeexProcessor();
    const double frequency = 440.0;
    const double rate = 48000.0;
    const double amplitude = 0.5;
    const int packets = 50;
    const int warmUp = 5;

    std::vector<float> out;
    long n = 0;
    for (int k = 0; k < packets; ++k)
    {
        ref_ptr<AudioPacket> packet = MakePacket(1, 1, 960);
        float* samples = packet->GetSamplePointerForStream(0, 0);
        for (int i = 0; i < 960; ++i, ++n)
        {
            samples[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * n / rate));
        }
        processor->ProcessAudio(nullptr, packet);
        ASSERT_EQ(packet->GetSampleCount(), 960u);
        out.insert(out.end(), samples, samples + 960);
    }

    const size_t first = 960 * warmUp;
    const double count = static_cast<double>(out.size() - first);
    double c = 0, s = 0;
    for (size_t i = first; i < out.size(); ++i)
    {
        c += out[i] * std::cos(2 * kPi * frequency * i / rate);
        s += out[i] * std::sin(2 * kPi * frequency * i / rate);
    }
    c *= 2 / count;
    s *= 2 / count;
    double residual = 0;
    for (size_t i = first; i < out.size(); ++i)
    {
        const double fit = c * std::cos(2 * kPi * frequency * i / rate) + s * std::sin(2 * kPi * frequency * i / rate);
        residual += (out[i] - fit) * (out[i] - fit);
    }
    const double fittedAmplitude = std::sqrt(c * c + s * s);
    const double residualRms = std::sqrt(residual / count);

    EXPECT_NEAR(fittedAmplitude, amplitude, 0.1 * amplitude);
    EXPECT_LT(residualRms, 0.1 * amplitude / std::sqrt(2.0));
}

TEST(SpeexProcessorTest, SilenceStaysNearSilenceInEveryChannelOfEveryStream)
{
    ref_ptr<SpeexProcessor> processor = new SpeexProcessor();
    for (int round = 0; round < 3; ++round)
    {
        ref_ptr<AudioPacket> packet = MakePacket(2, 2, 960);
        for (unsigned short s = 0; s < 2; ++s)
        {
            for (unsigned short c = 0; c < 2; ++c)
            {
                float* p = packet->GetSamplePointerForStream(s, c);
                std::fill(p, p + 960, 0.0f);
            }
        }
        processor->ProcessAudio(nullptr, packet);
        EXPECT_EQ(packet->GetStreamCount(), 2);
        EXPECT_EQ(packet->GetChannelCount(), 2);
        EXPECT_EQ(packet->GetSampleCount(), 960u);
        for (unsigned short s = 0; s < 2; ++s)
        {
            for (unsigned short c = 0; c < 2; ++c)
            {
                const float* p = packet->GetSamplePointerForStream(s, c);
                for (int i = 0; i < 960; ++i)
                {
                    ASSERT_LT(std::fabs(p[i]), 1e-3f) << "stream " << s << " channel " << c << " sample " << i;
                }
            }
        }
    }
}

// Received packets may carry anything a peer sent.
TEST(SpeexProcessorTest, PeerInputCannotUpsetTheCodec)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<SpeexProcessor> processor = new SpeexProcessor();

    // Not 20 ms at 48 kHz: passed on untouched.
    ref_ptr<AudioPacket> short_ = MakePacket(1, 1, 480);
    float* p = short_->GetSamplePointerForStream(0, 0);
    std::fill(p, p + 480, 0.25f);
    processor->ProcessAudio(nullptr, short_);
    EXPECT_EQ(p[0], 0.25f);
    EXPECT_EQ(p[479], 0.25f);
    EXPECT_EQ(log.Writer().Count("480 samples", 1), 1u);

    // Values that are not numbers, or far out of range, come out as finite samples.
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
    for (int round = 0; round < 5; ++round)
    {
        ref_ptr<AudioPacket> packet = MakePacket(1, 1, 960);
        float* samples = packet->GetSamplePointerForStream(0, 0);
        for (int i = 0; i < 960; ++i)
        {
            samples[i] = values[(i + round) % 5];
        }
        processor->ProcessAudio(nullptr, packet);
        for (int i = 0; i < 960; ++i)
        {
            ASSERT_TRUE(std::isfinite(samples[i])) << "sample " << i;
            ASSERT_LE(std::fabs(samples[i]), 2.0f) << "sample " << i;
        }
    }
}

} // namespace
