// ctest: labels=unit
// The server's voice mixer: who hears what, late and muted talkers, the speaking state,
// queue trimming, and the session's voice processor around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Private/Voice/ServerMixer/AudioRouterWithMixer.h"
#include "Private/Voice/ServerMixer/AudioSessionProcessorServer.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using namespace Korvix::VoiceTest;
using Queue = AudioRouterWithMixer::ConnectionQueue;

namespace
{

// Drives the voice mixer with constant tones and reads back what each fake connection was sent. In
// the mixer tests Talk passes the time along with each packet, so waits of 250 ms need no real
// time; the session tests deliver encoded messages and leave the time to the processor. Most mixer
// tests first run about 25 rounds, because a talker is waited for only after 20 packets, then
// clear what was sent and look at the next cycle. A talker is an index that is shared by the
// connection and audio lists. Times are in microseconds.
const unsigned long long kStart = 10000000; // 10 s, so no time is ever near 0
const unsigned long long kFrame = 20000;    // 20 ms

// True when every sample of stream 0, channel 0 is within 1e-6 of `value`.
testing::AssertionResult AllSamplesAre(const ref_ptr<AudioPacket>& packet, float value)
{
    // An empty pointer and a packet without streams are reported as failures here, so callers can
    // pass on whatever was read from the wire.
    if (!packet || packet->GetStreamCount() == 0)
    {
        return testing::AssertionFailure() << "no stream";
    }
    const float* samples = packet->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 0; i < packet->GetSampleCount(); ++i)
    {
        if (!(std::fabs(samples[i] - value) <= 1e-6f)) // NaN fails too
        {
            return testing::AssertionFailure() << "sample " << i << " is " << samples[i] << ", expected " << value;
        }
    }
    return testing::AssertionSuccess();
}

// Talkers on fake connections around one mixer; time is set by the test.
class MixerTest : public testing::Test
{
protected:
    // With 0 separate streams, the default, listeners get one mixed stream. The separate-stream
    // tests pass 2.
    explicit MixerTest(unsigned short maxSeparateStreams = 0) : m_pool(new AudioPacketPool(2880))
    {
        // The tests that count the pool's free packets build on these 100.
        m_pool->Reserve(2880, 100);
        m_mixer = new AudioRouterWithMixer(m_pool, maxSeparateStreams);
    }

    int AddTalker()
    {
        // The GUID follows from the position: 0x100 for the first talker, 0x101 for the second.
        // Clearing both lists therefore starts the numbering again, and a new mixer is made along
        // with that.
        ref_ptr<FakeConnection> connection = new FakeConnection(0x100 + m_connections.size());
        m_connections.push_back(connection);
        m_audio.push_back(new AudioConnectionClient(connection, m_pool));
        // The queue exists from here on but stays in state kNew until the connection sends its
        // first packet.
        m_mixer->CreateConnectionQueue(m_audio.back());
        return static_cast<int>(m_connections.size()) - 1;
    }

    // One 20 ms packet from `talker`, stamped and mixed at `at`.
    void Talk(int talker, float value, unsigned long long at, bool muted = false,
              const AudioPacket::HrtfInfo* hrtf = nullptr)
    {
        ref_ptr<AudioPacket> packet = MakeTone(value, at, muted);
        if (hrtf != nullptr)
        {
            // Without a record passed in, the packet goes out with none, which the mixer treats
            // differently from a quiet talker's record.
            packet->SetHrtfForStream(0, *hrtf);
        }
        m_mixer->ProcessAudioAt(m_audio[talker], packet, at);
    }

    // Every talker in turn sends one packet per round, all stamped at the round's time.
    void LockStep(const std::vector<float>& values, int rounds, unsigned long long& now)
    {
        for (int r = 0; r < rounds; ++r, now += kFrame)
        {
            for (size_t t = 0; t < values.size(); ++t)
            {
                Talk(static_cast<int>(t), values[t], now);
            }
        }
    }

    // What `talker` has been sent since the last call, read back from the wire.
    std::vector<ref_ptr<AudioPacket>> Received(int talker)
    {
        std::vector<ref_ptr<AudioPacket>> packets;
        for (const SentMessage& sent : m_connections[talker]->Sent())
        {
            packets.push_back(ReadVoiceMessage(sent.bytes));
        }
        // Emptied after reading, so that the next call returns only what was sent in between.
        m_connections[talker]->Sent().clear();
        return packets;
    }

    void ClearReceived()
    {
        for (const ref_ptr<FakeConnection>& c : m_connections)
        {
            c->Sent().clear();
        }
    }

    // Looks the queue up in the mixer by GUID each time, so the tests see its present state and
    // not an older copy.
    ref_ptr<Queue> QueueOf(int talker) { return m_mixer->FindConnectionQueue(m_connections[talker]->GetConnectionGUID()); }

    ref_ptr<AudioPacketPool> m_pool;
    ref_ptr<AudioRouterWithMixer> m_mixer;
    // Runs parallel to m_audio: both have the same talker at the same index and have to be filled
    // and cleared together.
    std::vector<ref_ptr<FakeConnection>> m_connections;
    std::vector<ref_ptr<AudioConnection>> m_audio;
};

// ---------------------------------------------------------------------------------------
// Who hears what

TEST_F(MixerTest, TwoTalkersHearEachOtherAndAConnectionThatNeverSpokeHearsNothing)
{
    const int a = AddTalker();
    const int b = AddTalker();
    const int listener = AddTalker();
    unsigned long long now = kStart;
    // Only two values, so the third connection never sends.
    LockStep({0.25f, 0.5f}, 25, now);
    ClearReceived();

    // Once both have sent 20 packets they are mixed in one cycle: one packet each per
    // round, carrying the other's voice.
    for (int round = 0; round < 10; ++round, now += kFrame)
    {
        Talk(a, 0.25f, now);
        Talk(b, 0.5f, now);
        std::vector<ref_ptr<AudioPacket>> toA = Received(a);
        std::vector<ref_ptr<AudioPacket>> toB = Received(b);
        // Talker a reached 20 packets first, so its packet starts the cycle and is mixed with b's
        // packet of the round before. The tones never change, so the values are the same either
        // way.
        ASSERT_EQ(toA.size(), 1u);
        ASSERT_EQ(toB.size(), 1u);
        EXPECT_TRUE(AllSamplesAre(toA[0], 0.5f));
        EXPECT_TRUE(AllSamplesAre(toB[0], 0.25f));
        EXPECT_EQ(toA[0]->GetStreamCount(), 1);
    }
    EXPECT_TRUE(m_connections[listener]->Sent().empty());
    // Sending a first packet is what makes a connection take part. Having a queue is not enough.
    EXPECT_EQ(QueueOf(listener)->GetState(), Queue::kNew);
}

TEST_F(MixerTest, ASingleTalkerHearsSilenceForEachPacket)
{
    const int a = AddTalker();
    for (int i = 0; i < 30; ++i)
    {
        // The level rises from 0.01 to 0.30, so a sender's own voice left in its mix, or the wrong
        // packet taken out of it, would not come out as silence.
        Talk(a, 0.01f * static_cast<float>(i + 1), kStart + i * kFrame);
        std::vector<ref_ptr<AudioPacket>> got = Received(a);
        ASSERT_EQ(got.size(), 1u) << "packet " << i;
        EXPECT_TRUE(AllSamplesAre(got[0], 0.0f));
    }
    // The 30 packets made by the test join the 100 reserved ones once they are mixed, so a packet
    // held back anywhere would lower the count.
    EXPECT_EQ(m_pool->GetAvailableCount(), 100u + 30u) << "every packet of every cycle goes back to the pool";
}

// Three talkers in one cycle: each hears the sum of the other two, clamped to [-1, 1].
TEST_F(MixerTest, EachHearsTheOthersSumClampedToUnitRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        // Both lists go by talker. In the first row the sum is 0.375, and taking out each one's
        // own part leaves -0.125, 0.625 and 0.25. The row with 3.0 shows that clamping comes last:
        // its sender hears 0, where clamping the sum to 1 before taking out 3 would give -1.
        std::vector<float> values;
        std::vector<float> heard;
    } cases[] = {
        {"in range", {0.5f, -0.25f, 0.125f}, {-0.125f, 0.625f, 0.25f}},
        {"over 1", {0.8f, 0.7f, 0.6f}, {1.0f, 1.0f, 1.0f}},
        {"under -1", {-0.8f, -0.7f, -0.6f}, {-1.0f, -1.0f, -1.0f}},
        {"one talker alone over 1", {3.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 1.0f}},
        {"not a number counts as silence", {nan, 0.5f, 0.25f}, {0.75f, 0.25f, 0.5f}},
        {"infinity counts as silence", {-inf, 0.5f, 0.25f}, {0.75f, 0.25f, 0.5f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from new queues, since packet counts and waiting packets of the last
        // case would change when cycles run. Only the pool is kept.
        m_connections.clear();
        m_audio.clear();
        m_mixer = new AudioRouterWithMixer(m_pool);
        for (int i = 0; i < 3; ++i)
        {
            AddTalker();
        }
        unsigned long long now = kStart;
        // Brings all three past 20 packets, so the single round below yields exactly one cycle
        // with everyone in it.
        LockStep(c.values, 25, now);
        ClearReceived();

        LockStep(c.values, 1, now);
        for (int t = 0; t < 3; ++t)
        {
            // A talker whose samples are not finite still gets the others' sum, 0.75 in those
            // rows. Its own part has to count as 0 both when added and when taken out.
            std::vector<ref_ptr<AudioPacket>> got = Received(t);
            ASSERT_EQ(got.size(), 1u) << "talker " << t;
            EXPECT_TRUE(AllSamplesAre(got[0], c.heard[t])) << "talker " << t;
        }
    }
}

TEST_F(MixerTest, AMutedTalkerAddsNothingHearsEverythingAndIsNotWaitedFor)
{
    const int muted = AddTalker();
    const int b = AddTalker();
    unsigned long long now = kStart;
    for (int round = 0; round < 25; ++round, now += kFrame)
    {
        // Loud enough to be noticed at once if the muted flag were ignored.
        Talk(muted, 0.9f, now, true);
        Talk(b, 0.5f, now);
    }
    ClearReceived();

    Talk(muted, 0.9f, now, true);
    Talk(b, 0.5f, now);
    std::vector<ref_ptr<AudioPacket>> toMuted = Received(muted);
    std::vector<ref_ptr<AudioPacket>> toB = Received(b);
    ASSERT_EQ(toMuted.size(), 1u);
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_TRUE(AllSamplesAre(toMuted[0], 0.5f)) << "the muted talker hears the whole mix";
    EXPECT_TRUE(AllSamplesAre(toB[0], 0.0f)) << "nothing of the muted talker is heard";

    // The muted talker stops sending: B's packets are mixed at once.
    now += kFrame;
    // The muted talker has long passed 20 packets, so only its being muted explains why b's packet
    // does not wait. It goes on receiving although it sends nothing.
    Talk(b, 0.5f, now);
    EXPECT_EQ(Received(b).size(), 1u);
    EXPECT_EQ(Received(muted).size(), 1u);
}

TEST_F(MixerTest, ALateTalkerIsWaitedFor250MsThenMissedThenLapsed)
{
    const int late = AddTalker();
    const int b = AddTalker();
    unsigned long long now = kStart;
    LockStep({0.5f, 0.25f}, 25, now);
    ClearReceived();
    // The late talker reached 20 packets first, so B's packet of each round waits for the
    // late talker's packet of the next one.
    ASSERT_EQ(QueueOf(b)->GetQueueDepth(), 1u);
    // The time stamp of b's packet that is already waiting. The 250 ms are counted from this stamp
    // and not from when the late talker was last heard.
    const unsigned long long oldest = now - kFrame;

    // The late talker stops; B goes on every 20 ms. B's packets wait until the oldest is
    // 250 ms old, then one cycle runs per arrival, each counting a miss for the late one.
    int fromB = 1;
    // Twelve packets arrive at +20 to +240 ms and are all held. Together with the one already
    // waiting, b has 13 in its queue.
    for (; now < oldest + 250000; now += kFrame, ++fromB)
    {
        Talk(b, 0.25f, now);
        ASSERT_TRUE(Received(b).empty()) << "held at +" << (now - oldest) / 1000 << " ms";
    }
    // At +260 ms the oldest packet is past the limit and is mixed. The next one is 240 ms old and
    // stays, so each arrival releases one packet and the backlog remains at 13.
    for (unsigned int miss = 1; miss <= 10; ++miss, now += kFrame, ++fromB)
    {
        Talk(b, 0.25f, now);
        std::vector<ref_ptr<AudioPacket>> toLate = Received(late);
        // b gets a packet in the same cycle, but as the only voice in it b hears silence.
        ASSERT_EQ(Received(b).size(), 1u) << "miss " << miss;
        ASSERT_EQ(toLate.size(), 1u);
        EXPECT_TRUE(AllSamplesAre(toLate[0], 0.25f)) << "a missed talker hears the whole mix";
        EXPECT_EQ(QueueOf(late)->GetMissedInARow(), miss);
        EXPECT_EQ(QueueOf(late)->GetState(), Queue::kActive);
    }

    // The eleventh miss lapses it: nobody is waited for and B's backlog is mixed at once.
    Talk(b, 0.25f, now);
    ++fromB;
    EXPECT_EQ(QueueOf(late)->GetState(), Queue::kLapsed);
    EXPECT_EQ(QueueOf(b)->GetQueueDepth(), 0u);
    // b has sent 24 packets by now, counting the one that was waiting at the start, and 10 went
    // out during the misses. The other 14 follow at once.
    EXPECT_EQ(Received(late).size(), static_cast<size_t>(fromB - 10)) << "every backlogged packet was mixed";
    // Drops b's share of the backlog, so that the count below covers the next packet alone.
    Received(b);

    now += kFrame;
    Talk(b, 0.25f, now);
    EXPECT_EQ(Received(b).size(), 1u) << "a lapsed talker is not waited for";

    Talk(late, 0.5f, now);
    EXPECT_EQ(QueueOf(late)->GetState(), Queue::kActive) << "its next packet makes it active again";
}

// ---------------------------------------------------------------------------------------
// Speaking state

TEST_F(MixerTest, SpeakingStartsOnThe21stLoudCycleAndStopsOnThe51stQuietOne)
{
    // A stretch of equal cycles. With a single talker each packet makes one cycle, so `cycles` is
    // also the number of packets sent.
    struct Run
    {
        bool loud;
        int cycles;
    };
    struct Case
    {
        const char* name;
        // Played one after another. Only unbroken stretches count: 15 loud, 1 quiet and 20 loud
        // make 35 loud cycles but no stretch of 21, so the talker is not speaking. Likewise 40 and
        // 50 quiet cycles split by a loud one do not end the speaking.
        std::vector<Run> runs;
        bool speaking;
    } cases[] = {
        {"20 loud", {{true, 20}}, false},
        {"21 loud", {{true, 21}}, true},
        {"a quiet cycle restarts the count", {{true, 15}, {false, 1}, {true, 20}}, false},
        {"then one more loud", {{true, 15}, {false, 1}, {true, 21}}, true},
        {"50 quiet after speaking", {{true, 21}, {false, 50}}, true},
        {"51 quiet after speaking", {{true, 21}, {false, 51}}, false},
        {"a loud cycle restarts the quiet count", {{true, 21}, {false, 40}, {true, 1}, {false, 50}}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The counts and the speaking state belong to a talker's queue, so each case needs a new
        // mixer.
        m_mixer = new AudioRouterWithMixer(m_pool);
        m_connections.clear();
        m_audio.clear();
        const int a = AddTalker();
        unsigned long long now = kStart;
        Talk(a, 0.0f, now); // the first packet only starts the talker
        for (const Run& run : c.runs)
        {
            for (int i = 0; i < run.cycles; ++i)
            {
                now += kFrame;
                // The limit between loud and quiet lies between these two levels.
                Talk(a, run.loud ? 0.01f : 0.001f, now);
            }
        }
        EXPECT_EQ(QueueOf(a)->IsSpeaking(), c.speaking);
    }
}

// The mix carries the HRTF record of the loudest speaking talker, or none as soon as one
// speaking talker sends none.
TEST_F(MixerTest, MixCarriesHrtfOfTheLoudestSpeakingTalker)
{
    // The leading 1 says that the record is present. The first parameter, 1 here and 7 below,
    // tells whose record arrived.
    const AudioPacket::HrtfInfo loudHrtf = {1, {1, 2, 3, 4, 5, 6}};
    const AudioPacket::HrtfInfo quietHrtf = {1, {7, 8, 9, 10, 11, 12}};
    struct Case
    {
        const char* name;
        // Null sends the packets of the quieter talker without a record.
        const AudioPacket::HrtfInfo* quietTalkerHrtf;
        uint32_t expectedFlag;
        float expectedFirstParam;
    } cases[] = {
        {"both with HRTF", &quietHrtf, 1, 1.0f},
        {"one without", nullptr, 0, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_mixer = new AudioRouterWithMixer(m_pool);
        m_connections.clear();
        m_audio.clear();
        const int loud = AddTalker();
        const int quiet = AddTalker();
        unsigned long long now = kStart;
        // More than the first packet and the 21 loud cycles it takes to count as speaking.
        for (int round = 0; round < 30; ++round, now += kFrame)
        {
            Talk(loud, 0.5f, now, false, &loudHrtf);
            Talk(quiet, 0.25f, now, false, c.quietTalkerHrtf);
        }
        // Only speaking talkers have a say in the record, so without this the checks below would
        // prove nothing.
        ASSERT_TRUE(QueueOf(loud)->IsSpeaking());
        ASSERT_TRUE(QueueOf(quiet)->IsSpeaking());
        ClearReceived();

        Talk(loud, 0.5f, now, false, &loudHrtf);
        Talk(quiet, 0.25f, now, false, c.quietTalkerHrtf);
        // Both get the same record. The louder talker receives its own back, although its voice is
        // taken out of the mix it hears.
        for (int t : {loud, quiet})
        {
            std::vector<ref_ptr<AudioPacket>> got = Received(t);
            ASSERT_EQ(got.size(), 1u);
            AudioPacket::HrtfInfo hrtf;
            got[0]->GetHrtfForStream(0, hrtf);
            EXPECT_EQ(hrtf.m_hasHrtf, c.expectedFlag);
            EXPECT_EQ(hrtf.m_params[0], c.expectedFirstParam);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Queue depth

// A new talker's burst piles up while an active talker is late; when the active one's
// packet arrives, the burst is trimmed down to the target depth of 2 if its head packets
// are stale (over 200 ms old) or quiet (the new talker has fewer than 20 packets).
TEST_F(MixerTest, ADeepQueueLosesStaleOrQuietHeadsButKeepsLoudFreshOnes)
{
    struct Case
    {
        const char* name;
        // 210 ms is over the 200 ms at which a packet is stale and under the 250 ms after which
        // the queue would be mixed without waiting.
        unsigned long long age; // of the burst when the other talker's packet arrives
        // 0.01 counts as quiet for trimming, although the same level counts as loud for the
        // speaking state above.
        float value;
        size_t depthAfter;
    } cases[] = {
        {"stale and quiet", 210000, 0.01f, 2},
        {"stale and loud", 210000, 0.5f, 2},
        {"fresh and quiet", 10000, 0.01f, 2},
        {"fresh and loud", 10000, 0.5f, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_mixer = new AudioRouterWithMixer(m_pool);
        m_connections.clear();
        m_audio.clear();
        const int steady = AddTalker();
        const int burst = AddTalker();
        unsigned long long now = kStart;
        // More than 20 packets, so from here on the mixer waits for this talker. The burst of 5
        // stays below that number.
        for (int i = 0; i < 25; ++i, now += kFrame)
        {
            Talk(steady, 0.1f, now);
        }

        // Five packets at once: held, because the steady talker is now waited for.
        const unsigned long long burstAt = now + kFrame;
        for (int i = 0; i < 5; ++i)
        {
            Talk(burst, c.value, burstAt);
        }
        // Makes sure that all five were held. If some had been mixed on arrival, the depth after
        // trimming would say nothing.
        ASSERT_EQ(QueueOf(burst)->GetQueueDepth(), 5u);

        // One cycle takes one packet of each (burst 4 left), then trimming.
        Talk(steady, 0.1f, burstAt + c.age);
        // Five packets less the one just mixed leave 4. Trimming takes that to 2, except for fresh
        // and loud packets, which all stay.
        EXPECT_EQ(QueueOf(burst)->GetQueueDepth(), c.depthAfter);
    }
}

// ---------------------------------------------------------------------------------------
// The session's voice processor: wire in, wire out

class VoiceSessionTest : public testing::Test
{
protected:
    VoiceSessionTest() : m_processor(new AudioSessionProcessorServer())
    {
        // The position in m_connections stands for the talker here: 0 is 0xA1 and 1 is 0xB2, which
        // one test looks up by its GUID.
        for (unsigned long long guid : {0xA1ull, 0xB2ull})
        {
            m_connections.push_back(new FakeConnection(guid));
            m_processor->AddConnection(m_connections.back());
        }
    }

    // Builds a one-channel voice message as it goes over the wire. Rate code 1 gives 16000 Hz and
    // any other value 48000 Hz. A packet of 20 ms has 320 samples at the first rate and 960 at the
    // second; `samples` is free, so wrong sizes can be made too.
    static Bytes Message(unsigned int rateCode, unsigned int samples, unsigned int streams, float value)
    {
        ref_ptr<AudioPacket> packet = new AudioPacket(2880);
        packet->Initialize(0, static_cast<unsigned short>(streams), 1, samples, rateCode == 1 ? 16000 : 48000,
                           false, 0);
        // Does nothing when `streams` is 0, which gives the message without any stream that one
        // test needs.
        for (unsigned short s = 0; s < streams; ++s)
        {
            float* p = packet->GetSamplePointerForStream(s, 0);
            for (unsigned int i = 0; i < samples; ++i)
            {
                p[i] = value;
            }
        }
        return WriteVoiceMessage(packet);
    }

    size_t SentCount(int i) const { return m_connections[i]->Sent().size(); }

    ref_ptr<AudioSessionProcessorServer> m_processor;
    std::vector<ref_ptr<FakeConnection>> m_connections;
};

TEST_F(VoiceSessionTest, TalkersOnTheWireHearEachOther)
{
    // Takes both talkers past 20 packets, after which each round brings each of them one packet.
    for (int round = 0; round < 30; ++round)
    {
        m_connections[0]->Deliver(Message(3, 960, 1, 0.25f));
        m_connections[1]->Deliver(Message(1, 320, 1, 0.5f)); // 16 kHz is mixed like 48 kHz
    }
    m_connections[0]->Sent().clear();
    m_connections[1]->Sent().clear();

    m_connections[0]->Deliver(Message(3, 960, 1, 0.25f));
    m_connections[1]->Deliver(Message(1, 320, 1, 0.5f));
    ASSERT_EQ(SentCount(0), 1u);
    ASSERT_EQ(SentCount(1), 1u);
    // Checked here because the mixer tests only look at the bytes and not at the message channel
    // they were sent on.
    EXPECT_EQ(m_connections[0]->Sent()[0].channel, MessageChannel::Audio);
    EXPECT_TRUE(AllSamplesAre(ReadVoiceMessage(m_connections[0]->Sent()[0].bytes), 0.5f));
    EXPECT_TRUE(AllSamplesAre(ReadVoiceMessage(m_connections[1]->Sent()[0].bytes), 0.25f));
}

TEST_F(VoiceSessionTest, PacketsOfTheWrongSizeAreDroppedAndMixingGoesOn)
{
    struct Case
    {
        const char* name;
        Bytes message;
        // Repeats the wording of the mixer's own check, so renaming a variable there means
        // changing the text here.
        const char* logged; // null: mixed
    } cases[] = {
        {"48 kHz, 480 samples", Message(3, 480, 1, 0.5f), "m_masterSamplesPerPacket == audioPacket->GetSampleCount()"},
        {"16 kHz, 160 samples", Message(1, 160, 1, 0.5f), "m_masterSamplesPerPacket == audioPacket->GetSampleCount()"},
        {"no stream", Message(3, 960, 0, 0.5f), "GetStreamCount() > 0"},
        {"16 kHz, 320 samples", Message(1, 320, 1, 0.5f), nullptr},
        {"48 kHz, 960 samples", Message(3, 960, 1, 0.5f), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_connections[0]->Sent().clear();
        // A new logger for each case, so the lines counted are those of this message alone.
        Korvix::Test::ScopedTestLogger log;
        m_connections[0]->Deliver(c.message);
        if (c.logged != nullptr)
        {
            EXPECT_EQ(SentCount(0), 0u);
            EXPECT_EQ(log.Writer().Count(c.logged, 2), 1u);
        }
        else
        {
            EXPECT_EQ(SentCount(0), 1u);
            EXPECT_TRUE(log.Writer().Lines().empty());
        }
        m_connections[0]->Deliver(Message(3, 960, 1, 0.5f));
        // A dropped message is answered with nothing and the good one with one packet, making 1.
        // When both are mixed it is 2.
        EXPECT_EQ(SentCount(0), c.logged != nullptr ? 1u : 2u) << "the next good packet is mixed";
    }
    // Holds for the dropped packets as well as the mixed ones. Connection 0 is the only talker, so
    // nothing is left waiting in a queue when the count is taken.
    EXPECT_EQ(m_processor->GetPacketPool()->GetAvailableCount(), 100u) << "no packet is lost to the pool";
}

TEST_F(VoiceSessionTest, ARateOtherThan48kHzIsDropped)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    // Handed straight to the mixer, since Message can only make the two known rates. The sample
    // count is the right one, so only the rate can be at fault.
    packet->Initialize(kStart, 1, 1, 960, 44100, false, 0);
    ref_ptr<AudioConnection> audio = new AudioConnectionClient(m_connections[0], m_processor->GetPacketPool());
    m_processor->GetMixer()->ProcessAudioAt(audio, packet, kStart);
    EXPECT_EQ(log.Writer().Count("m_masterSampleRate == audioPacket->GetSampleRate()", 2), 1u);
    EXPECT_EQ(SentCount(0), 0u);
}

TEST_F(VoiceSessionTest, RemovedConnectionIsNoLongerHeardOrServed)
{
    m_processor->RemoveConnection(m_connections[1]);
    EXPECT_EQ(m_connections[1]->ListenerCount(143), 0);
    EXPECT_FALSE(m_processor->GetMixer()->FindConnectionQueue(0xB2));
    // Nobody listens to this connection any more, so the message has no effect. If it were still
    // mixed, connection 0 would hear 0.5 below and not silence.
    m_connections[1]->Deliver(Message(3, 960, 1, 0.5f));
    m_connections[0]->Deliver(Message(3, 960, 1, 0.25f));
    EXPECT_EQ(SentCount(1), 0u);
    ASSERT_EQ(SentCount(0), 1u);
    EXPECT_TRUE(AllSamplesAre(ReadVoiceMessage(m_connections[0]->Sent()[0].bytes), 0.0f));

    // Added again, it takes part again.
    m_processor->AddConnection(m_connections[1]);
    // Exactly one listener. With two, each message would be handled twice.
    EXPECT_EQ(m_connections[1]->ListenerCount(143), 1);
    m_connections[1]->Deliver(Message(3, 960, 1, 0.5f));
    // Answered at once: connection 0 has sent a single packet, too few to be waited for.
    EXPECT_EQ(SentCount(1), 1u);
}

// ---------------------------------------------------------------------------------------
// Capabilities the system builds switched off

class SeparateStreamMixerTest : public MixerTest
{
protected:
    // Allows up to two separate streams, so the two talkers below get each other's voice as it is
    // and not a mix.
    SeparateStreamMixerTest() : MixerTest(2) {}
};

TEST_F(SeparateStreamMixerTest, FewTalkersGetEachOtherAsSeparateStreamsWithTheirHrtf)
{
    const AudioPacket::HrtfInfo hrtfA = {1, {1, 2, 3, 4, 5, 6}};
    const AudioPacket::HrtfInfo hrtfB = {1, {7, 8, 9, 10, 11, 12}};
    const int a = AddTalker();
    const int b = AddTalker();
    unsigned long long now = kStart;
    for (int round = 0; round < 25; ++round, now += kFrame)
    {
        // Each talker carries its own record, told apart by the first parameter: 1 for a and 7 for
        // b.
        Talk(a, 0.25f, now, false, &hrtfA);
        Talk(b, 0.5f, now, false, &hrtfB);
    }
    ClearReceived();
    Talk(a, 0.25f, now, false, &hrtfA);
    Talk(b, 0.5f, now, false, &hrtfB);

    std::vector<ref_ptr<AudioPacket>> toA = Received(a);
    ASSERT_EQ(toA.size(), 1u);
    ASSERT_EQ(toA[0]->GetStreamCount(), 1) << "B's stream only: no mix, not its own";
    EXPECT_TRUE(AllSamplesAre(toA[0], 0.5f));
    AudioPacket::HrtfInfo got;
    toA[0]->GetHrtfForStream(0, got);
    // The record that travelled with b's stream. In a mix it would be the record of the loudest
    // speaking talker for everyone.
    EXPECT_EQ(got.m_params[0], 7.0f);
}

TEST(MixerWavTest, CaptureWritesWhatEachConnectionIsSent)
{
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dirTemplate[] = "/tmp/gw-voice-wav-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    // The capture file goes to the working directory, which belongs to the whole process. It is
    // noted here so that later tests find it unchanged.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dirTemplate), 0);

    {
        Korvix::Test::ScopedTestLogger log;
        ref_ptr<AudioPacketPool> pool = new AudioPacketPool(2880);
        pool->Reserve(2880, 10);
        ref_ptr<AudioRouterWithMixer> mixer = new AudioRouterWithMixer(pool, 0, true, true);
        ref_ptr<FakeConnection> connection = new FakeConnection(0xABC);
        ref_ptr<AudioConnection> audio = new AudioConnectionClient(connection, pool);
        mixer->CreateConnectionQueue(audio);
        // The file is named after the connection's GUID, written as eight hexadecimal digits:
        // 0xABC gives 00000abc. The same name is looked up below.
        EXPECT_EQ(log.Writer().Count("*** WARNING: Writing all samples to WAV file korvix_wav_00000abc.wav in current "
                                     "working directory. ***",
                                     0),
                  1u);
        for (int i = 0; i < 3; ++i)
        {
            ref_ptr<AudioPacket> packet = MakeTone(0.5f, kStart + i * kFrame);
            mixer->ProcessAudioAt(audio, packet, kStart + i * kFrame);
        }
        EXPECT_EQ(connection->Sent().size(), 3u);
        mixer->RemoveConnectionQueue(0xABC); // closes the file
    }

    struct stat info;
    // The result is kept and checked only after the clean-up, since a failing ASSERT leaves the
    // test at once and would skip it.
    const bool exists = stat("korvix_wav_00000abc.wav", &info) == 0;
    std::remove("korvix_wav_00000abc.wav");
    EXPECT_EQ(chdir(previous), 0);
    // rmdir removes empty directories only, so the file has to go first.
    rmdir(dirTemplate);
    ASSERT_TRUE(exists);
    // A WAV header of 44 bytes, then three packets of 960 samples at two bytes each: 44 + 5760 =
    // 5804.
    EXPECT_EQ(info.st_size, 44 + 3 * 960 * 2);
}

} // namespace
