/*
 * Carries voice packets over a network connection as a packed header followed by raw float
 * samples. An incoming message is stamped with the local clock, checked and unpacked into a pooled
 * packet, then handed to the received processors; a malformed one is logged and dropped. An
 * outgoing packet passes the outgoing processors first and is then packed and sent if the
 * connection is up. The two conversion methods mirror each other, so a change to the layout has to
 * be made in both.
 */
#include "Private/Voice/AudioConnectionClient.h"

#include <cstring>

#include "Private/Voice/AudioClock.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/MessageTypes.h"

namespace Korvix
{

// Samples travel as raw floats in the sender's memory order, which is little-endian on
// every platform this system runs on; a big-endian build would have to swap them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "voice samples are copied as little-endian floats");

namespace
{

// Field positions in the header word.
const unsigned int kVersionShift = 0;
// Each shift is the previous shift plus the previous field's width: 3 bits each for version,
// streams and channels, 2 for the rate code, 2 for the sample type, 10 for the sample count, 2 for
// the codec, 1 for muted and 6 for the sequence, 32 in all. Widening one field moves all those
// above it.
const unsigned int kStreamCountShift = 3;
const unsigned int kChannelCountShift = 6;
const unsigned int kRateCodeShift = 9;
const unsigned int kSampleDataTypeShift = 11;
const unsigned int kSampleCountShift = 13;
const unsigned int kCodecTypeShift = 23;
const unsigned int kMutedShift = 25;
const unsigned int kSequenceShift = 26;

// Six bits: sequence numbers wrap at 64 on the wire, so 70 travels as 6.
const unsigned int kSequenceMask = 0x3F;
const unsigned int kHrtfParamCount = 6;

// Field(word, 13, 10) moves the sample count down to bit 0 and masks it with 1023. `bits` must
// stay below 32, or the shift that builds the mask is undefined.
unsigned int Field(unsigned int word, unsigned int shift, unsigned int bits)
{
    return (word >> shift) & ((1u << bits) - 1u);
}

// Returns false so that a check can log its reason and leave the conversion in one statement.
bool Reject(const char* condition)
{
    KVX_LOG_WARNING("Dropping voice message: %s", condition);
    return false;
}

// Holds each of the first `count` samples three times, from the last to the first, so
// that no sample is overwritten before it has been copied.
void WidenThreeTimes(float* samples, unsigned int count)
{
    // The test comes before the decrement, so the unsigned index runs from count - 1 to 0 without
    // wrapping. For two samples, sample 1 fills places 3 to 5, then sample 0 fills 0 to 2. The
    // buffer must have room for 3 * count floats.
    for (unsigned int k = count; k-- > 0;)
    {
        const float value = samples[k];
        samples[3 * k] = value;
        samples[3 * k + 1] = value;
        samples[3 * k + 2] = value;
    }
}

} // namespace

AudioConnectionClient::AudioConnectionClient(const ref_ptr<NetworkConnection>& connection,
                                             const ref_ptr<AudioPacketPool>& pool)
    : m_connection(connection), m_packetPool(pool), m_isMuted(false), m_isConnected(false)
{
    KVX_ASSERT(m_connection);
    KVX_ASSERT(m_packetPool);
    m_connection->AddListener(MessageID::AudioSamples, this);
    // The connection may have been up before this object began to listen, so the starting state is
    // asked for rather than awaited.
    m_isConnected = m_connection->IsConnected();
}

AudioConnectionClient::~AudioConnectionClient()
{
    // Leave the connection's listener list while the connection is surely still alive.
    m_connection->RemoveListener(MessageID::AudioSamples, this);
    m_receivedProcessors.clear();
    m_outgoingProcessors.clear();
}

unsigned long long AudioConnectionClient::GetConnectionGUID() const
{
    return m_connection->GetConnectionGUID();
}

void AudioConnectionClient::OnConnected(const ref_ptr<NetworkConnection>& connection)
{
    m_isConnected = true;
}

void AudioConnectionClient::OnConnectFailed(const ref_ptr<NetworkConnection>& connection)
{
    m_isConnected = false;
}

void AudioConnectionClient::OnDisconnected(const ref_ptr<NetworkConnection>& connection)
{
    m_isConnected = false;
}

void AudioConnectionClient::OnMessageReceived(const ref_ptr<NetworkConnection>& connection,
                                              NetworkInMessage& message)
{
    // The packet's time is its local arrival time; the message carries no time of its own.
    ProcessInMessage(message, GetAudioClockMicroseconds());
}

void AudioConnectionClient::ProcessInMessage(NetworkInMessage& message, unsigned long long time)
{
    // Without processors nobody would look at the packet: leave the message unread.
    if (m_receivedProcessors.empty())
    {
        return;
    }

    // Taken before the header is read, because the conversion checks the stream count against this
    // packet's capacity and reads the samples straight into it.
    ref_ptr<AudioPacket> packet = m_packetPool->AcquireAudioPacket(m_packetPool->GetDefaultMaxSampleCount());
    if (!ConvertNetworkInMessageToAudioPacket(message, time, packet))
    {
        // Nobody else has seen the packet: it can go straight back.
        m_packetPool->ReturnAudioPacket(packet);
        return;
    }

    // Only an accepted message says whether the sender is muted; a malformed one tells
    // nothing about it.
    m_isMuted = packet->IsMuted();
    RunProcessors(m_receivedProcessors, packet);
}

void AudioConnectionClient::SendAudioPacket(ref_ptr<AudioPacket>& packet)
{
    // Runs whether or not there is a connection, so processors see all outgoing audio. They get
    // the reference itself and may change the packet; what they leave is what is sent.
    RunProcessors(m_outgoingProcessors, packet);

    if (!m_connection->IsConnected())
    {
        return;
    }
    ref_ptr<NetworkOutMessage> message = m_connection->CreateMessage(MessageID::AudioSamples);
    ConvertAudioPacketToNetworkOutMessage(packet, message);
    m_connection->Send(message, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                       MessageChannel::Audio, true);
}

// Reads the message in wire order and fills `packet`. The header is judged completely before
// Initialize, so a bad header leaves the packet untouched; a failure in the stream data leaves it
// partly filled, and the caller must not pass it on.
bool AudioConnectionClient::ConvertNetworkInMessageToAudioPacket(NetworkInMessage& message,
                                                                 unsigned long long timeStamp,
                                                                 ref_ptr<AudioPacket>& packet)
{
    const unsigned int headerSize = message.ReadByte();
    const unsigned int word = message.ReadUInt32();
    // The size byte itself and the four bytes of the word: the header size counts both.
    unsigned int consumed = 5;

    unsigned int version = Field(word, kVersionShift, 3);
    const unsigned int streamCount = Field(word, kStreamCountShift, 3);
    const unsigned int channelCount = Field(word, kChannelCountShift, 3);
    const unsigned int rateCode = Field(word, kRateCodeShift, 2);
    const unsigned int sampleDataType = Field(word, kSampleDataTypeShift, 2);
    const unsigned int sampleCount = Field(word, kSampleCountShift, 10);
    const unsigned int codecType = Field(word, kCodecTypeShift, 2);
    const bool muted = Field(word, kMutedShift, 1) != 0;
    const unsigned int sequenceNumber = Field(word, kSequenceShift, 6);

    // Zero in the three-bit field means that the version follows as a whole byte.
    if (version == 0)
    {
        version = message.ReadByte();
        consumed += 1;
    }
    if (rateCode == kRateCodeExplicit)
    {
        // The value is dropped, as explicit rates are refused below; reading it keeps `consumed`
        // in step with the message.
        message.ReadUInt32();
        consumed += 4;
    }
    // One test covers all the reads above, before any of their values is accepted.
    if (message.HasFailed())
    {
        return Reject("header cut short");
    }

    unsigned int packetSampleCount = 0;
    switch (rateCode)
    {
    case kRateCode16k:
        // 48000 / 16000 = 3, so 320 samples on the wire become 960 in the packet.
        packetSampleCount = 3 * sampleCount;
        break;
    case kRateCode48k:
        packetSampleCount = sampleCount;
        break;
    case kRateCodeExplicit:
        return Reject("unsupported rate code 0 (explicit rate)");
    default:
        return Reject("unsupported rate code 2 (44100 Hz)");
    }

    if (version != kVersion)
    {
        return Reject("version == 1");
    }
    if (sampleDataType != AudioSampleDataType::Float)
    {
        return Reject("sampleDataType == AudioSampleDataType::Float");
    }
    if (codecType != AudioCodecType::None)
    {
        return Reject("codecType == AudioCodecType::None");
    }

    // A later version may send a longer header: pass over what this one does not know.
    // A header size shorter than the fields actually present is simply wrong.
    if (headerSize < consumed)
    {
        return Reject("header size shorter than the header");
    }
    // With a header size of 8 and 5 bytes consumed, three bytes are passed over. The size is a
    // single byte, so the loop is short whatever the sender claims.
    for (; consumed < headerSize; ++consumed)
    {
        message.ReadByte();
    }
    if (message.HasFailed())
    {
        return Reject("header cut short");
    }

    // A stream count of zero is let through: such a message yields a packet without streams.
    if (channelCount == 0 || sampleCount == 0)
    {
        return Reject("channelCount > 0 && sampleCount > 0");
    }
    // The widened count is the one that matters, since that is what the packet has to hold.
    if (packetSampleCount > AudioPacket::kMaxSampleCount)
    {
        return Reject("sampleCount <= AudioPacket::kMaxSampleCount after widening to 48000 Hz");
    }
    // The sample writes below rely on this limit: it is worked out from the packet's real
    // capacity, the channel count and the widened sample count, not from anything the sender says
    // about size.
    const unsigned short maxStreamCount = AudioPacket::ComputeMaxStreamCount(
        packet->GetCapacity(), static_cast<unsigned short>(channelCount), packetSampleCount);
    if (streamCount > maxStreamCount)
    {
        return Reject("m_actualStreamCount <= m_maxStreamCount");
    }

    // The packet gets kReadSampleRate and the widened count rather than the sender's rate, so
    // processors need not know how the samples travelled.
    packet->Initialize(timeStamp, static_cast<unsigned short>(streamCount), static_cast<unsigned short>(channelCount),
                       packetSampleCount, kReadSampleRate, muted, sequenceNumber);
    // A muted message ends after its header. It still counts as accepted, so the caller notes the
    // mute and runs the processors.
    if (muted)
    {
        return true;
    }

    // The size on the wire, before widening: 320 samples are 1280 bytes, even when the channel
    // then grows to 960 floats.
    const unsigned int channelBytes = sampleCount * static_cast<unsigned int>(sizeof(float));
    for (unsigned short s = 0; s < streamCount; ++s)
    {
        // The packet works out amplitudes itself when asked.
        message.ReadFloat();

        AudioPacket::HrtfInfo hrtf;
        // Without HRTF data the parameters are not read, so they must be zero rather than whatever
        // was on the stack.
        std::memset(&hrtf, 0, sizeof(hrtf));
        hrtf.m_hasHrtf = message.ReadUInt32();
        if (hrtf.m_hasHrtf != 0)
        {
            for (unsigned int i = 0; i < kHrtfParamCount; ++i)
            {
                hrtf.m_params[i] = message.ReadFloat();
            }
        }
        packet->SetHrtfForStream(s, hrtf);

        for (unsigned short c = 0; c < channelCount; ++c)
        {
            float* samples = packet->GetSamplePointerForStream(s, c);
            // The narrow samples land at the front of the channel's own space and are then spread
            // out in place, without a second buffer.
            message.ReadArray(reinterpret_cast<unsigned char*>(samples), channelBytes);
            if (rateCode == kRateCode16k)
            {
                WidenThreeTimes(samples, sampleCount);
            }
        }
        // Checked once per stream, so a message cut short stops here instead of running through
        // the remaining streams.
        if (message.HasFailed())
        {
            return Reject("stream data cut short");
        }
    }
    return true;
}

// Writes the layout that ConvertNetworkInMessageToAudioPacket reads: size byte, header word, the
// rate if explicit, then for each stream its amplitude, HRTF flag, parameters and channels.
void AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(ref_ptr<AudioPacket>& packet,
                                                                  ref_ptr<NetworkOutMessage>& message)
{
    const unsigned int streamCount = packet->GetStreamCount();
    const unsigned int channelCount = packet->GetChannelCount();
    const unsigned int sampleCount = packet->GetSampleCount();
    KVX_ASSERT(streamCount <= AudioPacket::kMaxStreamCount);
    KVX_ASSERT(channelCount <= AudioPacket::kMaxChannelCount);
    KVX_ASSERT(sampleCount <= AudioPacket::kMaxSampleCount);

    unsigned char headerSize = kHeaderSize;
    unsigned int rateCode;
    switch (packet->GetSampleRate())
    {
    case 16000:
        rateCode = kRateCode16k;
        break;
    case 44100:
        rateCode = kRateCode44k;
        break;
    case 48000:
        rateCode = kRateCode48k;
        break;
    default:
        rateCode = kRateCodeExplicit;
        // The receiver counts the explicit rate as part of the header, so the size must include
        // its four bytes.
        headerSize += 4;
        break;
    }

    // Only the sequence number is masked; any other value too wide for its field would spill into
    // the next one. Two streams of one channel add 2 << 3 = 16 and 1 << 6 = 64.
    const unsigned int word = (static_cast<unsigned int>(kVersion) << kVersionShift) |
                              (streamCount << kStreamCountShift) | (channelCount << kChannelCountShift) |
                              (rateCode << kRateCodeShift) |
                              (static_cast<unsigned int>(AudioSampleDataType::Float) << kSampleDataTypeShift) |
                              (sampleCount << kSampleCountShift) |
                              (static_cast<unsigned int>(AudioCodecType::None) << kCodecTypeShift) |
                              ((packet->GetSequenceNumber() & kSequenceMask) << kSequenceShift);

    message->Write(headerSize);
    message->Write(word);
    if (rateCode == kRateCodeExplicit)
    {
        message->Write(packet->GetSampleRate());
    }

    const unsigned int channelBytes = sampleCount * static_cast<unsigned int>(sizeof(float));
    for (unsigned short s = 0; s < streamCount; ++s)
    {
        AudioPacket::HrtfInfo hrtf;
        packet->GetHrtfForStream(s, hrtf);
        // The receiving side reads past this value, but its four bytes must be there or all that
        // follows would shift.
        message->Write(packet->GetAverageAmplitudeForStream(s, false));
        message->Write(static_cast<unsigned int>(hrtf.m_hasHrtf));
        if (hrtf.m_hasHrtf != 0)
        {
            // Sent only when the flag is set; the receiver uses the same flag to decide whether to
            // read six floats.
            for (unsigned int i = 0; i < kHrtfParamCount; ++i)
            {
                message->Write(hrtf.m_params[i]);
            }
        }
        for (unsigned short c = 0; c < channelCount; ++c)
        {
            const float* samples = packet->GetSamplePointerForStream(s, c);
            // Samples go out at the packet's own rate, unwidened; bringing 16000 Hz up to 48000 Hz
            // is left to the receiver.
            message->WriteArray(reinterpret_cast<const unsigned char*>(samples), channelBytes);
        }
    }
}

} // namespace Korvix
