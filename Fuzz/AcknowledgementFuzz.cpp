// Reads the acknowledgements out of arbitrary bytes as if ENet were about to take them in
// as a datagram, and feeds what they echo to a round-trip estimate. Whatever the bytes:
// - nothing is read past the datagram (the input is copied to a buffer of exactly its
//   length, so that the address sanitizer catches it);
// - the datagram cut anywhere yields a leading part of what the whole yields, and reads
//   as a datagram exactly when the whole does and at least the header word is there;
// - the estimate stays between 1 ms and what a 16-bit echo can measure, whatever the
//   samples and whatever time the datagram is taken in at.
//
// Input: 4 bytes of service time (ENet's milliseconds, big-endian), then the datagram.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/ReliableUdp/RoundTrip.h"

using Korvix::FuzzRig::Check;
using namespace RakNet::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
    {
        return 0;
    }
    const uint32_t serviceTime = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                 static_cast<uint32_t>(data[2]) << 8 | data[3];
    const std::vector<unsigned char> datagram(data + 4, data + size);

    DatagramAcknowledgements whole;
    const bool read = ReadAcknowledgements(datagram.data(), datagram.size(), whole);
    Check(read || whole.sentTimes.empty());

    // One cut, picked by the input, is enough for libFuzzer to try them all over time.
    const size_t cutAt = datagram.empty() ? 0 : serviceTime % (datagram.size() + 1);
    const std::vector<unsigned char> cut(datagram.begin(), datagram.begin() + cutAt);
    DatagramAcknowledgements part;
    const bool partRead = ReadAcknowledgements(cut.data(), cut.size(), part);
    Check(partRead == (read && cutAt >= 2));
    Check(part.sentTimes.size() <= whole.sentTimes.size());
    for (size_t i = 0; i < part.sentTimes.size(); ++i)
    {
        Check(part.sentTimes[i] == whole.sentTimes[i]);
    }

    RoundTripEstimate estimate;
    for (const uint16_t echoed : whole.sentTimes)
    {
        uint32_t sampleMs = 0;
        if (RoundTripSample(serviceTime, echoed, sampleMs))
        {
            Check(sampleMs >= 1 && sampleMs <= 0x10000u);
            estimate.Add(sampleMs);
            Check(estimate.RoundTripMs() >= 1 && estimate.RoundTripMs() <= 0xFFFFu);
            Check(estimate.VarianceMs() >= 1 && estimate.VarianceMs() <= 0xFFFFu);
        }
    }
    return 0;
}
