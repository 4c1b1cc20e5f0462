/*
 * Turns the acknowledgements in incoming ENet datagrams into a round-trip time kept in fractions
 * of a millisecond. ReadAcknowledgements walks a datagram's commands and collects the echoed
 * 16-bit send times, RoundTripSample widens one echo against the service time into elapsed
 * milliseconds, and RoundTripEstimate smooths such samples. The parsing and sampling functions
 * keep no state; what carries over from one datagram to the next lives in the estimate.
 */
#include "Private/Transport/ReliableUdp/RoundTrip.h"

#include <enet/enet.h>
#include <enet/time.h>

#include <cstddef>

namespace RakNet
{
namespace detail
{

namespace
{

// Network byte order, read byte by byte so that the address needs no alignment: 0x12 0x34 gives
// 0x1234. The caller checks that two bytes are there.
uint16_t Read16(const unsigned char* at)
{
    return static_cast<uint16_t>(static_cast<unsigned int>(at[0]) << 8 | at[1]);
}

// Where a command that carries data says how many bytes follow it.
bool DataLengthOffset(unsigned int commandNumber, size_t& offset)
{
    // Offsets count from the start of the command, header included. For any other command `offset`
    // is left as it was.
    switch (commandNumber)
    {
    case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        offset = offsetof(ENetProtocolSendReliable, dataLength);
        return true;
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        offset = offsetof(ENetProtocolSendUnreliable, dataLength);
        return true;
    case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        offset = offsetof(ENetProtocolSendUnsequenced, dataLength);
        return true;
    case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
    case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        offset = offsetof(ENetProtocolSendFragment, dataLength);
        return true;
    default:
        return false;
    }
}

} // namespace

void RoundTripEstimate::Add(uint32_t sampleMs)
{
    if (sampleMs == 0)
    {
        sampleMs = 1;
    }
    if (sampleMs > 0xFFFFu)
    {
        sampleMs = 0xFFFFu; // the most a 16-bit echo can measure
    }
    // The cap keeps this at or below 0xFFFF00, so the sums below cannot overflow 32 bits.
    const uint32_t sample = sampleMs << kShift;
    if (!m_sampled)
    {
        // ENet's rule for a connection's first sample.
        m_roundTrip = sample;
        // Half the sample, rounded up in whole milliseconds before scaling: 5 ms starts with a
        // variance of 3 ms.
        m_variance = ((sampleMs + 1) / 2) << kShift;
        m_sampled = true;
        return;
    }
    // From 8 ms (2048) and variance 4 ms (1024), a 1 ms sample (256) gives a difference of 1792:
    // the variance becomes 768 + 448 = 1216 and the time 2048 - 224 = 1824, about 7.1 ms. In whole
    // milliseconds 7 / 8 would have moved nothing.
    m_variance -= m_variance / 4;
    if (sample >= m_roundTrip)
    {
        const uint32_t difference = sample - m_roundTrip;
        m_variance += difference / 4;
        m_roundTrip += difference / 8;
    }
    else
    {
        const uint32_t difference = m_roundTrip - sample;
        m_variance += difference / 4;
        m_roundTrip -= difference / 8;
    }
}

uint32_t RoundTripEstimate::RoundTripMs() const
{
    // Adding half a unit (128) before the shift rounds to nearest: 384, which is 1.5 ms, gives 2.
    const uint32_t rounded = (m_roundTrip + (1u << (kShift - 1))) >> kShift;
    return rounded == 0 ? 1 : rounded;
}

uint32_t RoundTripEstimate::VarianceMs() const
{
    // Steady samples can shrink the stored variance below half a millisecond. The floor applies to
    // the returned figure alone, so the stored fraction stays exact.
    const uint32_t rounded = (m_variance + (1u << (kShift - 1))) >> kShift;
    return rounded == 0 ? 1 : rounded;
}

bool ReadEnetHeaderWord(const unsigned char* data, size_t length, EnetHeaderWord& out)
{
    // Two bytes are enough here, since the sent time after them is optional. On false `out` is
    // untouched.
    if (data == nullptr || length < offsetof(ENetProtocolHeader, sentTime))
    {
        return false;
    }
    const unsigned int word = Read16(data);
    out.flags = static_cast<uint16_t>(word & ENET_PROTOCOL_HEADER_FLAG_MASK);
    out.sessionID = static_cast<uint8_t>((word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    // What remains after the flag and session bits is the peer: 0x9005 splits into flags 0x8000,
    // session 1 and peer 5.
    out.peerID = static_cast<uint16_t>(word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
    return true;
}

bool ReadAcknowledgements(const unsigned char* data, size_t length, DatagramAcknowledgements& out)
{
    // Cleared before the first return, so a reused `out` cannot carry send times over from an
    // earlier datagram.
    out.sentTimes.clear();
    if (!ReadEnetHeaderWord(data, length, out.header))
    {
        return false;
    }
    // Compression and checksums are never enabled on the layer's hosts.
    if ((out.header.flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0 ||
        out.header.peerID == ENET_PROTOCOL_MAXIMUM_PEER_ID)
    {
        return false;
    }
    // The commands start after 4 bytes when the sent time is present, after 2 when it is not.
    size_t at = (out.header.flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader)
                                                                               : offsetof(ENetProtocolHeader, sentTime);
    while (at < length)
    {
        if (length - at < sizeof(ENetProtocolCommandHeader))
        {
            break;
        }
        // The upper bits of the command byte are flags and must be masked off before the number is
        // compared.
        const unsigned int commandNumber = data[at] & ENET_PROTOCOL_COMMAND_MASK;
        if (commandNumber >= ENET_PROTOCOL_COMMAND_COUNT)
        {
            break;
        }
        const size_t commandSize = enet_protocol_command_size(static_cast<enet_uint8>(commandNumber));
        // Compares against what is left instead of adding to `at`; `at` is below `length` here, so
        // the subtraction cannot wrap.
        if (commandSize == 0 || length - at < commandSize)
        {
            break;
        }
        const unsigned char* command = data + at;
        at += commandSize;
        if (commandNumber == ENET_PROTOCOL_COMMAND_ACKNOWLEDGE)
        {
            // Send times collected before a malformed command are kept, and the function still
            // returns true.
            out.sentTimes.push_back(Read16(command + offsetof(ENetProtocolAcknowledge, receivedSentTime)));
            continue;
        }
        size_t lengthOffset = 0;
        if (DataLengthOffset(commandNumber, lengthOffset))
        {
            const size_t dataLength = Read16(command + lengthOffset);
            if (dataLength > length - at)
            {
                break; // ENet drops the rest of such a datagram
            }
            // Steps over the payload, whose bytes would otherwise be read as commands.
            at += dataLength;
        }
    }
    return true;
}

bool RoundTripSample(uint32_t serviceTime, uint16_t echoedSentTime, uint32_t& sampleMs)
{
    // Borrows the upper half of the service time, which is one step too high if the low 16 bits
    // wrapped since sending. At 0x00020010 an echo of 0xFFF0 first gives 0x0002FFF0, then
    // 0x0001FFF0 after the correction: 32 ms.
    uint32_t sentTime = echoedSentTime | (serviceTime & 0xFFFF0000u);
    if ((sentTime & 0x8000u) > (serviceTime & 0x8000u))
    {
        sentTime -= 0x10000u;
    }
    // ENet's time macros compare across a wrap of the 32-bit clock, which a plain `<` would get
    // wrong. `sampleMs` is not written on false.
    if (ENET_TIME_LESS(serviceTime, sentTime))
    {
        return false;
    }
    const uint32_t elapsed = ENET_TIME_DIFFERENCE(serviceTime, sentTime);
    sampleMs = elapsed == 0 ? 1 : elapsed;
    return true;
}

} // namespace detail
} // namespace RakNet
