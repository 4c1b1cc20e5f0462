/*
 * Mixes the voice of several connections and sends each its own result, driven by arriving
 * packets. ProcessAudioAt checks a packet and queues it for its connection, then Mix runs cycles
 * for as long as CollectReadyQueues finds talkers to play. A cycle takes one packet from each
 * ready queue, adds it to a shared sum or passes it on as a separate stream, sends one packet per
 * ready or starved queue and returns the used ones to the pool. The queue lists, depths and mix
 * buffer are members that these steps share, so their order matters.
 */
#include "Private/Voice/ServerMixer/AudioRouterWithMixer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Private/Voice/AudioClock.h"
#include "Public/Assert.h"
#include "Public/Log.h"

namespace Korvix
{

namespace
{

// A fresh head packet older than this is stale and may be dropped to shorten a queue.
const unsigned long long kTrimCutoffUs = 200000;
// A queue at least this much deeper than the shallowest one is trimmed.
const unsigned int kTrimDepthSpread = 2;
// Trimming leaves at least this many packets queued, however shallow the other queues are.
const unsigned int kMinTrimTarget = 2;
// Start value for the search for the shallowest queue, large enough that the first connected queue
// replaces it.
const unsigned int kNoQueueDepth = 2147483647;

// A value that is not a number fails both comparisons and comes out unchanged, so samples have to
// be made finite before they get here; ProcessAudioAt does that on arrival.
float ClampSample(float value)
{
    return value > 1.0f ? 1.0f : (value < -1.0f ? -1.0f : value);
}

} // namespace

// ---------------------------------------------------------------------------------------
// ConnectionQueue

AudioRouterWithMixer::ConnectionQueue::ConnectionQueue(const ref_ptr<AudioConnection>& audioConnection,
                                                       const ref_ptr<AudioPacketPool>& pool, unsigned int sampleRate,
                                                       unsigned short samplesPerPacket, bool writeWavFile)
    : m_audioConnection(audioConnection),
      m_packetPool(pool),
      m_state(kNew),
      m_isSeparateStream(false),
      m_hasHrtf(false),
      m_sampleRate(sampleRate),
      m_samplesPerPacket(samplesPerPacket),
      m_writeWavFile(writeWavFile),
      m_missedInARow(0),
      m_missedToCompensate(0),
      m_currentMuted(false),
      m_speakingThreshold(0.0015f),
      m_speakingOnCount(20),
      m_speakingOffCount(50),
      m_currentAmplitude(0.0f),
      m_loudInARow(0),
      m_quietInARow(0),
      m_isSpeaking(false),
      m_packetsReceived(0),
      m_firstArrival(0),
      m_lastArrival(0),
      m_maxArrivalGap(0),
      m_missedTotal(0)
{
    if (m_writeWavFile)
    {
        char name[64];
        // The GUID is padded to at least eight hex digits, so 0x1a gives korvix_wav_0000001a.wav.
        // Even sixteen digits fit the buffer easily.
        std::snprintf(name, sizeof(name), "korvix_wav_%08llx.wav", m_audioConnection->GetConnectionGUID());
        KVX_LOG_INFO("*** WARNING: Writing all samples to WAV file %s in current working directory. ***", name);
        m_wavFile = new AudioWavFile(name);
        // One channel, because SendOutPacket records only the first stream of each outgoing
        // packet, and those packets are mono.
        m_wavFile->Open(static_cast<int>(m_sampleRate), 1);
    }
}

AudioRouterWithMixer::ConnectionQueue::~ConnectionQueue()
{
    if (m_wavFile)
    {
        m_wavFile->Close();
    }
}

void AudioRouterWithMixer::ConnectionQueue::Push(const ref_ptr<AudioPacket>& packet, unsigned long long now)
{
    m_packets.push_back(packet);

    // Zero means that nothing has arrived yet, so the first packet has no gap to measure. Later
    // gaps count as at least 1, even when two packets carry the same time or the clock value is
    // lower than before.
    if (m_lastArrival != 0)
    {
        const unsigned long long gap = now > m_lastArrival + 1 ? now - m_lastArrival : 1;
        if (gap > m_maxArrivalGap || m_maxArrivalGap == 0)
        {
            m_maxArrivalGap = gap;
        }
    }
    m_lastArrival = now;
    ++m_packetsReceived;

    // Reads stream 0, which ProcessAudioAt has checked to exist. CountOutputStreams uses the flag
    // to decide how many streams to make room for.
    m_hasHrtf = packet->StreamHasHrtf(0);

    // The first packet makes a queue starting and the second makes it active. A lapsed queue
    // becomes active again with a single packet. Only an active queue can hold up the mix while it
    // is empty.
    switch (m_state)
    {
    case kNew:
        m_state = kStarting;
        m_firstArrival = now;
        break;
    case kStarting:
    case kLapsed:
        m_state = kActive;
        break;
    default:
        break;
    }
}

bool AudioRouterWithMixer::ConnectionQueue::IsWaiting() const
{
    // A talker is worth waiting for only if it has already sent enough packets and is not muted,
    // judged both by the last packet taken from it and by its connection. Otherwise its silence is
    // expected and the others go on without it.
    return m_state == kActive && m_packets.empty() && m_packetsReceived >= kPacketsBeforeWaiting && !m_currentMuted &&
           !m_audioConnection->IsMuted();
}

void AudioRouterWithMixer::ConnectionQueue::CountMiss()
{
    ++m_missedTotal;
    ++m_missedToCompensate;
    ++m_missedInARow;
    // After more than kMaxMissedInARow misses in succession the queue lapses, which ends the
    // waiting for it. Taking a packet in NextPacket sets the run back to zero, while
    // m_missedToCompensate stays until Trim uses it up.
    if (m_missedInARow > kMaxMissedInARow)
    {
        m_state = kLapsed;
    }
}

void AudioRouterWithMixer::ConnectionQueue::NextPacket(unsigned short separateStreamCount)
{
    if (!m_packets.empty())
    {
        m_currentPacket = m_packets.front();
        m_packets.pop_front();
        m_currentMuted = m_currentPacket->IsMuted();
        m_missedInARow = 0;
        m_currentAmplitude = m_currentPacket->GetAverageAmplitudeForStream(0, false);
    }
    else
    {
        // Null marks a queue with nothing to play in this cycle. The muted flag and amplitude keep
        // their last values, so code that uses this cycle's samples has to test the packet first.
        m_currentPacket = nullptr;
    }

    m_outPacket = m_packetPool->AcquireAudioPacket(static_cast<unsigned int>(m_samplesPerPacket) * separateStreamCount);
    // Starts with no streams, and each AddStream call then opens one. Time stamp and sequence
    // number follow the talker's own packet, or are 0 when it had none.
    m_outPacket->Initialize(m_currentPacket ? m_currentPacket->GetTimeStamp() : 0, 0, 1, m_samplesPerPacket,
                            m_sampleRate, false, m_currentPacket ? m_currentPacket->GetSequenceNumber() : 0);
}

// With the constructor's limits, the 21st loud cycle in a row switches speaking on and the 51st
// quiet one switches it off. One cycle of the other kind restarts the count, and an amplitude
// equal to the threshold counts as quiet.
void AudioRouterWithMixer::ConnectionQueue::UpdateSpeaking()
{
    // Hysteresis: speaking after more than m_speakingOnCount loud cycles in a row, quiet
    // after more than m_speakingOffCount quiet ones.
    if (m_currentAmplitude > m_speakingThreshold)
    {
        if (++m_loudInARow > m_speakingOnCount)
        {
            m_isSpeaking = true;
        }
        m_quietInARow = 0;
    }
    else
    {
        if (++m_quietInARow > m_speakingOffCount)
        {
            m_isSpeaking = false;
        }
        m_loudInARow = 0;
    }
}

void AudioRouterWithMixer::ConnectionQueue::AddMixStream(const float* mix, const AudioPacket::HrtfInfo& hrtf,
                                                         bool excludeOwnVoice)
{
    if (!m_outPacket->AddStream(false))
    {
        return;
    }
    const unsigned short stream = static_cast<unsigned short>(m_outPacket->GetStreamCount() - 1);
    m_outPacket->SetHrtfForStream(stream, hrtf);
    float* out = m_outPacket->GetSamplePointerForStream(stream, 0);

    // A muted packet was never added to the sum, so it must not be taken out of it either. The
    // same goes for a queue that had no packet in this cycle.
    if (excludeOwnVoice && m_currentPacket && !m_currentMuted)
    {
        const float* own = m_currentPacket->GetSamplePointerForStream(0, 0);
        for (unsigned int i = 0; i < m_samplesPerPacket; ++i)
        {
            // Clamping comes after the subtraction. With an own sample of 0.75 and another talker
            // at 0.5 the sum is 1.25, and taking out 0.75 leaves the correct 0.5; a sum clamped to
            // 1.0 first would leave 0.25.
            out[i] = ClampSample(mix[i] - own[i]);
        }
    }
    else
    {
        for (unsigned int i = 0; i < m_samplesPerPacket; ++i)
        {
            out[i] = ClampSample(mix[i]);
        }
    }
}

void AudioRouterWithMixer::ConnectionQueue::AddSeparateStream(const ConnectionQueue& source)
{
    if (!m_outPacket->AddStream(false))
    {
        return;
    }
    const unsigned short stream = static_cast<unsigned short>(m_outPacket->GetStreamCount() - 1);
    AudioPacket::HrtfInfo hrtf;
    // The source must hold a packet for this cycle, which is so for ready queues, the only ones
    // AddSeparateStreams passes in.
    source.m_currentPacket->GetHrtfForStream(0, hrtf);
    m_outPacket->SetHrtfForStream(stream, hrtf);
    float* out = m_outPacket->GetSamplePointerForStream(stream, 0);

    // The stream is kept for a muted talker but written as zeros, since the memory of a reused
    // packet still holds older samples.
    if (source.m_currentMuted)
    {
        std::memset(out, 0, m_samplesPerPacket * sizeof(float));
        return;
    }
    const float* in = source.m_currentPacket->GetSamplePointerForStream(0, 0);
    for (unsigned int i = 0; i < m_samplesPerPacket; ++i)
    {
        out[i] = ClampSample(in[i]);
    }
}

void AudioRouterWithMixer::ConnectionQueue::SendOutPacket()
{
    if (m_outPacket->GetStreamCount() == 0)
    {
        // A reused packet still holds whatever it carried before, another talker's voice
        // perhaps: the silent stream goes out as zeros.
        m_outPacket->AddStream(true);
        std::memset(m_outPacket->GetSamplePointerForStream(0, 0), 0, m_samplesPerPacket * sizeof(float));
    }
    if (m_writeWavFile && m_wavFile)
    {
        // Records what this connection is sent, not what it said, and only the first stream of it.
        m_wavFile->Write(m_outPacket->GetSamplePointerForStream(0, 0), m_samplesPerPacket);
    }
    m_audioConnection->SendAudioPacket(m_outPacket);
}

void AudioRouterWithMixer::ConnectionQueue::ReleasePackets()
{
    // Pointers are cleared as the packets go back, so a second call cannot return the same packet
    // to the pool twice.
    if (m_currentPacket)
    {
        m_packetPool->ReturnAudioPacket(m_currentPacket);
        m_currentPacket = nullptr;
    }
    if (m_outPacket)
    {
        m_packetPool->ReturnAudioPacket(m_outPacket);
        m_outPacket = nullptr;
    }
}

void AudioRouterWithMixer::ConnectionQueue::Trim(unsigned int targetDepth, unsigned long long cutoff, float level)
{
    // Works from the oldest packet on and stops at the first one worth keeping, so what remains is
    // still in order and without gaps inside it.
    while (m_packets.size() > targetDepth)
    {
        ref_ptr<AudioPacket> head = m_packets.front();
        if (head->GetTimeStamp() < cutoff)
        {
            // Stale: older than the cut-off whatever it holds.
        }
        else if ((m_missedToCompensate > 0 || m_packetsReceived < kPacketsBeforeWaiting) &&
                 head->GetAverageAmplitudeForStream(0, false) < level)
        {
            // Fresh but quiet, and the queue has a late start or missed cycles to make up.
            if (m_packetsReceived >= kPacketsBeforeWaiting && m_missedToCompensate > 0)
            {
                // Each quiet packet dropped pays for one missed cycle. Stale packets, and quiet
                // ones from a queue that has received only a few so far, are dropped without using
                // up this credit.
                --m_missedToCompensate;
            }
        }
        else
        {
            break;
        }
        m_packets.pop_front();
        // Returned last, because going back to the pool resets the time stamp and stream count
        // that the tests above read.
        m_packetPool->ReturnAudioPacket(head);
    }
}

// ---------------------------------------------------------------------------------------
// AudioRouterWithMixer

AudioRouterWithMixer::AudioRouterWithMixer(const ref_ptr<AudioPacketPool>& pool, unsigned short maxSeparateStreams,
                                           bool excludeOwnVoice, bool writeWavFiles)
    : m_masterSampleRate(kMasterSampleRate),
      m_masterSamplesPerPacket(kMasterSamplesPerPacket),
      m_lateTalkerWaitMs(250),
      m_packetPool(pool),
      m_maxSeparateStreams(maxSeparateStreams),
      m_excludeOwnVoice(excludeOwnVoice),
      m_dropLevel(0.05f),
      m_now(0),
      m_mixedCount(0),
      m_maxQueueDepth(0),
      m_secondQueueDepth(0),
      m_minQueueDepth(kNoQueueDepth),
      m_waitingCount(0),
      m_writeWavFiles(writeWavFiles)
{
    KVX_ASSERT(m_packetPool);
    // Every cycle asks the pool for packets of up to this many floats.
    KVX_ASSERT(static_cast<unsigned int>(m_masterSamplesPerPacket) * (1u + m_maxSeparateStreams) <=
               m_packetPool->GetDefaultMaxSampleCount());
    std::memset(m_mixBuffer, 0, sizeof(m_mixBuffer));
    std::memset(&m_mixHrtf, 0, sizeof(m_mixHrtf));
}

AudioRouterWithMixer::~AudioRouterWithMixer() {}

void AudioRouterWithMixer::CreateConnectionQueue(const ref_ptr<AudioConnection>& audioConnection)
{
    KVX_ASSERT(audioConnection);
    // A second call for the same connection puts a new queue in place of the old one, so its
    // state, speaking history and counters start over.
    m_connectionQueueMap[audioConnection->GetConnectionGUID()] = new ConnectionQueue(
        audioConnection, m_packetPool, m_masterSampleRate, m_masterSamplesPerPacket, m_writeWavFiles);
}

bool AudioRouterWithMixer::RemoveConnectionQueue(unsigned long long connectionGUID)
{
    return m_connectionQueueMap.erase(connectionGUID) > 0;
}

void AudioRouterWithMixer::RemoveAllConnectionQueues()
{
    m_connectionQueueMap.clear();
}

ref_ptr<AudioRouterWithMixer::ConnectionQueue> AudioRouterWithMixer::FindConnectionQueue(
    unsigned long long connectionGUID) const
{
    QueueMap::const_iterator it = m_connectionQueueMap.find(connectionGUID);
    return it != m_connectionQueueMap.end() ? it->second : nullptr;
}

void AudioRouterWithMixer::ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet)
{
    // Uses the audio clock for the arrival time. Callers of ProcessAudioAt have to pass a time on
    // the same scale as the packets' time stamps, because the late-talker wait and the trimming
    // compare the two.
    ProcessAudioAt(connection, packet, GetAudioClockMicroseconds());
}

void AudioRouterWithMixer::DropPacket(ref_ptr<AudioPacket>& packet, const char* condition)
{
    KVX_LOG_ERROR("Dropping voice packet: %s", condition);
    // The packet belongs to the pool again after this, so the caller has to return without
    // touching it.
    m_packetPool->ReturnAudioPacket(packet);
}

// Takes over the packet in every case: it ends up either in the connection's queue or back in the
// pool. A packet that is accepted triggers mixing at once.
void AudioRouterWithMixer::ProcessAudioAt(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet,
                                          unsigned long long now)
{
    QueueMap::iterator it = m_connectionQueueMap.find(connection->GetConnectionGUID());
    if (it == m_connectionQueueMap.end())
    {
        DropPacket(packet, "the connection has no voice queue");
        return;
    }
    // The size must match exactly, as the mixing loops run over m_masterSamplesPerPacket samples
    // of every packet without looking at its own count.
    if (m_masterSamplesPerPacket != packet->GetSampleCount())
    {
        DropPacket(packet, "m_masterSamplesPerPacket == audioPacket->GetSampleCount()");
        return;
    }
    if (m_masterSampleRate != packet->GetSampleRate())
    {
        DropPacket(packet, "m_masterSampleRate == audioPacket->GetSampleRate()");
        return;
    }
    // Stream 0 is the only one read from an incoming packet, and Push already needs it.
    if (packet->GetStreamCount() == 0)
    {
        DropPacket(packet, "audioPacket->GetStreamCount() > 0");
        return;
    }

    // Samples come from a peer: one that is not a number would spoil the sum for every
    // listener, so it counts as silence.
    if (!packet->IsMuted())
    {
        float* samples = packet->GetSamplePointerForStream(0, 0);
        for (unsigned int i = 0; i < m_masterSamplesPerPacket; ++i)
        {
            // Infinity goes as well: in the sum it would turn into something that is not a number
            // once the talker's own infinite sample is subtracted.
            if (!std::isfinite(samples[i]))
            {
                samples[i] = 0.0f;
            }
        }
    }

    it->second->Push(packet, now);
    Mix(now);
}

void AudioRouterWithMixer::Mix(unsigned long long now)
{
    if (m_connectionQueueMap.empty())
    {
        return;
    }
    // One time serves all cycles of this call, so the wait and the trimming judge every packet by
    // the same moment.
    m_now = now;
    // Every cycle takes the head of at least one ready queue, so this ends.
    while (CollectReadyQueues())
    {
        RunMixCycle();
    }
    // The lists hold references; emptying them keeps a queue that is removed later from being kept
    // alive by them.
    m_readyQueues.clear();
    m_starvedQueues.clear();
    m_sumQueues.clear();
}

// Works in two passes. The first measures depths and finds the oldest head without changing any
// queue; only when the cycle may go ahead does the second sort queues into ready and starved and
// count misses. Waiting for a late talker therefore costs no queue a miss.
bool AudioRouterWithMixer::CollectReadyQueues()
{
    m_readyQueues.clear();
    m_starvedQueues.clear();
    m_maxQueueDepth = 0;
    m_secondQueueDepth = 0;
    m_minQueueDepth = kNoQueueDepth;
    m_waitingCount = 0;

    unsigned long long queuedTotal = 0;
    bool haveOldest = false;
    unsigned long long oldestHead = 0;
    for (QueueMap::const_iterator it = m_connectionQueueMap.begin(); it != m_connectionQueueMap.end(); ++it)
    {
        const ConnectionQueue& queue = *it->second;
        if (!queue.IsConnected())
        {
            continue;
        }
        const unsigned int depth = static_cast<unsigned int>(queue.m_packets.size());
        queuedTotal += depth;
        // Keeps the two largest depths in one pass. Depths 3, 7, 5 give 3 and 0, then 7 and 3,
        // then 7 and 5; two queues of equal depth fill both places.
        if (depth > m_maxQueueDepth)
        {
            m_secondQueueDepth = m_maxQueueDepth;
            m_maxQueueDepth = depth;
        }
        else if (depth > m_secondQueueDepth)
        {
            m_secondQueueDepth = depth;
        }
        if (depth < m_minQueueDepth)
        {
            m_minQueueDepth = depth;
        }
        if (queue.IsWaiting())
        {
            ++m_waitingCount;
        }
        if (depth > 0)
        {
            const unsigned long long head = queue.m_packets.front()->GetTimeStamp();
            if (!haveOldest || head < oldestHead)
            {
                oldestHead = head;
                haveOldest = true;
            }
        }
    }

    if (queuedTotal == 0)
    {
        return false;
    }
    // A late talker is waited for until the oldest queued packet is m_lateTalkerWaitMs old.
    if (m_waitingCount > 0 && oldestHead + m_lateTalkerWaitMs * 1000 > m_now)
    {
        // With the constructor's 250 ms, an oldest head stamped 1,000,000 holds the cycle back up
        // to time 1,249,999 and lets it run from 1,250,000 on. The next call to Mix tries again.
        return false;
    }

    for (QueueMap::const_iterator it = m_connectionQueueMap.begin(); it != m_connectionQueueMap.end(); ++it)
    {
        const ref_ptr<ConnectionQueue>& queue = it->second;
        if (!queue->IsConnected())
        {
            continue;
        }
        if (queue->m_packets.empty())
        {
            // A queue that is new or still starting is left out of the cycle when empty: it is
            // charged no miss and is sent nothing.
            if (queue->m_state == ConnectionQueue::kActive || queue->m_state == ConnectionQueue::kLapsed)
            {
                queue->CountMiss();
                m_starvedQueues.push_back(queue);
            }
        }
        else if (queue->m_state == ConnectionQueue::kStarting &&
                 queue->m_packets.front()->GetTimeStamp() > oldestHead)
        {
            // A talker just starting joins at a later cycle rather than ahead of the others.
        }
        else
        {
            m_readyQueues.push_back(queue);
        }
    }
    return !m_readyQueues.empty();
}

// Packets are taken first because routing needs their amplitude, and routing fills the list that
// SumMix adds up. The mix is added before the separate streams, so it is the first stream wherever
// it is present. Trimming waits until the cycle's packets are out of the queues.
void AudioRouterWithMixer::RunMixCycle()
{
    TakeCyclePackets(CountOutputStreams());
    const unsigned int separateCount = RouteTalkers();
    PickMixHrtf();
    SumMix();
    AddMixToReadyQueues();
    AddSeparateStreams(separateCount);
    AddMixToStarvedQueues();
    SendAndReleaseCyclePackets();
    TrimDeepQueues();
}

unsigned short AudioRouterWithMixer::CountOutputStreams() const
{
    // One stream for the mix, plus one per talker with HRTF while separate streams are on.
    unsigned short separateStreamCount = 1;
    for (QueueMap::const_iterator it = m_connectionQueueMap.begin(); it != m_connectionQueueMap.end(); ++it)
    {
        // Keeps the result within 1 + m_maxSeparateStreams, the size the constructor checks the
        // pool for. With a limit of 2 and three active HRTF talkers the count goes 1, 2, 3 and
        // stops; with a limit of 0 it stays 1.
        if (separateStreamCount - 1u >= m_maxSeparateStreams)
        {
            break;
        }
        if (it->second->m_state == ConnectionQueue::kActive && it->second->m_hasHrtf)
        {
            ++separateStreamCount;
        }
    }
    return separateStreamCount;
}

void AudioRouterWithMixer::TakeCyclePackets(unsigned short streamCount)
{
    // This cycle's packet of every queue, and the packets to send.
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        queue->NextPacket(streamCount);
    }
    for (const ref_ptr<ConnectionQueue>& queue : m_starvedQueues)
    {
        queue->NextPacket(streamCount);
    }
}

unsigned int AudioRouterWithMixer::RouteTalkers()
{
    // Separate streams for everyone while few enough are connected; otherwise speaking
    // talkers go into the sum, and with separate streams off, all do.
    m_sumQueues.clear();
    // The extra one is the listener, who need not hear itself: with a limit of 2, three
    // connections still leave each of them just two others to receive.
    if (m_maxSeparateStreams > 0 && m_connectionQueueMap.size() <= static_cast<size_t>(m_maxSeparateStreams) + 1)
    {
        for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
        {
            queue->m_isSeparateStream = true;
        }
    }
    else
    {
        for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
        {
            if (queue->m_state == ConnectionQueue::kActive)
            {
                queue->UpdateSpeaking();
                if (queue->m_isSpeaking)
                {
                    // A talker marked separate earlier keeps that route until it is found speaking
                    // here. A new queue starts unmarked and so goes into the sum from its first
                    // cycle.
                    queue->m_isSeparateStream = false;
                }
            }
        }
    }
    unsigned int separateCount = 0;
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        if (queue->m_isSeparateStream)
        {
            ++separateCount;
        }
        else
        {
            m_sumQueues.push_back(queue);
        }
    }
    return separateCount;
}

void AudioRouterWithMixer::PickMixHrtf()
{
    // The mix carries the HRTF of the loudest speaking talker, or none as soon as one
    // speaking talker sends none.
    std::memset(&m_mixHrtf, 0, sizeof(m_mixHrtf));
    float loudest = 0.0f;
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        if (!queue->m_isSpeaking)
        {
            continue;
        }
        const ref_ptr<AudioPacket>& packet = queue->m_currentPacket;
        if (!packet->StreamHasHrtf(0))
        {
            // Replaces any HRTF picked so far with one whose flag is 0, so the mix ends up without
            // HRTF wherever this talker stands in the list.
            packet->GetHrtfForStream(0, m_mixHrtf);
            break;
        }
        const float amplitude = packet->GetAverageAmplitudeForStream(0);
        // A muted packet has amplitude 0 and so is never picked. Of two equally loud talkers the
        // earlier one stays.
        if (amplitude > loudest)
        {
            loudest = amplitude;
            packet->GetHrtfForStream(0, m_mixHrtf);
        }
    }
}

void AudioRouterWithMixer::SumMix()
{
    // The sum, unclamped.
    m_mixedCount = static_cast<unsigned int>(m_sumQueues.size());
    std::memset(m_mixBuffer, 0, m_masterSamplesPerPacket * sizeof(float));
    for (const ref_ptr<ConnectionQueue>& queue : m_sumQueues)
    {
        // Muted talkers add nothing but were counted in m_mixedCount, so a mix is still sent when
        // all summed talkers are muted.
        if (queue->m_currentPacket->IsMuted())
        {
            continue;
        }
        const float* samples = queue->m_currentPacket->GetSamplePointerForStream(0, 0);
        for (unsigned int i = 0; i < m_masterSamplesPerPacket; ++i)
        {
            m_mixBuffer[i] += samples[i];
        }
    }
}

void AudioRouterWithMixer::AddMixToReadyQueues()
{
    // Everyone in this cycle hears the mix without itself.
    if (m_mixedCount == 0)
    {
        return;
    }
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        if (!queue->m_isSeparateStream)
        {
            // Taking the own voice out is valid here because the queues that pass this test are
            // the very ones SumMix added up.
            queue->AddMixStream(m_mixBuffer, m_mixHrtf, m_excludeOwnVoice);
        }
    }
}

void AudioRouterWithMixer::AddSeparateStreams(unsigned int separateCount)
{
    // Separate talkers go to every other ready queue as streams of their own.
    if (separateCount == 0)
    {
        return;
    }
    // Own voices are included only if they fit. With a limit of 2, two separate talkers can each
    // hear both streams; with three, each would need three streams, so its own is left out.
    const bool includeOwn = !m_excludeOwnVoice && separateCount <= m_maxSeparateStreams;
    for (const ref_ptr<ConnectionQueue>& source : m_readyQueues)
    {
        if (!source->m_isSeparateStream)
        {
            continue;
        }
        for (const ref_ptr<ConnectionQueue>& target : m_readyQueues)
        {
            if (includeOwn || target.get() != source.get())
            {
                target->AddSeparateStream(*source);
            }
        }
    }
}

void AudioRouterWithMixer::AddMixToStarvedQueues()
{
    // A talker with nothing in this cycle hears the whole mix.
    if (m_mixedCount == 0)
    {
        return;
    }
    for (const ref_ptr<ConnectionQueue>& queue : m_starvedQueues)
    {
        // Nothing is subtracted, as these queues put no packet into this sum.
        queue->AddMixStream(m_mixBuffer, m_mixHrtf, false);
    }
}

void AudioRouterWithMixer::SendAndReleaseCyclePackets()
{
    // Send, then give every packet of the cycle back.
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        queue->SendOutPacket();
    }
    for (const ref_ptr<ConnectionQueue>& queue : m_starvedQueues)
    {
        queue->SendOutPacket();
    }
    // Held until all outputs have been built, since a talker's packet is also read for other
    // listeners and could be reused as soon as it is back in the pool.
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        queue->ReleasePackets();
    }
    for (const ref_ptr<ConnectionQueue>& queue : m_starvedQueues)
    {
        queue->ReleasePackets();
    }
}

void AudioRouterWithMixer::TrimDeepQueues()
{
    // Keep the queues about level: one that has grown well deeper than the others loses
    // stale or quiet packets from its head.
    if (m_maxQueueDepth - m_minQueueDepth < kTrimDepthSpread || m_secondQueueDepth == 0)
    {
        return;
    }
    // The depths were measured before this cycle took its packets, so the second depth less one is
    // what that queue holds now. Depths 7, 4, 1 give a target of 3, and the deepest queue may
    // shrink from 6 to 3. The test for zero above keeps the unsigned subtraction from wrapping.
    const unsigned int target = m_secondQueueDepth - 1 > kMinTrimTarget ? m_secondQueueDepth - 1 : kMinTrimTarget;
    // Early on the clock the cut-off stays at 0, where no packet counts as stale, instead of
    // wrapping to a huge value that would make them all stale.
    const unsigned long long cutoff = m_now > kTrimCutoffUs ? m_now - kTrimCutoffUs : 0;
    for (const ref_ptr<ConnectionQueue>& queue : m_readyQueues)
    {
        queue->Trim(target, cutoff, m_dropLevel);
    }
}

} // namespace Korvix
