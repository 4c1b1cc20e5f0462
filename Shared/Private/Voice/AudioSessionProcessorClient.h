#pragma once

#include "Public/AudioPacketPool.h"
#include "Public/AudioSessionProcessor.h"

namespace Korvix
{

// The client's audio session processor: gives a connection an audio connection with
// empty processor lists, so voice that arrives is left unread and nothing is sent.
class AudioSessionProcessorClient : public AudioSessionProcessor
{
public:
    // Capacity of every pooled packet: three one-channel streams of 960 samples.
    static const unsigned int kPacketCapacity = 2880;
    static const unsigned int kReservedPackets = 100;

    AudioSessionProcessorClient();

    // Replaces any audio connection already kept for the same connection.
    void AddConnection(const ref_ptr<NetworkConnection>& connection) override;
    // The connection must have been added.
    void RemoveConnection(const ref_ptr<NetworkConnection>& connection) override;

private:
    ref_ptr<AudioPacketPool> m_packetPool;
};

} // namespace Korvix
