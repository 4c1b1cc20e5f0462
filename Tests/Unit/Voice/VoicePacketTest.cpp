// ctest: labels=unit
// Voice packets, message 143, the packet pool, audio connections and the client's
// voice path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Voice/AudioManagerImpl.h"
#include "Public/AudioPacket.h"
#include "Public/AudioPacketPool.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using namespace Korvix::VoiceTest;

namespace
{

// Builds the value by shifting, so the result does not depend on the byte order of the machine: 00
// 00 BB 80 gives 48000. There is no bounds check; at + 3 must lie inside the vector.
uint32_t ReadBE32(const Bytes& b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

// Copies the bit pattern instead of converting the number. It suits the amplitude field, which is
// big-endian, but not the samples, which are in memory order.
float ReadBEFloat(const Bytes& b, size_t at)
{
    const uint32_t bits = ReadBE32(b, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Most significant byte first; each cast keeps the low eight bits of the shifted value.
void AppendBE32(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v >> 24));
    b.push_back(static_cast<unsigned char>(v >> 16));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void AppendBEFloat(Bytes& b, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    AppendBE32(b, bits);
}

// Unlike the header and the amplitude, samples are stored in the machine's own byte order. On a
// little-endian machine 0.5f, whose bits are 3F000000, is appended as 00 00 00 3F.
void AppendRawFloat(Bytes& b, float f)
{
    unsigned char raw[4];
    std::memcpy(raw, &f, 4);
    b.insert(b.end(), raw, raw + 4);
}

// Fields of the header word, bit 0 lowest.
struct Header
{
    // The defaults describe a message that the reader accepts: one unmuted mono stream of four
    // samples at 48 kHz. A test then changes just the field it is about.
    unsigned version = 1;
    unsigned streams = 1;
    unsigned channels = 1;
    // Code 3 is 48000 Hz, 2 is 44100 and 1 is 16000; 0 says that the rate follows the word as a
    // number of its own.
    unsigned rateCode = 3;
    unsigned dataType = 0;
    unsigned samples = 4;
    unsigned codec = 0;
    unsigned muted = 0;
    unsigned sequence = 0;

    uint32_t Word() const
    {
        // Nothing is masked, so a value too wide for its field would spill into the next one:
        // streams and channels go up to 7, samples to 1023, sequence to 63. The defaults give 1 +
        // 8 + 64 + 1536 + 32768 = 0x8649.
        return version | streams << 3 | channels << 6 | rateCode << 9 | dataType << 11 | samples << 13 |
               codec << 23 | muted << 25 | sequence << 26;
    }
};

// A message 143 built by hand: header size, word, `extra` header bytes, then, unless
// muted, every stream without HRTF with sample k of each channel = base + k.
Bytes BuildMessage(const Header& h, unsigned headerSize = 5, const Bytes& extra = {}, float base = 0.25f)
{
    // The size byte counts itself and the four-byte word, hence 5, plus any extra bytes. It is
    // passed separately from `extra`, so a test can make the two disagree.
    Bytes b{143, static_cast<unsigned char>(headerSize)};
    AppendBE32(b, h.Word());
    b.insert(b.end(), extra.begin(), extra.end());
    // A muted message ends after its header, so with no extra bytes it is six bytes long, whatever
    // the stream and sample counts say.
    if (h.muted == 0)
    {
        for (unsigned s = 0; s < h.streams; ++s)
        {
            // The amplitude is written as zero although the samples are not silent. That does no
            // harm here, since RecordingProcessor asks for the amplitude to be computed afresh.
            AppendBEFloat(b, 0.0f);
            AppendBE32(b, 0);
            for (unsigned c = 0; c < h.channels; ++c)
            {
                // Channels follow one another whole instead of interleaved. With the default
                // header the finished message has 6 + 8 + 16 = 30 bytes.
                for (unsigned k = 0; k < h.samples; ++k)
                {
                    AppendRawFloat(b, base + static_cast<float>(k));
                }
            }
        }
    }
    return b;
}

// Counts the packets it sees and what they looked like.
class RecordingProcessor : public AudioProcessor
{
public:
    void ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet) override
    {
        ++m_calls;
        m_lastMuted = packet->IsMuted();
        m_lastStreams = packet->GetStreamCount();
        // Cleared on each call, so the list describes the latest packet alone.
        m_lastAmplitudes.clear();
        for (unsigned short s = 0; s < packet->GetStreamCount(); ++s)
        {
            // Passing true forces a new computation instead of returning a cached amplitude.
            m_lastAmplitudes.push_back(packet->GetAverageAmplitudeForStream(s, true));
        }
        // Filling comes after the recording above, so the noted amplitudes are those the packet
        // arrived with. It needs a packet with at least one stream and one channel.
        if (m_fill != 0.0f)
        {
            float* samples = packet->GetSamplePointerForStream(0, 0);
            for (unsigned int i = 0; i < packet->GetSampleCount(); ++i)
            {
                samples[i] = m_fill;
            }
        }
    }

    int m_calls = 0;
    bool m_lastMuted = false;
    unsigned short m_lastStreams = 0;
    std::vector<float> m_lastAmplitudes;
    float m_fill = 0.0f; // when set, overwrites stream 0, channel 0
};

// ---------------------------------------------------------------------------------------
// The packet

TEST(AudioPacketTest, StreamsThatFitFollowCapacityAndCounts)
{
    // The expected count is capacity / (channels x samples), rounded down: 2880 / 1920 gives 1 and
    // 2880 / 3840 gives 0. 2880 / 100 would be 28 but stops at 7, the largest value of the
    // three-bit stream field. 7161 is exactly 7 x 1023, so one stream just fits. Zero channels or
    // samples must give 0 and not divide by zero.
    struct Case
    {
        unsigned int capacity;
        unsigned short channels;
        unsigned int samples;
        unsigned short expected;
    } cases[] = {
        {2880, 1, 960, 3}, {2880, 2, 960, 1}, {2880, 3, 960, 1}, {2880, 4, 960, 0},
        {2880, 1, 100, 7}, {7161, 7, 1023, 1}, {2880, 0, 960, 0}, {2880, 1, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.capacity << " floats, " << c.channels << "x" << c.samples);
        EXPECT_EQ(AudioPacket::ComputeMaxStreamCount(c.capacity, c.channels, c.samples), c.expected);
    }

    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    // Starts with one stream already in place, so two more calls to AddStream reach the limit of
    // three.
    packet->Initialize(0, 1, 1, 960, 48000, false, 0);
    EXPECT_TRUE(packet->AddStream(false));
    EXPECT_TRUE(packet->AddStream(true));
    EXPECT_FALSE(packet->AddStream(false)); // three streams fill 2880 floats
    EXPECT_EQ(packet->GetStreamCount(), 3);
    // Planar: streams follow each other without overlap.
    EXPECT_EQ(packet->GetSamplePointerForStream(1, 0) - packet->GetSamplePointerForStream(0, 0), 960);
    EXPECT_EQ(packet->GetSamplePointerForStream(2, 0) - packet->GetSamplePointerForStream(1, 0), 960);
}

TEST(AudioPacketTest, AverageAmplitudeIsCachedAndZeroForSilentOrMuted)
{
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    packet->Initialize(0, 1, 2, 4, 48000, false, 0);
    float* ch0 = packet->GetSamplePointerForStream(0, 0);
    // The absolute values add up to 2.0, so the mean over four samples is 0.5. A signed mean would
    // be -0.125.
    const float values[] = {0.5f, -0.5f, 0.25f, -0.75f};
    std::memcpy(ch0, values, sizeof(values));
    float* ch1 = packet->GetSamplePointerForStream(0, 1);
    for (int i = 0; i < 4; ++i)
    {
        ch1[i] = 1.0f; // only the first channel counts
    }
    EXPECT_FLOAT_EQ(packet->GetAverageAmplitudeForStream(0, false), 0.5f);

    // Writing through the pointer does not drop the cached amplitude. Until a caller passes true
    // it stays at 0.5; after that it is (4.5 + 0.5 + 0.25 + 0.75) / 4 = 1.5. Code that edits
    // samples in place has to ask for the recomputation.
    ch0[0] = 4.5f;
    EXPECT_FLOAT_EQ(packet->GetAverageAmplitudeForStream(0, false), 0.5f) << "cached";
    EXPECT_FLOAT_EQ(packet->GetAverageAmplitudeForStream(0, true), 1.5f);

    ASSERT_TRUE(packet->AddStream(true));
    EXPECT_EQ(packet->GetAverageAmplitudeForStream(1, true), 0.0f) << "silent stream";

    // The samples are all 0.5, so the zero comes from the muted flag and not from the data.
    ref_ptr<AudioPacket> muted = MakeTone(0.5f, 0, true);
    EXPECT_EQ(muted->GetAverageAmplitudeForStream(0, true), 0.0f);
}

// ---------------------------------------------------------------------------------------
// Message 143: writing and reading

TEST(VoiceMessageTest, OneStreamOf960SamplesIs3854BytesAndReadsBack)
{
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    // Sequence number 70 is deliberately too big for the six-bit field, to show that it wraps.
    packet->Initialize(0, 1, 1, 960, 48000, false, 70);
    float* samples = packet->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 0; i < 960; ++i)
    {
        // A ramp from -0.5 to 0.48 that repeats every 50 samples, so data shifted by a few samples
        // would not compare equal.
        samples[i] = static_cast<float>(i % 50) / 50.0f - 0.5f;
    }
    const float amplitude = packet->GetAverageAmplitudeForStream(0, true);

    const Bytes msg = WriteVoiceMessage(packet);
    // Identifier 1, header 5, amplitude 4 and HRTF flag 4 make 14 bytes; 960 floats add 3840.
    ASSERT_EQ(msg.size(), 3854u);
    EXPECT_EQ(msg[0], 143);
    EXPECT_EQ(msg[1], 5) << "header size";
    const uint32_t expectedWord = 1u            // version
                                  | 1u << 3     // streams
                                  | 1u << 6     // channels
                                  | 3u << 9     // 48000 Hz
                                  | 960u << 13  // samples per channel
                                  | 6u << 26;   // sequence 70 modulo 64
    EXPECT_EQ(ReadBE32(msg, 2), expectedWord);
    EXPECT_FLOAT_EQ(ReadBEFloat(msg, 6), amplitude);
    EXPECT_EQ(ReadBE32(msg, 10), 0u) << "HRTF flag";
    EXPECT_EQ(std::memcmp(msg.data() + 14, samples, 3840), 0) << "samples raw, in memory order";

    // The time stamp 1234 comes from the call and not from the bytes, as the sender's own was 0.
    ref_ptr<AudioPacket> read = ReadVoiceMessage(msg, 2880, 1234);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetStreamCount(), 1);
    EXPECT_EQ(read->GetChannelCount(), 1);
    EXPECT_EQ(read->GetSampleCount(), 960u);
    EXPECT_EQ(read->GetSampleRate(), 48000u);
    EXPECT_FALSE(read->IsMuted());
    EXPECT_FALSE(read->StreamHasHrtf(0));
    // The reader sees just the low six bits of 70. The original number cannot be recovered from
    // one message.
    EXPECT_EQ(read->GetSequenceNumber(), 6u);
    EXPECT_EQ(read->GetTimeStamp(), 1234u);
    EXPECT_EQ(std::memcmp(read->GetSamplePointerForStream(0, 0), samples, 3840), 0);
}

// Every rate the writer may meet: the code it writes, the header size, and whether the
// reader takes the result (only 16 and 48 kHz; 16 kHz comes back widened to 48 kHz).
TEST(VoiceMessageTest, RatesCodesAndHrtfRoundTrip)
{
    // 22050 Hz has no code of its own, so the writer uses code 0 and puts the rate into the
    // header.
    struct Case
    {
        unsigned int rate;
        unsigned int code;
        unsigned int headerSize;
        bool accepted;
    } cases[] = {
        {16000, 1, 5, true},
        {44100, 2, 5, false},
        {48000, 3, 5, true},
        {22050, 0, 9, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.rate);
        // Two streams of two channels of 4 samples; stream 1 carries HRTF parameters.
        ref_ptr<AudioPacket> packet = new AudioPacket(64);
        packet->Initialize(0, 2, 2, 4, c.rate, false, 1);
        for (unsigned short s = 0; s < 2; ++s)
        {
            for (unsigned short ch = 0; ch < 2; ++ch)
            {
                float* p = packet->GetSamplePointerForStream(s, ch);
                for (int k = 0; k < 4; ++k)
                {
                    // Sixteen different values, 0.0 to 1.5 in steps of 0.1, so a swapped stream or
                    // channel shows up in the comparison.
                    p[k] = 0.1f * (s * 8 + ch * 4 + k);
                }
            }
        }
        // The 7 has to survive as well, because the whole structure is compared below. The six
        // floats account for all the extra bytes, so it travels in the stream's four-byte HRTF
        // flag.
        AudioPacket::HrtfInfo hrtf = {7, {1.5f, -2.0f, 3.25f, 0.0f, 5.0f, -6.5f}};
        packet->SetHrtfForStream(1, hrtf);

        // Comes to 110 bytes with a five-byte header, and 114 when the explicit rate is included.
        const Bytes msg = WriteVoiceMessage(packet);
        // Five is the size byte plus the word; the explicit rate adds four more bytes and makes it
        // nine.
        EXPECT_EQ(msg[1], c.headerSize);
        EXPECT_EQ((ReadBE32(msg, 2) >> 9) & 3u, c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(ReadBE32(msg, 6), c.rate) << "explicit rate after the header word";
        }
        // 2 streams x (amplitude + flag + 2 x 4 samples) + 6 HRTF floats.
        EXPECT_EQ(msg.size(), 2u + c.headerSize - 1 + 2 * (8 + 32) + 24 + 0u);

        // Created after the message is written, so the warning counted below belongs to the
        // reader.
        Korvix::Test::ScopedTestLogger log;
        ref_ptr<AudioPacket> read = ReadVoiceMessage(msg);
        ASSERT_EQ(static_cast<bool>(read), c.accepted);
        if (!c.accepted)
        {
            EXPECT_EQ(log.Writer().Count("unsupported rate code", 1), 1u);
            // A refused message leaves no packet, so the checks that follow cannot run.
            continue;
        }
        // Widening from 16 to 48 kHz triples the sample count: 4 becomes 12.
        const unsigned int factor = c.rate == 16000 ? 3 : 1;
        EXPECT_EQ(read->GetSampleRate(), 48000u);
        EXPECT_EQ(read->GetSampleCount(), 4 * factor);
        EXPECT_FALSE(read->StreamHasHrtf(0));
        ASSERT_TRUE(read->StreamHasHrtf(1));
        AudioPacket::HrtfInfo back;
        read->GetHrtfForStream(1, back);
        EXPECT_EQ(std::memcmp(&back, &hrtf, sizeof(hrtf)), 0);
        for (unsigned short s = 0; s < 2; ++s)
        {
            for (unsigned short ch = 0; ch < 2; ++ch)
            {
                const float* p = read->GetSamplePointerForStream(s, ch);
                for (unsigned int k = 0; k < 4 * factor; ++k)
                {
                    // The integer division maps each output sample back to its source. With factor
                    // 3, k = 5 gives source sample 1; with factor 1 it changes nothing.
                    EXPECT_FLOAT_EQ(p[k], 0.1f * (s * 8 + ch * 4 + k / factor));
                }
            }
        }
    }
}

TEST(VoiceMessageTest, SixteenKilohertzIsWidenedByHoldingEachSampleThreeTimes)
{
    Header h;
    h.rateCode = 1;
    // 320 samples at 16 kHz last 20 ms, the same as 960 at 48 kHz.
    h.samples = 320;
    // With a base of 0, source sample k has the value k. Output samples 0 to 2 must then be 0 and
    // the last one, 959, must be 319.
    ref_ptr<AudioPacket> read = ReadVoiceMessage(BuildMessage(h, 5, {}, 0.0f));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetSampleRate(), 48000u);
    ASSERT_EQ(read->GetSampleCount(), 960u);
    const float* p = read->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 0; i < 960; ++i)
    {
        ASSERT_EQ(p[i], static_cast<float>(i / 3)) << "at " << i;
    }
}

// Header extensions that a later sender may use and this reader must pass over.
TEST(VoiceMessageTest, LongerHeadersAndVersionByteAreAccepted)
{
    struct Case
    {
        const char* name;
        // A version field of 0 moves the version into a byte of its own right after the header
        // word.
        unsigned versionField;
        unsigned headerSize;
        Bytes extra;
    } cases[] = {
        {"two unknown header bytes", 1, 7, {0xEE, 0xEE}},
        {"version byte", 0, 6, {1}},
        {"version byte and an unknown byte", 0, 7, {1, 0xEE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Header h;
        h.version = c.versionField;
        ref_ptr<AudioPacket> read = ReadVoiceMessage(BuildMessage(h, c.headerSize, c.extra, 0.5f));
        ASSERT_TRUE(read);
        // The first sample is right only if the reader skipped as many bytes as the header size
        // says. Had it started straight after the word, the 0xEE bytes would have been taken for
        // stream data.
        EXPECT_EQ(read->GetSamplePointerForStream(0, 0)[0], 0.5f);
        EXPECT_EQ(read->GetSamplePointerForStream(0, 0)[3], 3.5f);
    }
}

// ---------------------------------------------------------------------------------------
// Audio connection: receiving

class AudioConnectionTest : public testing::Test
{
protected:
    AudioConnectionTest()
        : m_connection(new FakeConnection(42)),
          m_pool(new AudioPacketPool(2880)),
          m_processor(new RecordingProcessor()),
          m_audio(new AudioConnectionClient(m_connection, m_pool))
    {
        // Four packets in stock let a test see from GetAvailableCount whether one was taken or
        // given back.
        m_pool->Reserve(2880, 4);
    }

    // Muted(true) is a bare six-byte header, while Muted(false) carries a stream of four samples.
    Bytes Muted(bool muted)
    {
        Header h;
        h.muted = muted ? 1 : 0;
        return BuildMessage(h);
    }

    // Members are initialised in this order, whatever the constructor's list says. m_audio has to
    // stay below m_connection and m_pool because it is built from them.
    ref_ptr<FakeConnection> m_connection;
    ref_ptr<AudioPacketPool> m_pool;
    ref_ptr<RecordingProcessor> m_processor;
    ref_ptr<AudioConnectionClient> m_audio;
};

TEST_F(AudioConnectionTest, WithoutProcessorsVoiceIsNotEvenRead)
{
    // The audio connection registers for message 143 as soon as it is constructed.
    EXPECT_EQ(m_connection->ListenerCount(143), 1);
    m_connection->Deliver(Muted(true));
    // The message did say muted, but with nobody to hear it the header is not looked at, so the
    // state stays as it was. The other receiving tests therefore add a processor first.
    EXPECT_FALSE(m_audio->IsMuted());
    EXPECT_EQ(m_pool->GetAvailableCount(), 4u);
}

TEST_F(AudioConnectionTest, MutedBitHoldsUntilAnUnmutedMessage)
{
    // Without a processor for received voice, the messages below would not be read and the muted
    // state could not change.
    m_audio->AddProcessor(m_processor, AudioConnection::kReceived);
    Header h;
    h.muted = 1;
    // A muted message still announces its streams. The processor must see two of them, each with
    // amplitude 0, though no samples were sent.
    h.streams = 2;
    m_connection->Deliver(BuildMessage(h));
    EXPECT_TRUE(m_audio->IsMuted());
    ASSERT_EQ(m_processor->m_calls, 1);
    EXPECT_TRUE(m_processor->m_lastMuted);
    EXPECT_EQ(m_processor->m_lastStreams, 2);
    EXPECT_THAT(m_processor->m_lastAmplitudes, testing::Each(0.0f));

    m_connection->Deliver(Muted(true));
    EXPECT_TRUE(m_audio->IsMuted());
    m_connection->Deliver(Muted(false));
    EXPECT_FALSE(m_audio->IsMuted());
    EXPECT_EQ(m_processor->m_calls, 3);
}

// A malformed or unsupported message is dropped with one warning: no processor sees it,
// its packet goes back to the pool, and the muted state stays what the last good
// message said, whatever the bad one's muted bit claims.
TEST_F(AudioConnectionTest, MalformedMessagesAreDroppedWithoutTouchingMutedState)
{
    struct Case
    {
        const char* name;
        bool mutedBit; // the bad message's muted bit; the connection starts in the other state
        std::function<Bytes(bool muted)> build;
        const char* logged;
    };
    // Turns a change to the header into a builder. The inner function captures by value, because
    // it is stored in the table and called long after `with` has returned. The change is applied
    // after the muted bit is set and before the message is built.
    auto with = [](std::function<void(Header&)> change, unsigned headerSize = 5, Bytes extra = {}) {
        return [change, headerSize, extra](bool muted) {
            Header h;
            h.muted = muted ? 1 : 0;
            change(h);
            return BuildMessage(h, headerSize, extra);
        };
    };
    // Cases that fail on the header set the muted bit, which leaves no samples that could cause
    // the refusal instead. Cases that cut the stream data must be unmuted, as a muted message has
    // none to cut.
    const Case cases[] = {
        {"version 2", true, with([](Header& h) { h.version = 2; }), "version == 1"},
        {"version byte 2", true, with([](Header& h) { h.version = 0; }, 6, {2}), "version == 1"},
        {"explicit rate", true, with([](Header& h) { h.rateCode = 0; }, 9, {0, 0, 0xBB, 0x80}), "rate code 0"},
        {"44.1 kHz", true, with([](Header& h) { h.rateCode = 2; }), "rate code 2"},
        {"sample data type 1", true, with([](Header& h) { h.dataType = 1; }), "sampleDataType"},
        {"codec 1", true, with([](Header& h) { h.codec = 1; }), "codecType"},
        {"no channels", true, with([](Header& h) { h.channels = 0; }), "channelCount > 0"},
        {"no samples", true, with([](Header& h) { h.samples = 0; }), "sampleCount > 0"},
        {"four streams of 960 into 2880 floats", true,
         with([](Header& h) {
             // Needs 4 x 960 = 3840 floats; a packet of 2880 holds three such streams.
             h.streams = 4;
             h.samples = 960;
         }),
         "m_actualStreamCount <= m_maxStreamCount"},
        {"seven streams of seven channels", true,
         with([](Header& h) {
             // One stream takes 700 floats, so four fit into 2880 and seven do not, though each
             // count fits its field.
             h.streams = 7;
             h.channels = 7;
             h.samples = 100;
         }),
         "m_actualStreamCount <= m_maxStreamCount"},
        {"16 kHz too long to widen", true,
         with([](Header& h) {
             // Widened, this would be 342 x 3 = 1026 samples, more than the ten-bit count can
             // express; 341 would give exactly 1023.
             h.rateCode = 1;
             h.samples = 342;
         }),
         "kMaxSampleCount"},
        {"header size below the header", true, with([](Header&) {}, 4), "header size"},
        {"header size beyond the message", false,
         [](bool muted) {
             Header h;
             h.muted = muted ? 1 : 0;
             // The word itself is complete, but a header of 255 bytes would run far past the end
             // of the message.
             Bytes b{143, 255};
             AppendBE32(b, h.Word());
             return b;
         },
         "header cut short"},
        {"header word cut short", false, [](bool) { return Bytes{143, 5, 0, 0}; }, "header cut short"},
        {"nothing after the identifier", false, [](bool) { return Bytes{143}; }, "header cut short"},
        {"samples cut short", false,
         [](bool) {
             Bytes b = BuildMessage(Header());
             // Leaves the last sample with three of its four bytes.
             b.pop_back();
             return b;
         },
         "cut short"},
        {"second stream missing", false,
         [](bool) {
             Header h;
             h.streams = 2;
             Bytes b = BuildMessage(h);
             // Takes away the amplitude, the flag and the four samples of the last stream, while
             // the header goes on announcing two.
             b.resize(b.size() - (8 + 16));
             return b;
         },
         "cut short"},
        {"HRTF parameters missing", false,
         [](bool) {
             Header h;
             h.samples = 1;
             Bytes b = BuildMessage(h);
             // Byte 13 is the lowest byte of the big-endian flag at 10 to 13. After it just one
             // four-byte sample is left, where the parameters need 24 bytes.
             b[13] = 1; // HRTF flag set, then too few bytes for six floats
             return b;
         },
         "cut short"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own pool and connection, so a packet lost in one cannot distort the
        // counts of the next.
        ref_ptr<AudioPacketPool> pool = new AudioPacketPool(2880);
        pool->Reserve(2880, 4);
        ref_ptr<FakeConnection> connection = new FakeConnection(7);
        ref_ptr<AudioConnectionClient> audio = new AudioConnectionClient(connection, pool);
        ref_ptr<RecordingProcessor> processor = new RecordingProcessor();
        audio->AddProcessor(processor, AudioConnection::kReceived);

        // Starting in the opposite state makes a leak visible: if the bad message's bit were
        // applied before the refusal, IsMuted() would flip.
        const bool startMuted = !c.mutedBit;
        connection->Deliver(Muted(startMuted));
        ASSERT_EQ(audio->IsMuted(), startMuted);
        ASSERT_EQ(processor->m_calls, 1);
        // Measured after a good message has been handled, so the later comparison concerns the bad
        // message alone.
        const size_t pooled = pool->GetAvailableCount();

        // Begins here, after the good message, so that the single line expected below is the
        // refusal.
        Korvix::Test::ScopedTestLogger log;
        connection->Deliver(c.build(c.mutedBit));
        EXPECT_EQ(processor->m_calls, 1);
        EXPECT_EQ(audio->IsMuted(), startMuted);
        EXPECT_EQ(pool->GetAvailableCount(), pooled) << "the packet goes back to the pool";
        EXPECT_EQ(log.Writer().Lines().size(), 1u);
        EXPECT_EQ(log.Writer().Count(c.logged, 1), 1u) << "expected a warning naming " << c.logged;

        // The connection stays usable.
        connection->Deliver(Muted(false));
        EXPECT_EQ(processor->m_calls, 2);
    }
}

TEST_F(AudioConnectionTest, ProcessorListsRunEveryEntryAndRemoveAllCopies)
{
    m_audio->AddProcessor(m_processor, AudioConnection::kReceived);
    // The same processor is entered twice on purpose: duplicates are kept, and each entry runs
    // once per message.
    m_audio->AddProcessor(m_processor, AudioConnection::kReceived);
    m_audio->AddProcessor(m_processor, 2); // no such list
    m_connection->Deliver(Muted(false));
    EXPECT_EQ(m_processor->m_calls, 2);

    // Removing from a list that does not exist leaves the real ones alone, so the next message
    // again adds two calls: 2 + 2 = 4.
    m_audio->RemoveProcessor(m_processor, 2);
    m_connection->Deliver(Muted(false));
    EXPECT_EQ(m_processor->m_calls, 4);

    // One call takes out both entries; if a copy were left, the count would go on to 5.
    m_audio->RemoveProcessor(m_processor, AudioConnection::kReceived);
    m_connection->Deliver(Muted(false));
    EXPECT_EQ(m_processor->m_calls, 4);

    // The outgoing list is separate.
    m_audio->AddProcessor(m_processor, AudioConnection::kOutgoing);
    m_connection->Deliver(Muted(false));
    EXPECT_EQ(m_processor->m_calls, 4);
    ref_ptr<AudioPacket> packet = MakeTone(0.1f);
    // The fifth call comes from sending, after the received message just before left the count at
    // 4.
    m_audio->SendAudioPacket(packet);
    EXPECT_EQ(m_processor->m_calls, 5);
}

// ---------------------------------------------------------------------------------------
// Audio connection: sending and connection state

TEST_F(AudioConnectionTest, SendRunsOutgoingProcessorsThenSendsOnTheVoiceChannel)
{
    m_processor->m_fill = 0.125f; // changes the packet in place before it is written
    m_audio->AddProcessor(m_processor, AudioConnection::kOutgoing);

    ref_ptr<AudioPacket> packet = MakeTone(0.5f, 0, false, 3);
    m_audio->SendAudioPacket(packet);
    ASSERT_EQ(m_connection->Sent().size(), 1u);
    // Refers into the vector of sent messages, so it must not be used after another send, which
    // may move the elements.
    const SentMessage& sent = m_connection->Sent()[0];
    EXPECT_EQ(sent.priority, MessagePriority::Immediate);
    EXPECT_EQ(sent.reliability, MessageReliability::ReliableOrdered);
    EXPECT_EQ(sent.channel, MessageChannel::Audio);
    ref_ptr<AudioPacket> read = ReadVoiceMessage(sent.bytes);
    ASSERT_TRUE(read);
    // The packet was made with 0.5, so finding 0.125 in the last sample shows that the processor
    // ran before the message was written.
    EXPECT_EQ(read->GetSamplePointerForStream(0, 0)[959], 0.125f);
    EXPECT_EQ(read->GetSequenceNumber(), 3u);

    // FakeConnection::Send records even when disconnected, so the unchanged count below shows that
    // the audio connection held the message back itself.
    m_connection->SetConnected(false);
    m_audio->SendAudioPacket(packet);
    EXPECT_EQ(m_processor->m_calls, 2) << "outgoing processors run even when nothing is sent";
    EXPECT_EQ(m_connection->Sent().size(), 1u);
}

TEST_F(AudioConnectionTest, ConnectionStateFollowsConnectionEvents)
{
    EXPECT_TRUE(m_audio->IsConnected()) << "taken from the connection at construction";
    // A failed attempt counts as not connected, just like a disconnect.
    m_connection->FailConnect();
    EXPECT_FALSE(m_audio->IsConnected());
    m_connection->SetConnected(true);
    EXPECT_TRUE(m_audio->IsConnected());
    m_connection->SetConnected(false);
    EXPECT_FALSE(m_audio->IsConnected());

    // No event is sent to this one, so its state can come from nowhere but the constructor.
    ref_ptr<FakeConnection> offline = new FakeConnection(9, false);
    ref_ptr<AudioConnectionClient> audio = new AudioConnectionClient(offline, m_pool);
    EXPECT_FALSE(audio->IsConnected());
    EXPECT_EQ(audio->GetConnectionGUID(), 9u);
}

TEST_F(AudioConnectionTest, ReleasingTheAudioConnectionLeavesTheConnection)
{
    EXPECT_EQ(m_connection->ListenerCount(143), 1);
    // Drops the fixture's reference, which destroys the audio connection. It has to take itself
    // off the listener table on the way, since the table would otherwise go on pointing at a dead
    // object.
    m_audio = nullptr;
    EXPECT_EQ(m_connection->ListenerCount(143), 0);
    m_connection->Deliver(Muted(false)); // nobody listens; nothing happens
}

// ---------------------------------------------------------------------------------------
// Pool

TEST(AudioPacketPoolTest, ReturnedPacketsComeBackResetInReturnOrder)
{
    ref_ptr<AudioPacketPool> pool = new AudioPacketPool(2880);
    // Both reserved packets are taken out below, so the pool is empty before anything is returned.
    pool->Reserve(960, 2);
    ref_ptr<AudioPacket> a = pool->AcquireAudioPacket(960);
    ref_ptr<AudioPacket> b = pool->AcquireAudioPacket(960);
    // Fills in a time stamp and counts that must be gone when the packet is handed out again.
    a->Initialize(99, 1, 1, 960, 48000, true, 5);
    b->Initialize(99, 1, 1, 960, 48000, false, 5);

    // b goes back first and so comes out first: the pool works as a queue, not a stack.
    pool->ReturnAudioPacket(b);
    pool->ReturnAudioPacket(a);
    EXPECT_EQ(pool->AcquireAudioPacket(960), b);
    ref_ptr<AudioPacket> again = pool->AcquireAudioPacket(960);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->GetStreamCount(), 0);
    EXPECT_EQ(again->GetChannelCount(), 0);
    EXPECT_EQ(again->GetSampleCount(), 0u);
    EXPECT_EQ(again->GetTimeStamp(), 0u);
}

TEST(AudioPacketPoolTest, EmptyPoolWarnsOnEveryCallAndMakesDefaultSizedPackets)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<AudioPacketPool> pool = new AudioPacketPool(2880);
    ref_ptr<AudioPacket> first = pool->AcquireAudioPacket(960);
    // Asks for 10 samples but still gets the size given to the pool's constructor, so a caller may
    // receive far more room than requested.
    ref_ptr<AudioPacket> second = pool->AcquireAudioPacket(10);
    EXPECT_EQ(first->GetCapacity(), 2880u);
    EXPECT_EQ(second->GetCapacity(), 2880u);
    // The text is the same for both requests, 960 and 10, so the numbers in it do not tell what
    // the caller asked for.
    EXPECT_EQ(log.Writer().Count("Increasing size of audio packet pool for 2 channels and 4096 samples", 1), 2u);
    EXPECT_EQ(pool->GetAvailableCount(), 0u) << "a packet made on demand is not kept";
    // A returned packet joins the stock even though it was not reserved, so the pool grows to what
    // is in use at once.
    pool->ReturnAudioPacket(first);
    EXPECT_EQ(pool->GetAvailableCount(), 1u) << "until it is returned";
}

// ---------------------------------------------------------------------------------------
// The client's voice path

TEST(AudioManagerTest, ListensOnceOnTheSessionConnectionAndNeverSends)
{
    ref_ptr<FakeConnection> session = new FakeConnection(1);
    ref_ptr<AudioManager> manager = new AudioManagerImpl(session);
    EXPECT_EQ(session->ListenerCount(143), 1);

    // A muted and an unmuted message arrive in turn, and neither may cause a reply on the session
    // connection.
    Header h;
    h.muted = 1;
    session->Deliver(BuildMessage(h));
    session->Deliver(BuildMessage(Header()));
    // Switching the microphone off and on must neither send a message nor register a second
    // listener.
    manager->SetMicrophoneEnabled(false);
    manager->SetMicrophoneEnabled(true);
    EXPECT_TRUE(session->Sent().empty());
    EXPECT_EQ(session->ListenerCount(143), 1);

    // Releasing the manager has to release its audio connection too, which is what removes the
    // listener.
    manager = nullptr;
    EXPECT_EQ(session->ListenerCount(143), 0);
}

} // namespace
