// Cost of the voice path.
//   - MixCycle/N: one mix cycle of N talkers in step (each sends one packet; the last one
//     completes the cycle, which sums, takes each talker's own voice out, clamps, and
//     writes one message 143 per talker). Reported as the ratio to one talker.
//   - PacketWriteRead: one 48 kHz, 960-sample packet written as message 143 and read
//     back, against copying its 960 samples once (CopySamples), measured in the same run.
//
//   ninja -C <build> VoiceBench && <build>/Bench/VoiceBench
//
// ci-run: --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Bench/BenchMain.h"
#include "Bench/RunTimes.h"
#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Voice/ServerMixer/AudioRouterWithMixer.h"
#include "Public/AudioPacketPool.h"
#include "Tests/Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using namespace Korvix::VoiceTest;

namespace
{

// A connection that writes into one reused message and keeps nothing, so the benchmark
// measures the mixer and the writer rather than a test double's bookkeeping.
class DiscardingConnection : public FakeConnection
{
public:
    explicit DiscardingConnection(unsigned long long guid) : FakeConnection(guid), m_message(new NetworkOutMessageImpl())
    {
    }
    ref_ptr<NetworkOutMessage> CreateMessage(unsigned char messageType) override
    {
        m_message->Reset();
        m_message->Write(messageType);
        return m_message;
    }
    bool Send(const ref_ptr<NetworkOutMessage>& msg, MessagePriority, MessageReliability, MessageChannel,
              bool) override
    {
        benchmark::DoNotOptimize(msg->GetData());
        return true;
    }

private:
    ref_ptr<NetworkOutMessage> m_message;
};

void MixCycle(benchmark::State& state)
{
    const int talkers = static_cast<int>(state.range(0));
    ref_ptr<AudioPacketPool> pool = new AudioPacketPool(2880);
    pool->Reserve(2880, 100);
    ref_ptr<AudioRouterWithMixer> mixer = new AudioRouterWithMixer(pool);
    std::vector<ref_ptr<AudioConnection>> audio;
    for (int t = 0; t < talkers; ++t)
    {
        audio.push_back(new AudioConnectionClient(new DiscardingConnection(0x1000 + t), pool));
        mixer->CreateConnectionQueue(audio.back());
    }

    std::vector<std::vector<float>> voices(talkers, std::vector<float>(960));
    for (int t = 0; t < talkers; ++t)
    {
        for (int i = 0; i < 960; ++i)
        {
            voices[t][i] = 0.1f * std::sin(0.01f * static_cast<float>(i * (t + 1)));
        }
    }

    unsigned long long now = 10000000;
    auto round = [&]() {
        for (int t = 0; t < talkers; ++t)
        {
            // What the connection's reader does: a pooled packet filled with the samples.
            ref_ptr<AudioPacket> packet = pool->AcquireAudioPacket(2880);
            packet->Initialize(now, 1, 1, 960, 48000, false, 0);
            std::memcpy(packet->GetSamplePointerForStream(0, 0), voices[t].data(), 960 * sizeof(float));
            mixer->ProcessAudioAt(audio[t], packet, now);
        }
        now += 20000;
    };
    // Past the first 20 packets, talkers are mixed together in one cycle per round.
    for (int i = 0; i < 30; ++i)
    {
        round();
    }
    for (auto _ : state)
    {
        round();
    }
    state.SetItemsProcessed(state.iterations());
}

ref_ptr<AudioPacket> MakeFrame()
{
    ref_ptr<AudioPacket> packet = new AudioPacket(2880);
    packet->Initialize(0, 1, 1, 960, 48000, false, 0);
    float* samples = packet->GetSamplePointerForStream(0, 0);
    for (int i = 0; i < 960; ++i)
    {
        samples[i] = 0.5f * std::sin(0.02f * static_cast<float>(i));
    }
    return packet;
}

void PacketWriteRead(benchmark::State& state)
{
    ref_ptr<AudioPacket> packet = MakeFrame();
    ref_ptr<AudioPacket> read = new AudioPacket(2880);
    ref_ptr<NetworkOutMessage> message = new NetworkOutMessageImpl();
    for (auto _ : state)
    {
        message->Reset();
        message->Write(static_cast<unsigned char>(MessageID::AudioSamples));
        AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(packet, message);
        NetworkInMessageImpl in(message->GetData(), message->GetSize());
        in.ReadByte();
        const bool accepted = AudioConnectionClient::ConvertNetworkInMessageToAudioPacket(in, 0, read);
        benchmark::DoNotOptimize(accepted);
        benchmark::DoNotOptimize(read->GetSamplePointerForStream(0, 0));
    }
    state.SetBytesProcessed(state.iterations() * 960 * 4);
}

void CopySamples(benchmark::State& state)
{
    ref_ptr<AudioPacket> packet = MakeFrame();
    std::vector<float> copy(960);
    for (auto _ : state)
    {
        std::memcpy(copy.data(), packet->GetSamplePointerForStream(0, 0), 960 * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 960 * 4);
}

BENCHMARK(MixCycle)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(PacketWriteRead);
BENCHMARK(CopySamples);

} // namespace

int main(int argc, char** argv)
{
    Korvix::Bench::RunTimes times;
    return Korvix::Bench::RunBenchmarks(argc, argv, &times, [&] {
        std::printf("\nMix cycle cost, ratio to 1 talker:\n");
        for (const char* name : {"MixCycle/4", "MixCycle/16"})
        {
            times.PrintRatio(name, name, "MixCycle/1");
        }
        std::printf("\nVoice packet write+read, ratio to copying its samples:\n");
        times.PrintRatio("PacketWriteRead", "PacketWriteRead", "CopySamples");
        // A ratio that could not be computed is a failure, not a shorter report.
        return times.MissingCount() == 0;
    });
}
