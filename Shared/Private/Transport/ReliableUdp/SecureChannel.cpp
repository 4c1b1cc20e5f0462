/*
 * Runs the key exchange of one connection, then seals and opens its messages with libsodium. The
 * constructor prepares the Hello; HandleExchangeMessage takes the peer's Hello, lets Agree derive
 * the keys and write our Proof, then checks the peer's Proof and publishes the established state,
 * without which Seal and Open refuse to work. Seal and Open meet in the nonce, which both build
 * from the channel and the 8-byte field in front of each sealed message. Whatever ends the channel
 * goes through Fail, and no step leads out of the failed state.
 */
#include "Private/Transport/ReliableUdp/SecureChannel.h"

#include <sodium.h>

#include <cstring>

#include "Private/Transport/ReliableUdp/CryptoLibrary.h"

namespace Korvix
{

namespace
{

// The header gives these sizes as plain numbers, and libsodium reads and writes arrays of those
// sizes. A mismatch has to stop the build instead of overrunning a buffer.
static_assert(SecureChannel::kPublicKeySize == crypto_kx_PUBLICKEYBYTES, "X25519 public key size");
static_assert(SecureChannel::kPublicKeySize == crypto_scalarmult_BYTES, "X25519 shared secret size");
static_assert(SecureChannel::kProofMacSize == crypto_auth_BYTES, "proof size");
static_assert(SecureChannel::kTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES, "tag size");
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32, "message key size");
static_assert(crypto_auth_KEYBYTES == 32, "proof key size");
static_assert(crypto_kdf_KEYBYTES == 32, "master key size");
static_assert(AccessKey::kSize >= crypto_generichash_KEYBYTES_MIN && AccessKey::kSize <= crypto_generichash_KEYBYTES_MAX,
              "the access key keys BLAKE2b");

// Mixed into the master key, so that keys of this exchange never equal keys that the
// same access key might make elsewhere.
const char kExchangeLabel[] = "Gatherwell access key exchange";
// crypto_kdf's context: exactly 8 characters.
const char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "GWaccess";
// Each number selects a different subkey of the same master key. Both ends must agree on them, so
// changing one breaks the exchange with peers that use the old numbers.
enum : uint64_t
{
    kClientMessageKeyId = 1,
    kServerMessageKeyId = 2,
    kClientProofKeyId = 3,
    kServerProofKeyId = 4,
};

// The mask covers the lower 63 bits and is also the highest counter that Seal accepts.
const uint64_t kReliableBit = 1ull << 63;
const uint64_t kCounterMask = kReliableBit - 1;

// Shifts make the result independent of the host's byte order. The field of reliable message 5 is
// written as 05 00 00 00 00 00 00 80.
void PutLittleEndian64(unsigned char* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
    {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t GetLittleEndian64(const unsigned char* in)
{
    uint64_t value = 0;
    // Starts at the last byte, the most significant one, so each shift makes room for the next
    // lower byte.
    for (int i = 7; i >= 0; --i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

// The nonce of one message: its channel, three zero bytes, its counter field.
void MakeNonce(unsigned int channel, uint64_t counterField,
               unsigned char (&nonce)[crypto_aead_chacha20poly1305_ietf_NPUBBYTES])
{
    // The 12 bytes are 1 + 3 + 8. Both ends must produce the same nonce, so the three unused bytes
    // need a fixed value.
    std::memset(nonce, 0, sizeof(nonce));
    nonce[0] = static_cast<unsigned char>(channel);
    PutLittleEndian64(nonce + 4, counterField);
}

bool WindowSeen(const uint64_t* seen, uint64_t counter)
{
    // Counters 1024 apart share a bit: 6 and 1030 both map to bit 6 of the first word. The answer
    // means something only for a counter already known to lie inside the window.
    const uint64_t bit = counter % SecureChannel::kReplayWindow;
    return (seen[bit / 64] >> (bit % 64)) & 1u;
}

void WindowSet(uint64_t* seen, uint64_t counter, bool value)
{
    const uint64_t bit = counter % SecureChannel::kReplayWindow;
    const uint64_t mask = 1ull << (bit % 64);
    seen[bit / 64] = value ? (seen[bit / 64] | mask) : (seen[bit / 64] & ~mask);
}

} // namespace

const char* const SecureChannel::kServerRequiresKeyText = "The server requires an access key";
const char* const SecureChannel::kKeyRefusedText = "The access key was refused";

SecureChannel::SecureChannel(Role role, const AccessKey& key)
    : m_role(role), m_failure(Failure::None), m_state(State::AwaitingHello)
{
    // All key arrays are zeroed ahead of the early returns below, so a channel that fails here
    // holds no uninitialised bytes.
    std::memset(m_accessKey, 0, sizeof(m_accessKey));
    std::memset(m_secretKey, 0, sizeof(m_secretKey));
    std::memset(m_publicKey, 0, sizeof(m_publicKey));
    std::memset(m_peerPublicKey, 0, sizeof(m_peerPublicKey));
    std::memset(m_peerProofKey, 0, sizeof(m_peerProofKey));
    std::memset(m_sendKey, 0, sizeof(m_sendKey));
    std::memset(m_receiveKey, 0, sizeof(m_receiveKey));
    for (std::atomic<uint64_t>& counter : m_sendCounters)
    {
        counter.store(0, std::memory_order_relaxed);
    }
    // Must come before crypto_kx_keypair, which needs a started library for its random numbers.
    if (!StartCryptoLibrary())
    {
        Fail(Failure::CryptoUnavailable);
        return;
    }
    if (!key.IsSet())
    {
        // Not a state a peer can cause: the caller makes no channel without a key.
        Fail(Failure::BadExchange);
        return;
    }
    std::memcpy(m_accessKey, key.Bytes(), AccessKey::kSize);
    crypto_kx_keypair(m_publicKey, m_secretKey);
    // Filled on this path alone, which is why GetHello is empty for a channel that failed above.
    m_hello.resize(kHelloSize);
    m_hello[0] = kHelloId;
    m_hello[1] = kVersion;
    std::memcpy(m_hello.data() + 2, m_publicKey, kPublicKeySize);
}

SecureChannel::~SecureChannel()
{
    // The message keys go here as well, so no thread may still be in Seal when the channel is
    // destroyed.
    WipeExchangeSecrets();
    sodium_memzero(m_sendKey, sizeof(m_sendKey));
    sodium_memzero(m_receiveKey, sizeof(m_receiveKey));
}

SecureChannel::Step SecureChannel::Fail(Failure failure)
{
    // The first failure is the one that is kept; later calls change neither the reason nor the
    // state.
    if (m_state.load(std::memory_order_relaxed) != State::Failed)
    {
        m_failure = failure;
        // Senders may still be sealing: the message keys stay until destruction.
        m_state.store(State::Failed, std::memory_order_release);
    }
    WipeExchangeSecrets();
    return Step::Failed;
}

// May run more than once. The public keys are left out because they cross the wire in clear, and
// the message keys because they outlive the exchange.
void SecureChannel::WipeExchangeSecrets()
{
    sodium_memzero(m_accessKey, sizeof(m_accessKey));
    sodium_memzero(m_secretKey, sizeof(m_secretKey));
    sodium_memzero(m_peerProofKey, sizeof(m_peerProofKey));
}

SecureChannel::Step SecureChannel::HandleExchangeMessage(const unsigned char* data, size_t length,
                                                         std::vector<unsigned char>& reply)
{
    reply.clear();
    const bool isHello = length > 0 && data[0] == kHelloId;
    const bool isProof = length > 0 && data[0] == kProofId;
    switch (m_state.load(std::memory_order_relaxed))
    {
    case State::AwaitingHello:
        // A Proof at this point is out of order but shows that the peer knows the exchange, so it
        // is BadExchange. Any other first byte, or an empty message, counts as PeerHasNoKey.
        if (!isHello)
        {
            // A peer with a key sends its Hello before anything else.
            return Fail(isProof ? Failure::BadExchange : Failure::PeerHasNoKey);
        }
        // The exact length is tested first, so the version byte and the 32 key bytes copied below
        // are known to be there.
        if (length != kHelloSize || data[1] != kVersion)
        {
            return Fail(Failure::BadExchange);
        }
        std::memcpy(m_peerPublicKey, data + 2, kPublicKeySize);
        // One identifier byte, then the MAC that Agree writes directly behind it.
        reply.resize(kProofSize);
        reply[0] = kProofId;
        if (!Agree(reply.data() + 1))
        {
            // Drops the half-built Proof, so the caller has nothing to send on failure.
            reply.clear();
            return Fail(Failure::BadExchange);
        }
        m_state.store(State::AwaitingProof, std::memory_order_relaxed);
        return Step::Continue;
    case State::AwaitingProof:
    {
        if (!isProof || length != kProofSize)
        {
            return Fail(Failure::BadExchange);
        }
        unsigned char input[kProofInputSize];
        // Rebuilds what the peer must have signed, with the peer's role in it. Our own Proof sent
        // back to us therefore does not verify.
        MakeProofInput(m_role == Role::Client ? Role::Server : Role::Client, input);
        if (crypto_auth_verify(data + 1, input, sizeof(input), m_peerProofKey) != 0)
        {
            return Fail(Failure::KeyMismatch);
        }
        WipeExchangeSecrets();
        // Release pairs with the acquire in Seal: a thread that sees Established also sees the
        // message keys written by Agree.
        m_state.store(State::Established, std::memory_order_release);
        return Step::Established;
    }
    case State::Established:
    case State::Failed:
        break;
    }
    // Reached by any message after the exchange is over. For a channel that had already failed,
    // Fail keeps the earlier reason.
    return Fail(Failure::BadExchange);
}

bool SecureChannel::Agree(unsigned char* ownProof)
{
    unsigned char shared[crypto_scalarmult_BYTES];
    // Fails for a public key of low order, whose shared secret would be all zero.
    const bool agreed = crypto_scalarmult(shared, m_secretKey, m_peerPublicKey) == 0;
    // Wiped before the result is examined, so both outcomes are covered. The key pair serves a
    // single agreement.
    sodium_memzero(m_secretKey, sizeof(m_secretKey));
    if (!agreed)
    {
        sodium_memzero(shared, sizeof(shared));
        return false;
    }
    const bool client = m_role == Role::Client;

    unsigned char master[crypto_kdf_KEYBYTES];
    crypto_generichash_state state;
    crypto_generichash_init(&state, m_accessKey, AccessKey::kSize, sizeof(master));
    // sizeof counts the label's terminating zero too. Both ends must hash the same bytes, so the
    // length used here is part of the protocol.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kExchangeLabel), sizeof(kExchangeLabel));
    crypto_generichash_update(&state, &kVersion, 1);
    // The client's key goes first on both ends: the client passes its own key, the server the one
    // it received. Ordering by own and peer instead would give the two sides different master keys
    // and fail every proof.
    crypto_generichash_update(&state, client ? m_publicKey : m_peerPublicKey, kPublicKeySize);
    crypto_generichash_update(&state, client ? m_peerPublicKey : m_publicKey, kPublicKeySize);
    crypto_generichash_update(&state, shared, sizeof(shared));
    crypto_generichash_final(&state, master, sizeof(master));
    sodium_memzero(&state, sizeof(state));
    sodium_memzero(shared, sizeof(shared));
    sodium_memzero(m_accessKey, sizeof(m_accessKey));

    unsigned char ownProofKey[crypto_auth_KEYBYTES];
    // The identifiers cross over: the client sends with key 1 and the server receives with key 1,
    // and the reverse holds for key 2. The proof keys 3 and 4 are paired the same way.
    crypto_kdf_derive_from_key(m_sendKey, sizeof(m_sendKey), client ? kClientMessageKeyId : kServerMessageKeyId,
                               kKdfContext, master);
    crypto_kdf_derive_from_key(m_receiveKey, sizeof(m_receiveKey), client ? kServerMessageKeyId : kClientMessageKeyId,
                               kKdfContext, master);
    crypto_kdf_derive_from_key(ownProofKey, sizeof(ownProofKey), client ? kClientProofKeyId : kServerProofKeyId,
                               kKdfContext, master);
    crypto_kdf_derive_from_key(m_peerProofKey, sizeof(m_peerProofKey), client ? kServerProofKeyId : kClientProofKeyId,
                               kKdfContext, master);
    sodium_memzero(master, sizeof(master));

    unsigned char input[kProofInputSize];
    MakeProofInput(m_role, input);
    crypto_auth(ownProof, input, sizeof(input), ownProofKey);
    // Our proof key has done its work once the MAC is written. The peer's stays in a member until
    // its Proof arrives.
    sodium_memzero(ownProofKey, sizeof(ownProofKey));
    return true;
}

void SecureChannel::MakeProofInput(Role role, unsigned char* input) const
{
    // `role` decides the letter alone; the order of the keys follows m_role, so both ends build
    // the same 65 bytes for a given prover.
    const bool client = m_role == Role::Client;
    input[0] = role == Role::Client ? 'C' : 'S';
    std::memcpy(input + 1, client ? m_publicKey : m_peerPublicKey, kPublicKeySize);
    std::memcpy(input + 1 + kPublicKeySize, client ? m_peerPublicKey : m_publicKey, kPublicKeySize);
}

bool SecureChannel::Seal(unsigned int channel, bool reliable, const unsigned char* data, size_t length,
                         unsigned char* out)
{
    if (m_state.load(std::memory_order_acquire) != State::Established || channel >= kChannels)
    {
        return false;
    }
    // fetch_add hands each concurrent sender its own counter, and that uniqueness is all the nonce
    // needs, so relaxed order is enough. Reliable messages on channel 3 use index 7, unreliable
    // ones index 6.
    const uint64_t counter = m_sendCounters[channel * 2 + (reliable ? 1 : 0)].fetch_add(1, std::memory_order_relaxed);
    if (counter > kCounterMask)
    {
        return false; // 2^63 messages on one channel: never in practice, but never a repeated nonce
    }
    const uint64_t field = counter | (reliable ? kReliableBit : 0);
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    MakeNonce(channel, field, nonce);
    PutLittleEndian64(out, field);
    // For a message of 100 bytes the field fills 0 to 7, the ciphertext starts at 8 and the tag at
    // 108, 124 bytes in all. The field is not passed as associated data, but it is part of the
    // nonce, so changing it makes the tag fail.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out + kHeaderSize, out + kHeaderSize + length, nullptr, data,
                                                       length, nullptr, 0, nullptr, nonce, m_sendKey);
    return true;
}

SecureChannel::Opened SecureChannel::Open(unsigned int channel, unsigned char* data, size_t length,
                                          const unsigned char*& message, size_t& messageLength)
{
    message = nullptr;
    messageLength = 0;
    // The length test also keeps the subtraction below from wrapping. Exactly kOverhead bytes is
    // valid and opens to an empty message.
    if (m_state.load(std::memory_order_relaxed) != State::Established || channel >= kChannels || length < kOverhead)
    {
        Fail(Failure::BadMessage);
        return Opened::Failed;
    }
    const uint64_t field = GetLittleEndian64(data);
    const uint64_t counter = field & kCounterMask;
    const size_t cipherLength = length - kOverhead;
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    // Takes the whole field, reliable bit included, so a message cannot be moved to the other
    // class's window by flipping that bit.
    MakeNonce(channel, field, nonce);
    // Authenticated before the window is looked at: an altered datagram must fail the
    // connection even when its counter field was what changed.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(data + kHeaderSize, nullptr, data + kHeaderSize,
                                                           cipherLength, data + kHeaderSize + cipherLength, nullptr,
                                                           0, nonce, m_receiveKey) != 0)
    {
        Fail(Failure::BadMessage);
        return Opened::Failed;
    }

    // The class comes from the field, which is authenticated by now. Windows are also created
    // after that check, so forged messages allocate none.
    std::unique_ptr<ReplayWindow>& slot = m_windows[channel * 2 + ((field & kReliableBit) != 0 ? 1 : 0)];
    if (!slot)
    {
        slot.reset(new ReplayWindow());
    }
    ReplayWindow& window = *slot;
    if (!window.any)
    {
        // The first message sets the top of the window whatever its counter is. If 5 arrives
        // first, 3 is still accepted afterwards, because its bit is not set.
        window.any = true;
        window.highest = counter;
    }
    else if (counter > window.highest)
    {
        // Forget what falls out of the window as it moves.
        const uint64_t advance = counter - window.highest;
        // A jump of a whole window or more leaves no old bit valid: from 10 to 1100 is 1090, so
        // all are cleared at once. This also bounds the loop below to fewer than 1024 steps.
        if (advance >= kReplayWindow)
        {
            std::memset(window.seen, 0, sizeof(window.seen));
        }
        else
        {
            // Going from 10 to 14 clears 11, 12 and 13, whose bits may still stand for counters
            // 1024 lower. Left set, they would make late but new messages look like duplicates.
            // The bit of 14 is set further down.
            for (uint64_t c = window.highest + 1; c != counter; ++c)
            {
                WindowSet(window.seen, c, false);
            }
        }
        window.highest = counter;
    }
    else if (window.highest - counter >= kReplayWindow || WindowSeen(window.seen, counter))
    {
        // With a highest counter of 2000, 976 is too old (2000 - 976 = 1024), while 977 is still
        // looked up. `message` stays null, although the buffer has already been decrypted.
        return Opened::Duplicate;
    }
    WindowSet(window.seen, counter, true);
    // Points into the caller's buffer, past the field, so it is valid only as long as `data` is.
    message = data + kHeaderSize;
    messageLength = cipherLength;
    return Opened::Message;
}

bool SecureChannel::IsExchangeMessage(const unsigned char* data, size_t length)
{
    // The length is compared first, so an empty message is never read. The version is not looked
    // at: a Hello of another version still shows that the peer has a key.
    return length == kHelloSize && data[0] == kHelloId;
}

const char* SecureChannel::Describe(Failure failure)
{
    // Each text is a literal, so the pointer stays valid and needs no freeing. The return after
    // the switch answers for values outside the enum.
    switch (failure)
    {
    case Failure::None:
        return "no failure";
    case Failure::PeerHasNoKey:
        return "the remote has no access key";
    case Failure::KeyMismatch:
        return "the remote did not prove the same access key";
    case Failure::BadExchange:
        return "the remote broke the key exchange";
    case Failure::BadMessage:
        return "a message from the remote failed to open";
    case Failure::CryptoUnavailable:
        return "the crypto library cannot start";
    }
    return "unknown failure";
}

const char* SecureChannel::ClientRefusalText(Failure failure)
{
    // BadMessage arises in Open and not in the exchange, so it says nothing about a refused key.
    // Callers must be ready for null.
    switch (failure)
    {
    case Failure::PeerHasNoKey:
    case Failure::KeyMismatch:
    case Failure::BadExchange:
    case Failure::CryptoUnavailable:
        return kKeyRefusedText;
    case Failure::None:
    case Failure::BadMessage:
        break;
    }
    return nullptr;
}

} // namespace Korvix
