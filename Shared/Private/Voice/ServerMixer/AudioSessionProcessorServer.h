#pragma once

#include "Private/Voice/ServerMixer/AudioRouterWithMixer.h"
#include "Public/AudioPacketPool.h"
#include "Public/AudioSessionProcessor.h"

namespace Korvix
{

// The voice path of one hosted session: every connection of a joined client gets an
// audio connection whose received voice goes to the session's one mixer, which sends
// each talker the others' voices.
//
// Session thread only.
class AudioSessionProcessorServer : public AudioSessionProcessor
{
public:
    // Capacity of every pooled packet: three one-channel streams of 960 samples.
    static const unsigned int kPacketCapacity = 2880;
    static const unsigned int kReservedPackets = 100;

    AudioSessionProcessorServer();
    ~AudioSessionProcessorServer() override;

    AudioSessionProcessorServer(const AudioSessionProcessorServer&) = delete;
    AudioSessionProcessorServer& operator=(const AudioSessionProcessorServer&) = delete;

    // Replaces the audio connection and mixer queue of a connection added before.
    void AddConnection(const ref_ptr<NetworkConnection>& connection) override;
    // The connection must have been added.
    void RemoveConnection(const ref_ptr<NetworkConnection>& connection) override;

    const ref_ptr<AudioRouterWithMixer>& GetMixer() const { return m_mixer; }
    const ref_ptr<AudioPacketPool>& GetPacketPool() const { return m_packetPool; }

private:
    ref_ptr<AudioPacketPool> m_packetPool;
    bool m_reserved;
    ref_ptr<AudioRouterWithMixer> m_mixer;
};

} // namespace Korvix
