#pragma once

// Each connection's round-trip time, kept by the layer beside ENet's own.
//
// ENet times a retransmission out after its smoothed round-trip time plus four times its
// variance, and smooths both in whole milliseconds: the time moves by an eighth of the
// difference to each sample and the variance loses a quarter of itself, both rounded
// down. A difference under 8 ms therefore never moves the time, and a variance of 3 or
// less never shrinks. Once a busy spell of the remote (or of this side) has raised the
// estimate, it stays at 8 ms or more on a link whose samples are 1 ms, and lost
// datagrams wait 20 to 40 ms for their retransmission instead of a few: on a
// reliable ordered channel everything behind them waits too.
//
// So the layer takes the same samples ENet takes, from the acknowledgements in each
// datagram ENet is about to read (the intercept hook sees them first), smooths them by
// the same rules in 1/256 ms, and hands its figures to ENet's peer before ENet takes the
// datagram in. ENet still applies its own steps to them; the next datagram corrects them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RakNet
{
namespace detail
{

// A smoothed round-trip time and its variance.
class RoundTripEstimate
{
public:
    bool HasSample() const { return m_sampled; }

    // One sample in milliseconds, as ENet measures it (at least 1).
    void Add(uint32_t sampleMs);

    // Rounded to whole milliseconds for ENet; both at least 1. The variance's floor keeps
    // the retransmission time-out at least 4 ms above the round trip: ENet's clock ticks
    // in milliseconds, and a time-out of the round trip alone would retransmit whatever
    // is acknowledged one tick late.
    uint32_t RoundTripMs() const;
    uint32_t VarianceMs() const;

private:
    static const uint32_t kShift = 8;
    uint32_t m_roundTrip = 0; // 1/256 ms
    uint32_t m_variance = 0;  // 1/256 ms
    bool m_sampled = false;
};

// The first word of every datagram of ENet's protocol, as ENet reads it.
struct EnetHeaderWord
{
    uint16_t peerID = 0;   // the receiving host's peer the datagram is for
    uint8_t sessionID = 0; // the header's session bits
    uint16_t flags = 0;    // ENET_PROTOCOL_HEADER_FLAG_*
};

// False when the datagram is too short to hold the word. Also read for the layer's
// refusal of connection requests (RakPeerOffline.cpp).
bool ReadEnetHeaderWord(const unsigned char* data, size_t length, EnetHeaderWord& out);

// What the acknowledgements in one datagram of ENet's protocol say.
struct DatagramAcknowledgements
{
    EnetHeaderWord header;
    // The send time each acknowledgement echoes: the low 16 bits of the time, in ENet's
    // milliseconds, at which this side sent what it acknowledges.
    std::vector<uint16_t> sentTimes;
};

// Reads the header and the acknowledgements of an ENet datagram, walking its commands
// the way ENet does and stopping where ENet would stop reading. False when it is not a
// datagram of a connected peer (too short, compressed, or for no peer); `out` is then
// left with no send times. Any bytes are safe: it reads nothing past `length`.
bool ReadAcknowledgements(const unsigned char* data, size_t length, DatagramAcknowledgements& out);

// A sample as ENet takes it from an acknowledgement handled at `serviceTime` (ENet's
// time, in ms): the echoed 16 bits are placed in the 65.5 s window that ends at
// `serviceTime`. False for an echo from the future, which ENet ignores too.
bool RoundTripSample(uint32_t serviceTime, uint16_t echoedSentTime, uint32_t& sampleMs);

} // namespace detail
} // namespace RakNet
