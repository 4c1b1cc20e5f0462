#pragma once

#include "Public/AudioConnection.h"
#include "Public/AudioPacketPool.h"
#include "Public/NetworkConnection.h"
#include "Public/NetworkConnectionListener.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"

namespace Korvix
{

// The audio connection over a NetworkConnection: listens for voice messages (143),
// parses them into packets from the pool and runs them through the received-audio list;
// sends packets as message 143.
//
// Message 143, after its identifier byte (numbers big-endian):
//   [header size H: bytes of the header from this byte on][header word, 32 bits]
//   [version byte, only when the word's version field is 0]
//   [sample rate, 32 bits, only when the rate code is 0]
//   then, unless muted, per stream: [average amplitude, float][HRTF flag, 32 bits]
//   [six HRTF floats, only when the flag is non-zero][per channel: samples as raw
//   little-endian floats, no count]
// Header word, bit 0 lowest: 0-2 version (1), 3-5 streams, 6-8 channels, 9-10 rate code
// (1 16000 Hz, 2 44100 Hz, 3 48000 Hz, 0 explicit), 11-12 sample type (0 float),
// 13-22 samples per channel, 23-24 codec (0 none), 25 muted, 26-31 sequence & 0x3F.
class AudioConnectionClient : public AudioConnection, public NetworkConnectionListener
{
public:
    static const unsigned char kVersion = 1;
    static const unsigned char kHeaderSize = 5;
    static const unsigned int kRateCodeExplicit = 0;
    static const unsigned int kRateCode16k = 1;
    static const unsigned int kRateCode44k = 2;
    static const unsigned int kRateCode48k = 3;
    // Rate of every packet the reader produces; 16 kHz input is widened to it.
    static const unsigned int kReadSampleRate = 48000;

    AudioConnectionClient(const ref_ptr<NetworkConnection>& connection, const ref_ptr<AudioPacketPool>& pool);
    ~AudioConnectionClient() override;

    AudioConnectionClient(const AudioConnectionClient&) = delete;
    AudioConnectionClient& operator=(const AudioConnectionClient&) = delete;

    // AudioConnection
    unsigned long long GetConnectionGUID() const override;
    bool IsMuted() const override { return m_isMuted; }
    bool IsConnected() const override { return m_isConnected; }
    bool SupportsHrtf() const override { return true; }
    void SendAudioPacket(ref_ptr<AudioPacket>& packet) override;

    // NetworkConnectionListener
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override;
    void OnConnected(const ref_ptr<NetworkConnection>& connection) override;
    void OnConnectFailed(const ref_ptr<NetworkConnection>& connection) override;
    void OnDisconnected(const ref_ptr<NetworkConnection>& connection) override;

    // The receive path for a message whose identifier byte has been read, arriving at
    // `time` (microseconds of the monotonic clock).
    void ProcessInMessage(NetworkInMessage& message, unsigned long long time);

    // Parses one message 143 (identifier already read) into `packet`, which should have
    // the pool's default capacity. Returns false, with one warning line, for a message
    // that is malformed or that this version does not accept; `packet` may then hold
    // anything.
    static bool ConvertNetworkInMessageToAudioPacket(NetworkInMessage& message, unsigned long long timeStamp,
                                                     ref_ptr<AudioPacket>& packet);

    // Appends `packet` as the body of message 143 to `message`, which already holds its
    // identifier byte. The writer never sets the muted bit.
    static void ConvertAudioPacketToNetworkOutMessage(ref_ptr<AudioPacket>& packet,
                                                      ref_ptr<NetworkOutMessage>& message);

private:
    ref_ptr<NetworkConnection> m_connection;
    ref_ptr<AudioPacketPool> m_packetPool;
    bool m_isMuted;
    bool m_isConnected;
};

} // namespace Korvix
