// Drives the voice path with arbitrary bytes from peers. The input is a series of records
//   [connection byte][length, 16 bits big-endian][message 143 body, `length` bytes]
// (a last record may be cut short). Each body is read on its own, and an accepted one
// must satisfy the packet's invariants and survive a write and a second read unchanged.
// Then it is delivered, as a whole message 143, on one of two connections of a session's
// voice processor, so the mixer and its sends see it too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Voice/ServerMixer/AudioSessionProcessorServer.h"
#include "Public/AudioPacket.h"
#include "Public/AudioPacketPool.h"
#include "Tests/Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using namespace Korvix::VoiceTest;

namespace
{

using Korvix::FuzzRig::Check;

void CheckInvariants(const ref_ptr<AudioPacket>& packet)
{
    Check(packet->GetStreamCount() <= packet->GetMaxStreamCount());
    Check(packet->GetMaxStreamCount() <= AudioPacket::kMaxStreamCount);
    Check(packet->GetChannelCount() >= 1 && packet->GetChannelCount() <= AudioPacket::kMaxChannelCount);
    Check(packet->GetSampleCount() >= 1 && packet->GetSampleCount() <= AudioPacket::kMaxSampleCount);
    Check(static_cast<unsigned long long>(packet->GetMaxStreamCount()) * packet->GetChannelCount() *
              packet->GetSampleCount() <=
          packet->GetCapacity());
    Check(packet->GetSampleRate() == 48000);
    Check(packet->GetSequenceNumber() < 64);
}

// Reads the body alone; when accepted, writes the packet and reads it back.
void RoundTrip(const std::vector<unsigned char>& message)
{
    NetworkInMessageImpl in(message.data(), static_cast<unsigned int>(message.size()));
    in.ReadByte();
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    if (!AudioConnectionClient::ConvertNetworkInMessageToAudioPacket(in, 0, packet))
    {
        return;
    }
    CheckInvariants(packet);
    if (packet->IsMuted())
    {
        return; // the writer never writes a muted packet
    }

    const Bytes written = WriteVoiceMessage(packet);
    ref_ptr<AudioPacket> again = ReadVoiceMessage(written);
    Check(again);
    Check(again->GetStreamCount() == packet->GetStreamCount());
    Check(again->GetChannelCount() == packet->GetChannelCount());
    Check(again->GetSampleCount() == packet->GetSampleCount());
    Check(again->GetSequenceNumber() == packet->GetSequenceNumber());
    for (unsigned short s = 0; s < packet->GetStreamCount(); ++s)
    {
        AudioPacket::HrtfInfo a;
        AudioPacket::HrtfInfo b;
        packet->GetHrtfForStream(s, a);
        again->GetHrtfForStream(s, b);
        Check(std::memcmp(&a, &b, sizeof(a)) == 0);
        for (unsigned short c = 0; c < packet->GetChannelCount(); ++c)
        {
            Check(std::memcmp(packet->GetSamplePointerForStream(s, c), again->GetSamplePointerForStream(s, c),
                              packet->GetSampleCount() * sizeof(float)) == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ref_ptr<AudioSessionProcessorServer> session = new AudioSessionProcessorServer();
    ref_ptr<FakeConnection> connections[2] = {new FakeConnection(0x11), new FakeConnection(0x22)};
    for (const ref_ptr<FakeConnection>& connection : connections)
    {
        session->AddConnection(connection);
    }

    size_t at = 0;
    while (at < size)
    {
        const unsigned int which = data[at] & 1;
        const size_t declared = at + 2 < size ? (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2] : 0;
        at += 3;
        const size_t length = at < size ? (declared < size - at ? declared : size - at) : 0;

        // An exact copy, so that ASan sees any read past the message.
        std::vector<unsigned char> message(1 + length);
        message[0] = 143;
        if (length > 0)
        {
            std::memcpy(message.data() + 1, data + at, length);
        }
        at += length;

        RoundTrip(message);
        connections[which]->Deliver(message);

        // Whatever the mixer sent must be a message this reader accepts.
        for (const ref_ptr<FakeConnection>& connection : connections)
        {
            for (const SentMessage& sent : connection->Sent())
            {
                ref_ptr<AudioPacket> mixed = ReadVoiceMessage(sent.bytes);
                Check(mixed);
                Check(mixed->GetSampleCount() == 960);
                const float* samples = mixed->GetSamplePointerForStream(0, 0);
                for (unsigned int i = 0; i < 960; ++i)
                {
                    Check(samples[i] >= -1.0f && samples[i] <= 1.0f);
                }
            }
            connection->Sent().clear();
        }
    }

    session->RemoveConnection(connections[0]);
    session->RemoveConnection(connections[1]);
    return 0;
}
