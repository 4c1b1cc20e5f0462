#pragma once

#include <deque>
#include <map>
#include <vector>

#include "Private/Voice/WavWriter.h"
#include "Public/AudioConnection.h"
#include "Public/AudioPacket.h"
#include "Public/AudioPacketPool.h"
#include "Public/AudioProcessor.h"

namespace Korvix
{

// The session's voice mixer, on the received-audio list of every audio connection of the
// session. It keeps one queue of received packets per connection, lines the queues up in
// cycles, sums one packet of every talker that is ready and sends each talker the sum
// without its own voice, clamped to [-1, 1]. Only connections that have sent voice get
// a queue that takes part, so only they receive the mix.
//
// Everything runs in one master format: 48000 Hz, 960 samples (20 ms), one channel.
// Times are microseconds of the monotonic clock that stamps packets on arrival.
//
// Session thread only; not guarded.
class AudioRouterWithMixer : public AudioProcessor
{
public:
    // The received packets of one connection and the state of its talker.
    class ConnectionQueue : public RefCounted
    {
    public:
        enum State : unsigned int
        {
            kNew = 0,      // nothing received yet
            kStarting = 1, // one packet received
            kActive = 2,
            kLapsed = 3, // missed more than kMaxMissedInARow cycles; no longer waited for
        };

        ConnectionQueue(const ref_ptr<AudioConnection>& audioConnection, const ref_ptr<AudioPacketPool>& pool,
                        unsigned int sampleRate, unsigned short samplesPerPacket, bool writeWavFile);
        ~ConnectionQueue() override;

        ConnectionQueue(const ConnectionQueue&) = delete;
        ConnectionQueue& operator=(const ConnectionQueue&) = delete;

        State GetState() const { return static_cast<State>(m_state); }
        bool IsSpeaking() const { return m_isSpeaking; }
        size_t GetQueueDepth() const { return m_packets.size(); }
        unsigned int GetMissedInARow() const { return m_missedInARow; }
        unsigned int GetMissedToCompensate() const { return m_missedToCompensate; }
        unsigned int GetPacketsReceived() const { return m_packetsReceived; }

    private:
        friend class AudioRouterWithMixer;

        // Packets a talker must have sent before a late packet of it is waited for.
        static const unsigned int kPacketsBeforeWaiting = 20;
        static const unsigned int kMaxMissedInARow = 10;

        void Push(const ref_ptr<AudioPacket>& packet, unsigned long long now);
        bool IsConnected() const { return m_audioConnection->IsConnected(); }
        // An active talker whose packet is late: the cycle waits for it a while.
        bool IsWaiting() const;
        void CountMiss();
        // Takes the head packet (if any) for this cycle and prepares the packet to send.
        void NextPacket(unsigned short separateStreamCount);
        void UpdateSpeaking();
        // Adds the mix as a new stream of the outgoing packet, the queue's own voice taken
        // out when asked and present.
        void AddMixStream(const float* mix, const AudioPacket::HrtfInfo& hrtf, bool excludeOwnVoice);
        // Adds stream 0 of `source`'s current packet as a stream of its own.
        void AddSeparateStream(const ConnectionQueue& source);
        void SendOutPacket();
        void ReleasePackets();
        void Trim(unsigned int targetDepth, unsigned long long cutoff, float level);

        ref_ptr<AudioConnection> m_audioConnection;
        ref_ptr<AudioPacketPool> m_packetPool;
        unsigned int m_state;
        bool m_isSeparateStream;
        bool m_hasHrtf;
        unsigned int m_sampleRate;
        unsigned short m_samplesPerPacket;
        bool m_writeWavFile;
        std::deque<ref_ptr<AudioPacket>> m_packets;
        unsigned int m_missedInARow;
        unsigned int m_missedToCompensate;
        bool m_currentMuted;
        float m_speakingThreshold;
        unsigned int m_speakingOnCount;
        unsigned int m_speakingOffCount;
        float m_currentAmplitude;
        ref_ptr<AudioPacket> m_currentPacket;
        ref_ptr<AudioPacket> m_outPacket;
        unsigned int m_loudInARow;
        unsigned int m_quietInARow;
        bool m_isSpeaking;
        unsigned int m_packetsReceived;
        unsigned long long m_firstArrival;
        unsigned long long m_lastArrival;
        unsigned long long m_maxArrivalGap;
        unsigned int m_missedTotal;
        ref_ptr<AudioWavFile> m_wavFile;
    };

    static const unsigned int kMasterSampleRate = 48000;
    static const unsigned short kMasterSamplesPerPacket = 960;

    // The system builds the mixer with separate streams off, its own voice excluded and
    // WAV capture off. maxSeparateStreams above 0 routes talkers with HRTF as streams of
    // their own; the pool must hold 960 * (1 + maxSeparateStreams) floats per packet.
    explicit AudioRouterWithMixer(const ref_ptr<AudioPacketPool>& pool, unsigned short maxSeparateStreams = 0,
                                  bool excludeOwnVoice = true, bool writeWavFiles = false);
    ~AudioRouterWithMixer() override;

    AudioRouterWithMixer(const AudioRouterWithMixer&) = delete;
    AudioRouterWithMixer& operator=(const AudioRouterWithMixer&) = delete;

    // Queues the packet for its connection and mixes every cycle that it completes.
    void ProcessAudio(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet) override;
    // The same at a given time, in microseconds of the packets' clock.
    void ProcessAudioAt(const ref_ptr<AudioConnection>& connection, ref_ptr<AudioPacket>& packet,
                        unsigned long long now);

    // Makes a new queue for the connection, replacing any under the same GUID.
    void CreateConnectionQueue(const ref_ptr<AudioConnection>& audioConnection);
    // False when no queue has that GUID.
    bool RemoveConnectionQueue(unsigned long long connectionGUID);
    void RemoveAllConnectionQueues();
    ref_ptr<ConnectionQueue> FindConnectionQueue(unsigned long long connectionGUID) const;

private:
    typedef std::map<unsigned long long, ref_ptr<ConnectionQueue>> QueueMap;
    typedef std::vector<ref_ptr<ConnectionQueue>> QueueList;

    void Mix(unsigned long long now);
    // Fills the ready and starved lists for the next cycle; false when no cycle can run.
    bool CollectReadyQueues();
    // One cycle over the ready and starved lists, in these steps and this order.
    void RunMixCycle();
    // The streams of every packet sent this cycle: the mix, and one per talker with HRTF
    // while separate streams are on.
    unsigned short CountOutputStreams() const;
    void TakeCyclePackets(unsigned short streamCount);
    // Marks each ready talker as a separate stream or a part of the sum, and fills the sum
    // list; returns the number of separate streams.
    unsigned int RouteTalkers();
    void PickMixHrtf();
    void SumMix();
    void AddMixToReadyQueues();
    void AddSeparateStreams(unsigned int separateCount);
    void AddMixToStarvedQueues();
    void SendAndReleaseCyclePackets();
    void TrimDeepQueues();
    void DropPacket(ref_ptr<AudioPacket>& packet, const char* condition);

    unsigned int m_masterSampleRate;
    unsigned short m_masterSamplesPerPacket;
    unsigned long long m_lateTalkerWaitMs;
    ref_ptr<AudioPacketPool> m_packetPool;
    QueueMap m_connectionQueueMap;
    unsigned short m_maxSeparateStreams;
    bool m_excludeOwnVoice;
    float m_dropLevel;
    unsigned long long m_now;
    float m_mixBuffer[AudioPacket::kMaxSampleCount];
    unsigned int m_mixedCount;
    AudioPacket::HrtfInfo m_mixHrtf;
    unsigned int m_maxQueueDepth;
    unsigned int m_secondQueueDepth;
    unsigned int m_minQueueDepth;
    unsigned int m_waitingCount;
    bool m_writeWavFiles;

    // The lists of one cycle, kept so that their storage is reused.
    QueueList m_readyQueues;
    QueueList m_starvedQueues;
    QueueList m_sumQueues;
};

} // namespace Korvix
