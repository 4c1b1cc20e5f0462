// ctest: labels=unit
//
// The layer's own round-trip estimate and the reading of acknowledgements out of ENet's
// datagrams, on hand-made samples and bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Private/Transport/ReliableUdp/RoundTrip.h"

namespace
{

using RakNet::detail::DatagramAcknowledgements;
using RakNet::detail::ReadAcknowledgements;
using RakNet::detail::RoundTripEstimate;
using RakNet::detail::RoundTripSample;

// Checks how round-trip times are gathered, from raw datagrams to a smoothed estimate. Three steps
// are tested apart: reading the echoed send times out of a datagram, turning a 16-bit echo and the
// current time into a sample, and folding samples into a round trip and a variance. Sample lists
// are built by joining runs of values, and datagrams by chained calls that append commands to a
// byte buffer. Cut, lying and unknown input must end the reading without losing what came before.
std::vector<uint32_t> Repeat(uint32_t sampleMs, size_t count)
{
    return std::vector<uint32_t>(count, sampleMs);
}

// Takes the first list by value and appends to that copy, so calls can be nested to join several
// runs without changing the caller's lists.
std::vector<uint32_t> Then(std::vector<uint32_t> first, const std::vector<uint32_t>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct EstimateCase
{
    const char* name;
    std::vector<uint32_t> samples;
    // Both bounds are inclusive, and equal bounds demand an exact value.
    uint32_t minRoundTrip, maxRoundTrip;
    uint32_t minVariance, maxVariance;
};

TEST(RoundTripEstimate, FollowsItsSamplesDownAsWellAsUp)
{
    // ENet's own estimate, smoothed in whole milliseconds, stays at 8 ms or more after
    // the first two cases' busy spells, with a variance of 3 or more.
    const std::vector<uint32_t> busySpell = {60, 55, 45, 25};
    // A first sample sets the variance to half of itself: 40 gives 20, and 70000, held to 65535,
    // gives 32768, so the half is rounded up. Neither value falls below 1, even for samples of 0.
    const EstimateCase cases[] = {
        {"a quick link after the remote was busy for a while", Then(Then(Repeat(1, 20), busySpell), Repeat(1, 80)),
         1, 1, 1, 1},
        {"a 3 ms link after a busy spell", Then(Then(Repeat(3, 20), busySpell), Repeat(3, 80)), 3, 3, 1, 1},
        {"the first sample sets it, as in ENet", {40}, 40, 40, 20, 20},
        {"a quick link becomes a slow one", Then(Repeat(1, 20), Repeat(100, 60)), 99, 100, 1, 2},
        {"samples of 0 count as 1 ms", Repeat(0, 10), 1, 1, 1, 1},
        {"a sample beyond what 16 bits can echo counts as the most they can", {70000}, 65535, 65535, 32768, 32768},
    };
    for (const EstimateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        RoundTripEstimate estimate;
        EXPECT_FALSE(estimate.HasSample());
        for (const uint32_t sample : c.samples)
        {
            estimate.Add(sample);
        }
        EXPECT_TRUE(estimate.HasSample());
        EXPECT_GE(estimate.RoundTripMs(), c.minRoundTrip);
        EXPECT_LE(estimate.RoundTripMs(), c.maxRoundTrip);
        EXPECT_GE(estimate.VarianceMs(), c.minVariance);
        EXPECT_LE(estimate.VarianceMs(), c.maxVariance);
    }
}

TEST(RoundTripEstimate, AJitteryLinkKeepsTheTimeOutAboveItsSlowestSamples)
{
    RoundTripEstimate estimate;
    for (int i = 0; i < 200; ++i)
    {
        // Samples alternate between 1 and 9, so the round trip settles near their middle, 5, below
        // the slow ones. The variance has to make up the difference: at a round trip of 6 it must
        // be at least 1, as 6 + 4 * 1 = 10 is above 9.
        estimate.Add(i % 2 == 0 ? 1 : 9);
    }
    const uint32_t timeout = estimate.RoundTripMs() + 4 * estimate.VarianceMs();
    EXPECT_GE(estimate.RoundTripMs(), 4u);
    EXPECT_LE(estimate.RoundTripMs(), 6u);
    EXPECT_GT(timeout, 9u);
}

TEST(RoundTripSample, PlacesTheEchoInTheWindowThatEndsNow)
{
    struct Case
    {
        const char* name;
        uint32_t serviceTime;
        // The echo carries just the low 16 bits of the send time, so the high bits have to be
        // recovered from the service time. With 0x10005 and 0xFFFE the send time was 0xFFFE in the
        // window before, 7 ms ago. With 0x28010 and 0x7FF0 it was 0x27FF0, 0x20 ms ago.
        uint16_t echoed;
        bool taken;
        uint32_t sampleMs;
    } const cases[] = {
        {"plain", 1000, 990, true, 10},
        {"same millisecond counts as 1", 1000, 1000, true, 1},
        {"the low 16 bits wrapped since it was sent", 0x10005u, 0xFFFEu, true, 7},
        {"sent in the upper half of the window", 0x28010u, 0x7FF0u, true, 0x20},
        {"an echo from the future is ignored", 1000, 1005, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint32_t sample = 0;
        EXPECT_EQ(RoundTripSample(c.serviceTime, c.echoed, sample), c.taken);
        // The sample is checked just for accepted echoes, since a refused one promises no value.
        if (c.taken)
        {
            EXPECT_EQ(sample, c.sampleMs);
        }
    }
}

// ENet's wire: a 2-byte header word (flags, session bits, peer ID), 2 more bytes of send
// time when its flag is set, then commands: a command byte, a channel, a 2-byte
// sequence number, and each command's own fields, big-endian.
class Datagram
{
public:
    Datagram(uint16_t peerID, uint8_t session, bool withSentTime = true, bool compressed = false)
    {
        // The peer ID fills the low 12 bits and the session starts at bit 12, below the two flag
        // bits, so a session above 3 would spill into them. Datagram(5, 2) gives 0xA005: 0x8000
        // for the send time, 0x2000 for the session, and 5.
        uint16_t word = static_cast<uint16_t>(peerID | session << 12);
        word |= withSentTime ? 0x8000 : 0;
        word |= compressed ? 0x4000 : 0;
        Put16(word);
        if (withSentTime)
        {
            Put16(0x0102);
        }
    }

    // Adds 8 bytes: the 4 common to each command, the sequence number and the echoed time. Returns
    // the object so that calls can be chained.
    Datagram& Acknowledge(uint16_t sentTime)
    {
        Command(1);
        Put16(7); // the acknowledged sequence number
        Put16(sentTime);
        return *this;
    }

    Datagram& Ping()
    {
        // The high bit is a flag on top of the command number, so a reader has to mask it off
        // before it can recognise the command.
        Command(5 | 0x80);
        return *this;
    }

    // A negative claimed length writes the true one. Any other value goes into the length field as
    // given, which lets a test state 200 while adding 2 bytes.
    Datagram& Reliable(const std::string& data, int claimedLength = -1)
    {
        Command(6 | 0x80);
        Put16(static_cast<uint16_t>(claimedLength < 0 ? data.size() : claimedLength));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }

    Datagram& Fragment(const std::string& data)
    {
        Command(8 | 0x80);
        Put16(1); // start sequence number
        Put16(static_cast<uint16_t>(data.size()));
        // Each field is 32 bits wide, written as a zero high half and then the low half. With the
        // 8 bytes before them, 24 bytes precede the data.
        for (int field = 0; field < 4; ++field) // count, number, total length, offset
        {
            Put16(0);
            Put16(static_cast<uint16_t>(field == 0 ? 2 : 0));
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }

    Datagram& Unknown()
    {
        // The reader cannot know how long such a command is, so it has no way to find the start of
        // the next one.
        Command(14);
        return *this;
    }

    std::vector<unsigned char> bytes;

private:
    void Command(unsigned char command)
    {
        bytes.push_back(command);
        bytes.push_back(0); // channel
        Put16(1);
    }

    void Put16(uint16_t value)
    {
        bytes.push_back(static_cast<unsigned char>(value >> 8));
        bytes.push_back(static_cast<unsigned char>(value));
    }
};

TEST(ReadAcknowledgements, FindsEachAcknowledgementBetweenTheOtherCommands)
{
    struct Case
    {
        const char* name;
        Datagram datagram;
        bool read;
        uint16_t peerID;
        uint8_t session;
        std::vector<uint16_t> sentTimes;
    };
    const Case cases[] = {
        {"between data, fragments and pings",
         Datagram(5, 2).Reliable("abc").Acknowledge(0x1234).Fragment("fragment").Ping().Acknowledge(0xABCD),
         true, 5, 2, {0x1234, 0xABCD}},
        {"without the send time in the header", Datagram(9, 1, false).Acknowledge(3).Acknowledge(4), true, 9, 1, {3, 4}},
        {"none", Datagram(1, 0).Reliable("x"), true, 1, 0, {}},
        {"data that claims more than is left ends the reading",
         Datagram(5, 0).Acknowledge(1).Reliable("ab", 200).Acknowledge(2), true, 5, 0, {1}},
        {"an unknown command ends the reading", Datagram(5, 0).Acknowledge(1).Unknown().Acknowledge(2), true, 5, 0, {1}},
        {"compressed: not read", Datagram(5, 0, true, true).Acknowledge(1), false, 5, 0, {}},
        {"for no peer (a connection request): not read", Datagram(0xFFF, 0).Acknowledge(1), false, 0xFFF, 0, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DatagramAcknowledgements out;
        // The stale 99 must be gone afterwards, also when the datagram is not read: those cases
        // expect an empty list.
        out.sentTimes.push_back(99); // left over from an earlier datagram
        EXPECT_EQ(ReadAcknowledgements(c.datagram.bytes.data(), c.datagram.bytes.size(), out), c.read);
        // The header is compared even where reading is refused, so it has to be filled in before
        // that decision.
        EXPECT_EQ(out.header.peerID, c.peerID);
        EXPECT_EQ(out.header.sessionID, c.session);
        EXPECT_EQ(out.sentTimes, c.sentTimes);
    }
}

TEST(ReadAcknowledgements, ACutDatagramYieldsOnlyTheAcknowledgementsItHoldsWhole)
{
    const Datagram whole = Datagram(5, 2).Reliable("abc").Acknowledge(0x1234).Fragment("fragment").Acknowledge(0xABCD);
    // The header with its send time is 4 bytes, the reliable command has 6 before its 3 bytes of
    // data, and the acknowledgement takes 8, so the first one is complete at 21.
    const size_t firstEnds = 4 + 6 + 3 + 8;
    for (size_t length = 0; length <= whole.bytes.size(); ++length)
    {
        SCOPED_TRACE(length);
        // Copied to a buffer of exactly that length, so that a read past it is caught.
        const std::vector<unsigned char> cut(whole.bytes.begin(), whole.bytes.begin() + length);
        DatagramAcknowledgements out;
        const bool read = ReadAcknowledgements(cut.data(), cut.size(), out);
        // Two bytes hold the header word, and that is enough for success. At length 2 or 3 the
        // send time is cut off, but the result is still true, with no acknowledgements.
        EXPECT_EQ(read, length >= 2);
        std::vector<uint16_t> expected;
        if (length >= firstEnds)
        {
            expected.push_back(0x1234);
        }
        // The second acknowledgement ends the datagram, so it counts only at the full 61 bytes; at
        // 60 the list still holds just the first.
        if (length == whole.bytes.size())
        {
            expected.push_back(0xABCD);
        }
        EXPECT_EQ(out.sentTimes, expected);
    }
}

} // namespace
