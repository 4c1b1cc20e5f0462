// Cost of the access key's sealed channel per message: sealing a message, and sealing and
// opening it (the work of both ends), for several message sizes, against what the layer
// does with every message without a key, measured in the same run: making an ENet packet
// of it (an allocation and a copy) and freeing it. Also the key exchange of one
// connection, both sides. After the table, each size's bytes and microseconds added per
// message, and the ratio to the packet.
//
//   ninja -C <build> SecureChannelBench && <build>/Bench/SecureChannelBench
//
// ci-run: --benchmark_min_time=0.01
#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Bench/RunTimes.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"

namespace
{

using Korvix::AccessKey;
using Korvix::SecureChannel;

typedef std::vector<unsigned char> Bytes;

const long kSizes[] = {64, 1024, 16384, 1048576};

// Runs the exchange between two new channels; true when both completed it.
bool Exchange(SecureChannel& client, SecureChannel& server)
{
    Bytes clientProof;
    Bytes serverProof;
    Bytes none;
    return server.HandleExchangeMessage(client.GetHello().data(), client.GetHello().size(), serverProof) ==
               SecureChannel::Step::Continue &&
           client.HandleExchangeMessage(server.GetHello().data(), server.GetHello().size(), clientProof) ==
               SecureChannel::Step::Continue &&
           server.HandleExchangeMessage(clientProof.data(), clientProof.size(), none) ==
               SecureChannel::Step::Established &&
           client.HandleExchangeMessage(serverProof.data(), serverProof.size(), none) ==
               SecureChannel::Step::Established;
}

AccessKey MakeKey()
{
    AccessKey key;
    AccessKey::Generate(key);
    return key;
}

void EnetPacket(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes message(size, 0x5A);
    for (auto _ : state)
    {
        ENetPacket* packet = enet_packet_create(message.data(), size, ENET_PACKET_FLAG_RELIABLE);
        benchmark::DoNotOptimize(packet->data);
        enet_packet_destroy(packet);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Two channels of one connection that have completed the exchange.
struct Connection
{
    Connection()
        : key(MakeKey()),
          client(SecureChannel::Role::Client, key),
          server(SecureChannel::Role::Server, key),
          established(Exchange(client, server))
    {
    }

    const AccessKey key;
    SecureChannel client;
    SecureChannel server;
    const bool established;
};

// Seals a message of the size given, and with `open` opens it on the other side too.
void SealMessage(benchmark::State& state, bool open)
{
    Connection connection;
    if (!connection.established)
    {
        state.SkipWithError("the exchange failed");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes message(size, 0x5A);
    Bytes sealed(SecureChannel::SealedSize(size));
    for (auto _ : state)
    {
        connection.client.Seal(1, true, message.data(), size, sealed.data());
        benchmark::DoNotOptimize(sealed.data());
        if (!open)
        {
            continue;
        }
        const unsigned char* opened = nullptr;
        size_t openedLength = 0;
        if (connection.server.Open(1, sealed.data(), sealed.size(), opened, openedLength) !=
            SecureChannel::Opened::Message)
        {
            state.SkipWithError("a message did not open");
            return;
        }
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void KeyExchange(benchmark::State& state)
{
    const AccessKey key = MakeKey();
    for (auto _ : state)
    {
        SecureChannel client(SecureChannel::Role::Client, key);
        SecureChannel server(SecureChannel::Role::Server, key);
        if (!Exchange(client, server))
        {
            state.SkipWithError("the exchange failed");
            return;
        }
    }
}

BENCHMARK(EnetPacket)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3]);
BENCHMARK_CAPTURE(SealMessage, Seal, false)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3]);
BENCHMARK_CAPTURE(SealMessage, SealAndOpen, true)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3]);
BENCHMARK(KeyExchange);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    Korvix::Bench::RunTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);

    std::printf("\nPer message: %zu bytes more on the wire (8-byte counter, 16-byte tag); time added:\n",
                SecureChannel::kOverhead);
    std::printf("  %-10s %12s %16s\n", "bytes", "seal (us)", "seal+open (us)");
    for (long size : kSizes)
    {
        const std::string arg = std::to_string(size);
        std::printf("  %-10ld %12.3f %16.3f\n", size, times.Time("SealMessage/Seal/" + arg) / 1000.0,
                    times.Time("SealMessage/SealAndOpen/" + arg) / 1000.0);
    }
    std::printf("  one key exchange, both sides: %.1f us\n", times.Time("KeyExchange") / 1000.0);

    std::printf("\nSeal and open, time per message as a ratio to making and freeing its ENet packet:\n");
    for (long size : kSizes)
    {
        const std::string arg = std::to_string(size);
        const std::string label = arg + " bytes";
        times.PrintRatio(label.c_str(), "SealMessage/SealAndOpen/" + arg, "EnetPacket/" + arg);
    }
    benchmark::Shutdown();
    // A ratio that could not be computed is a failure, not a shorter report.
    return times.MissingCount() == 0 ? 0 : 1;
}
