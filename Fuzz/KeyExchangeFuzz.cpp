// Drives a client-side and a server-side sealed channel through their key exchange and
// then their messages, with what a peer or someone on the path may send: the genuine
// exchange messages in order, altered ones, arbitrary bytes, genuine sealed messages in
// any order, again, altered or on another channel. Whatever arrives:
// - a side completes the exchange exactly when it has heard the peer's genuine Hello and
//   the Proof that the peer made for this side's genuine Hello, nothing else, and both
//   sides hold the same key; a first message that is not an exchange message at all means
//   "the peer has no key";
// - once a side has failed it stays failed, seals nothing and opens nothing;
// - a message opens only when it is, byte for byte and on the same channel, one that the
//   peer sealed, and then with the bytes that were sealed; one that opened before is a
//   duplicate; anything else fails the channel. As the layer does, what arrives on other
//   channels than 0 while the exchange is open is held and opened once it completes.
//
// The random source is libsodium's deterministic generator, seeded from a hash of the
// whole input, so that an input always makes the same keys. Not with one fixed seed: the
// keys would then be the same for every input, and the fuzzer could copy a sealed message
// that one input made into another input, where it opens before its sender has sealed it;
// no one without the keys can do that.
//
// Input: byte 0 holds flags (bit 0: the sides hold different keys); then operations, one
// byte each (its value modulo 8 chooses), followed by their operands:
//   0 / 1     the next genuine exchange message to the server / client
//   2 / 3     arbitrary bytes to the server / client: a length byte, a channel byte (32:
//             out of range), then the bytes
//   4         the next genuine exchange message, altered, to the side the operand's bit 7
//             names: a byte whose low bits choose the position (modulo the length)
//   5 / 6     the client / server seals a message: a byte for channel and class, a length
//             byte, then the bytes
//   7         a sealed message from the pool to its receiver: an index byte, a byte whose
//             bit 0 moves it to the next channel and bit 1 flips its byte at the index

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "Fuzz/QuietLog.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;
typedef SecureChannel::Role Role;

void Check(bool condition)
{
    if (!condition)
    {
        abort();
    }
}

// ---- A deterministic random source ----------------------------------------------------

uint64_t g_randomCalls = 0;
// A hash of the current input.
unsigned char g_inputSeed[randombytes_SEEDBYTES] = {};

const char* DeterministicName()
{
    return "fuzz-deterministic";
}

void DeterministicBuffer(void* const buffer, const size_t size)
{
    unsigned char seed[randombytes_SEEDBYTES];
    std::memcpy(seed, g_inputSeed, sizeof(seed));
    for (size_t i = 0; i < sizeof(g_randomCalls); ++i)
    {
        seed[i] ^= static_cast<unsigned char>(g_randomCalls >> (8 * i));
    }
    ++g_randomCalls;
    randombytes_buf_deterministic(buffer, size, seed);
}

uint32_t DeterministicRandom()
{
    uint32_t value;
    DeterministicBuffer(&value, sizeof(value));
    return value;
}

randombytes_implementation g_deterministic = {DeterministicName, DeterministicRandom, nullptr, nullptr,
                                             DeterministicBuffer, nullptr};

// ---- The two sides --------------------------------------------------------------------

struct SealedMessage
{
    unsigned int channel;
    Bytes plain;
    Bytes sealed;
    bool opened;
};

struct Side
{
    Side(Role role, const AccessKey& key) : channel(role, key) {}

    SecureChannel channel;
    bool everFailed = false;
    bool everEstablished = false;
    // Genuine exchange messages on their way to this side, in order.
    std::deque<Bytes> inbox;
    // Every exchange message this side has taken, genuine or not.
    std::vector<Bytes> exchangeTaken;
    // The Proof this side made for the peer's genuine Hello, if it made one.
    Bytes proofForGenuineHello;
    // What the peer sealed for this side.
    std::vector<SealedMessage> pool;
    // Messages on other channels that came while the exchange was open.
    std::vector<std::pair<unsigned int, Bytes>> held;
};

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size), m_offset(0) {}
    bool AtEnd() const { return m_offset >= m_size; }
    unsigned char Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    Bytes Run(size_t length)
    {
        const size_t available = length < m_size - m_offset ? length : m_size - m_offset;
        Bytes bytes(m_data + m_offset, m_data + m_offset + available);
        m_offset += available;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset;
};

class Rig
{
public:
    Rig(const AccessKey& clientKey, const AccessKey& serverKey)
        : m_sameKey(clientKey == serverKey), m_client(Role::Client, clientKey), m_server(Role::Server, serverKey)
    {
        // ENet has connected: both sides send their Hello.
        m_server.inbox.push_back(m_client.channel.GetHello());
        m_client.inbox.push_back(m_server.channel.GetHello());
    }

    Side& SideOf(bool client) { return client ? m_client : m_server; }
    Side& PeerOf(const Side& side) { return &side == &m_client ? m_server : m_client; }

    // Hands one message to a side, as its connection's receiving thread would: while the
    // exchange is open, what comes on channel 0 is the exchange's and the rest is held
    // until it completes.
    void Deliver(Side& side, const Bytes& message, unsigned int channelNumber)
    {
        SecureChannel& channel = side.channel;
        if (channel.HasFailed())
        {
            return; // its connection is closed: nothing more reaches it
        }
        if (!channel.IsEstablished())
        {
            if (channelNumber != 0)
            {
                side.held.push_back(std::make_pair(channelNumber, message));
                return;
            }
            TakeExchangeMessage(side, message);
            if (channel.IsEstablished())
            {
                std::vector<std::pair<unsigned int, Bytes>> held;
                held.swap(side.held);
                for (const auto& entry : held)
                {
                    Deliver(side, entry.second, entry.first);
                }
            }
            return;
        }
        Bytes copy = message;
        const unsigned char* opened = nullptr;
        size_t openedLength = 0;
        const SecureChannel::Opened result = channel.Open(channelNumber, copy.data(), copy.size(), opened, openedLength);
        SealedMessage* genuine = nullptr;
        for (SealedMessage& candidate : side.pool)
        {
            if (candidate.channel == channelNumber && candidate.sealed == message)
            {
                genuine = &candidate;
                break;
            }
        }
        switch (result)
        {
        case SecureChannel::Opened::Message:
            Check(genuine != nullptr && !genuine->opened);
            Check(Bytes(opened, opened + openedLength) == genuine->plain);
            Check(opened >= copy.data() && opened + openedLength <= copy.data() + copy.size());
            genuine->opened = true;
            break;
        case SecureChannel::Opened::Duplicate:
            // Already opened, or a genuine one that fell below the window.
            Check(genuine != nullptr);
            Check(!channel.HasFailed());
            break;
        case SecureChannel::Opened::Failed:
            Check(genuine == nullptr);
            Check(channel.HasFailed() && channel.GetFailure() == SecureChannel::Failure::BadMessage);
            break;
        }
    }

    void DeliverNextGenuine(Side& side, bool alter, unsigned char position)
    {
        if (side.inbox.empty())
        {
            return;
        }
        Bytes message = side.inbox.front();
        side.inbox.pop_front();
        if (alter && !message.empty())
        {
            message[position % message.size()] ^= 0x5A;
        }
        Deliver(side, message, 0);
    }

    void Seal(Side& from, unsigned int channelNumber, bool reliable, const Bytes& plain)
    {
        Bytes sealed(SecureChannel::SealedSize(plain.size()));
        const bool done = from.channel.Seal(channelNumber, reliable, plain.data(), plain.size(), sealed.data());
        Check(done == (from.channel.IsEstablished() && channelNumber < SecureChannel::kChannels));
        if (done)
        {
            PeerOf(from).pool.push_back(SealedMessage{channelNumber, plain, sealed, false});
        }
    }

    void DeliverFromPool(Side& side, unsigned char index, unsigned char how)
    {
        if (side.pool.empty())
        {
            return;
        }
        const SealedMessage& chosen = side.pool[index % side.pool.size()];
        Bytes message = chosen.sealed;
        unsigned int channelNumber = chosen.channel;
        if ((how & 1) != 0)
        {
            channelNumber = (channelNumber + 1) % SecureChannel::kChannels;
        }
        if ((how & 2) != 0)
        {
            message[index % message.size()] ^= 0x01;
        }
        Deliver(side, message, channelNumber);
    }

    // What must hold between any two steps.
    void CheckSides()
    {
        for (Side* side : {&m_client, &m_server})
        {
            SecureChannel& channel = side->channel;
            Check(!(side->everFailed && !channel.HasFailed()));
            side->everFailed = channel.HasFailed();
            const Side& peer = PeerOf(*side);
            const bool genuineExchange = side->exchangeTaken.size() == 2 &&
                                         side->exchangeTaken[0] == peer.channel.GetHello() &&
                                         !peer.proofForGenuineHello.empty() &&
                                         side->exchangeTaken[1] == peer.proofForGenuineHello;
            if (channel.IsEstablished())
            {
                Check(m_sameKey && genuineExchange);
            }
            if (genuineExchange && m_sameKey)
            {
                // It may have failed since, for a message that did not open.
                Check(side->everEstablished);
            }
        }
    }

private:
    void TakeExchangeMessage(Side& side, const Bytes& message)
    {
        SecureChannel& channel = side.channel;
        const bool first = side.exchangeTaken.empty();
        side.exchangeTaken.push_back(message);
        Bytes reply;
        const SecureChannel::Step step = channel.HandleExchangeMessage(message.data(), message.size(), reply);
        Check(reply.empty() || (step == SecureChannel::Step::Continue && reply.size() == SecureChannel::kProofSize &&
                                reply[0] == SecureChannel::kProofId));
        if (!reply.empty())
        {
            if (first && message == PeerOf(side).channel.GetHello())
            {
                side.proofForGenuineHello = reply;
            }
            PeerOf(side).inbox.push_back(reply);
        }
        if (step == SecureChannel::Step::Failed)
        {
            Check(channel.HasFailed());
            const bool exchangeMessage =
                !message.empty() && (message[0] == SecureChannel::kHelloId || message[0] == SecureChannel::kProofId);
            if (first && !exchangeMessage)
            {
                Check(channel.GetFailure() == SecureChannel::Failure::PeerHasNoKey);
            }
            Check(SecureChannel::ClientRefusalText(channel.GetFailure()) != nullptr);
        }
        else
        {
            Check(!channel.HasFailed());
            Check((step == SecureChannel::Step::Established) == channel.IsEstablished());
            side.everEstablished = channel.IsEstablished();
        }
    }

    const bool m_sameKey;
    Side m_client;
    Side m_server;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Before libsodium starts, so that every random byte comes from the generator above.
    randombytes_set_implementation(&g_deterministic);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzRig::SilenceLog();
    if (size < 1)
    {
        return 0;
    }
    g_randomCalls = 0;
    crypto_generichash(g_inputSeed, sizeof(g_inputSeed), data, size, nullptr, 0);
    Reader input(data, size);
    const unsigned char flags = input.Byte();

    AccessKey clientKey;
    AccessKey serverKey;
    Check(AccessKey::Generate(clientKey));
    serverKey = clientKey;
    if ((flags & 1) != 0)
    {
        Check(AccessKey::Generate(serverKey));
    }
    Rig rig(clientKey, serverKey);
    rig.CheckSides();

    while (!input.AtEnd())
    {
        const unsigned char operation = input.Byte() % 8;
        switch (operation)
        {
        case 0:
        case 1:
            rig.DeliverNextGenuine(rig.SideOf(operation == 1), false, 0);
            break;
        case 2:
        case 3:
        {
            const size_t length = input.Byte();
            const unsigned char channelNumber = input.Byte() % (SecureChannel::kChannels + 1);
            rig.Deliver(rig.SideOf(operation == 3), input.Run(length), channelNumber);
            break;
        }
        case 4:
        {
            const unsigned char operand = input.Byte();
            rig.DeliverNextGenuine(rig.SideOf((operand & 0x80) != 0), true, operand & 0x7F);
            break;
        }
        case 5:
        case 6:
        {
            const unsigned char slot = input.Byte();
            const size_t length = input.Byte();
            rig.Seal(rig.SideOf(operation == 5), slot % (SecureChannel::kChannels + 1), (slot & 0x80) != 0,
                     input.Run(length));
            break;
        }
        default:
        {
            const unsigned char index = input.Byte();
            const unsigned char how = input.Byte();
            rig.DeliverFromPool(rig.SideOf((how & 0x80) != 0), index, how);
            break;
        }
        }
        rig.CheckSides();
    }
    return 0;
}
