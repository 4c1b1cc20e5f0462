#pragma once

// The sealed channel of one connection of the reliable-UDP layer, used when the peer
// has an access key (AccessKey.h): the key exchange that opens it and the sealing and
// opening of every message after it. Without a key the layer makes no SecureChannel and
// nothing on the wire changes.
//
// Every primitive is libsodium's. The construction and why:
//
// Key exchange. Both sides send their Hello as soon as ENet reports the connection, on
// channel 0, reliable. On the peer's Hello each side derives the session keys and sends
// its Proof; on the peer's Proof it verifies it. The exchange is complete when the peer's
// Proof verifies.
//   - Each side makes an X25519 key pair for this connection only (crypto_kx_keypair);
//     the secret half is wiped as soon as the shared secret is computed
//     (crypto_scalarmult, which also refuses a low-order public key). The access key
//     alone never protects a message, so whoever learns the key later cannot read
//     connections recorded earlier (forward secrecy).
//   - The shared secret is mixed with the access key by BLAKE2b keyed with the access
//     key (crypto_generichash) over a label, the version and both public keys in a fixed
//     order (the client's, that is the side that dialled, first). Only holders of the
//     access key arrive at the result, and it differs for every connection. From it
//     crypto_kdf derives four keys: a message key and a proof key per direction.
//     crypto_kx's session keys are not used because they cannot take the access key in.
//   - Each side proves that it holds the key with an HMAC-SHA-512-256 (crypto_auth)
//     under its direction's proof key over its role and both public keys, checked in
//     constant time (crypto_auth_verify). A side accepts the connection only once the
//     peer's proof verifies: the client refuses a server that does not prove the same
//     key, and the server a client. Someone in the middle who swaps the public keys, or
//     holds another key, makes the proofs fail. The proofs are MACs of key material that
//     is never sent, so they tell an eavesdropper nothing about the access key.
//   - The ephemeral public keys are fresh per connection and so serve as the nonces of
//     the exchange; no separate random nonce is sent.
//
// Messages. Every message after the exchange, in every channel and of every reliability,
// including the layer's own, is sealed with ChaCha20-Poly1305 (IETF; crypto_aead_chacha20-
// poly1305_ietf, detached) under its direction's message key:
//   sealed = counter (8 bytes, little-endian) | ciphertext | tag (16 bytes)
// so a sealed message is kOverhead = 24 bytes longer than the message. The counter's top
// bit says whether the message was sent reliably; the other 63 bits count the messages of
// that channel and class in that direction. The nonce is the channel number, three zero
// bytes and the 8 counter bytes, so it never repeats under one key: the two directions
// have their own keys, and each (channel, class) its own counter. The receiver takes the
// channel from ENet, so a message moved to another channel fails to open.
//   - Why counters per channel and class, each with a replay window of kReplayWindow
//     messages, rather than one counter per direction: a reliable message held back by
//     retransmissions arrives after any number of later messages of other channels, and
//     unreliable ones are overtaken by nothing but the network's reordering. With one
//     counter per direction an honest, merely delayed reliable message could fall below
//     the window. Within one channel and class ENet delivers reliable messages in the
//     order they were queued, so counters arrive out of order only by what concurrent
//     senders do between sealing and queueing; the window absorbs that. (Demanding
//     strictly increasing counters on reliable channels would force sealing under the
//     peer's lock, which a 32 MiB message must not hold.) The class is the one the
//     sender asked for, not ENet's: ENet sends an unreliable message too large for one
//     datagram as reliable fragments, and such a message, if it comes later than the
//     window allows, is dropped like any late unreliable one.
//   - ChaCha20-Poly1305 rather than XChaCha20: the counter nonce is unique by
//     construction, so the longer random-safe nonce would only cost an extra block.
//   - A message that fails to open (altered, forged, cut short, moved to another
//     channel) fails the channel: its connection must be closed. ENet has already
//     acknowledged the datagram, so the genuine message is lost for good and a reliable
//     stream could not go on intact. Closing gives someone on the path no power they
//     lack anyway: ENet's own control datagrams, its disconnect among them, are not
//     authenticated.
//   - A message that opens but whose counter was already seen or lies below the window
//     is a duplicate: it is dropped and the connection goes on. The original was already
//     delivered (or, for an unreliable message overtaken by more than the window, was
//     allowed to be lost), so dropping it loses nothing, and a captured datagram sent
//     again changes nothing.
//
// Wire format of the exchange (plain, channel 0, reliable):
//   Hello: kHelloId (2), version (1), the sender's ephemeral X25519 public key (32)
//   Proof: kProofId (3), the sender's HMAC (32)
// Both identifiers are below the application's range, so a peer without a key drops
// them; a side without a key tells them apart with IsExchangeMessage. A keyed side that
// hears anything but a Hello first concludes that the peer has no key.
//
// What a key leaves unprotected: ENet's own headers and control datagrams (connect,
// acknowledgements, pings, disconnect) stay in clear text and unauthenticated, so someone
// on the path can still see who talks to whom and how much, and can end a connection.
// Anyone who holds the access key can act as the server to a client.
//
// Threads: the exchange (HandleExchangeMessage) and Open run on one thread at a time, the
// one that receives for the connection. Once the exchange is complete, Seal may run on
// any number of threads at once, also while Open runs: it reads keys that no longer change
// and takes counters atomically. The caller must publish the completion to sending
// threads (the peer's lock does). Nothing here logs or takes a lock, so it may run under
// the peer's lock. All key material is wiped (sodium_memzero) as soon as it is no longer
// needed, and the rest when the channel is destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/RakNetTypes.h"

namespace Korvix
{

class SecureChannel
{
public:
    // The client is the side that dialled the connection, the server the side that
    // accepted it.
    enum class Role
    {
        Client,
        Server,
    };

    enum class Failure
    {
        None,
        PeerHasNoKey,      // the peer's first message was not a Hello: it has no access key
        KeyMismatch,       // the peer's Proof does not verify: it holds another key
        BadExchange,       // a malformed or unexpected exchange message, or a weak public key
        BadMessage,        // a sealed message failed to open
        CryptoUnavailable, // libsodium could not start
    };

    enum class Step
    {
        Continue,    // send the reply, if any, and wait for the peer's next message
        Established, // the peer proved the key: messages may be sealed and opened
        Failed,      // close the connection (GetFailure says why)
    };

    enum class Opened
    {
        Message,   // the message is authentic and new: deliver it
        Duplicate, // authentic but already seen, or older than the window: drop it
        Failed,    // not authentic: close the connection
    };

    static constexpr unsigned char kHelloId = 2;
    static constexpr unsigned char kProofId = 3;
    static constexpr unsigned char kVersion = 1;
    static constexpr size_t kPublicKeySize = 32;
    static constexpr size_t kProofMacSize = 32;
    static constexpr size_t kHelloSize = 2 + kPublicKeySize;
    static constexpr size_t kProofSize = 1 + kProofMacSize;
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kTagSize = 16;
    static constexpr size_t kOverhead = kHeaderSize + kTagSize;
    static constexpr uint64_t kReplayWindow = 1024;
    static constexpr unsigned int kChannels = RakNet::kNumberOfOrderingChannels;

    // The texts a client reports when its connection is refused for the key.
    static const char* const kServerRequiresKeyText;
    static const char* const kKeyRefusedText;

    // Makes this connection's ephemeral key pair and Hello. `key` must be set; a channel
    // made without one, or when libsodium cannot start, is failed from the start.
    SecureChannel(Role role, const AccessKey& key);
    ~SecureChannel();

    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    Role GetRole() const { return m_role; }

    // The Hello to send first, kHelloSize bytes (empty when failed from the start).
    const std::vector<unsigned char>& GetHello() const { return m_hello; }

    // Takes the next message that arrived on channel 0 in order (reliable or sequenced)
    // while the exchange is open. `reply` is set to the bytes to send back on channel 0,
    // reliably (empty when there is nothing to send). Any message once the exchange is
    // over, or one it does not expect, fails the channel.
    // What arrives on another channel, or unsequenced, before the exchange completes is
    // not for this: the peer sealed it after its own side completed, and it overtook the
    // peer's Proof. Hold it and Open it once established; drop it if the exchange fails.
    Step HandleExchangeMessage(const unsigned char* data, size_t length, std::vector<unsigned char>& reply);

    // On the receiving thread.
    bool IsEstablished() const { return m_state.load(std::memory_order_relaxed) == State::Established; }
    bool HasFailed() const { return m_state.load(std::memory_order_relaxed) == State::Failed; }
    Failure GetFailure() const { return m_failure; }

    // A sealed message's length: kOverhead more than the message.
    static size_t SealedSize(size_t length) { return length + kOverhead; }

    // Seals `length` bytes for sending on `channel` (below kChannels); `reliable` as
    // the send asks ENet. Writes SealedSize(length) bytes to `out`, which must not overlap
    // `data`. False, with nothing sent, when the exchange is not complete or the
    // channel is out of range. Any thread once established.
    bool Seal(unsigned int channel, bool reliable, const unsigned char* data, size_t length, unsigned char* out);

    // Opens a sealed message received on `channel`, in place: on Message the message is
    // `message[0 .. messageLength)`, which lies inside `data`. Failed also fails the
    // channel (BadMessage); so does calling it before the exchange is complete.
    Opened Open(unsigned int channel, unsigned char* data, size_t length, const unsigned char*& message,
                size_t& messageLength);

    // For a side without a key: true when a message is a Hello, that is, the peer has
    // a key.
    static bool IsExchangeMessage(const unsigned char* data, size_t length);

    // A few words on a failure, for a log line ("... from 1.2.3.4|5: <this>").
    static const char* Describe(Failure failure);

    // What a client with a key reports when its connection fails in the exchange:
    // kKeyRefusedText for every exchange failure, null for None and BadMessage.
    static const char* ClientRefusalText(Failure failure);

private:
    enum class State
    {
        AwaitingHello,
        AwaitingProof,
        Established,
        Failed,
    };

    struct ReplayWindow
    {
        bool any = false;
        uint64_t highest = 0;
        uint64_t seen[kReplayWindow / 64] = {};
    };

    // A proof covers the prover's role and both public keys, the client's first.
    static constexpr size_t kProofInputSize = 1 + 2 * kPublicKeySize;

    Step Fail(Failure failure);
    // Computes the shared secret with the peer's public key, the session keys and our
    // proof (kProofMacSize bytes to `ownProof`). False for a peer key of low order.
    bool Agree(unsigned char* ownProof);
    void MakeProofInput(Role role, unsigned char* input) const;
    void WipeExchangeSecrets();

    const Role m_role;
    Failure m_failure; // written on the receiving thread only
    // Read by sealing threads: established is published with release.
    std::atomic<State> m_state;

    // Exchange material, wiped once the exchange ends.
    unsigned char m_accessKey[AccessKey::kSize];
    unsigned char m_secretKey[kPublicKeySize];
    unsigned char m_publicKey[kPublicKeySize];
    unsigned char m_peerPublicKey[kPublicKeySize];
    unsigned char m_peerProofKey[32];

    std::vector<unsigned char> m_hello;

    // The message keys, kept until destruction.
    unsigned char m_sendKey[32];
    unsigned char m_receiveKey[32];

    // Per channel and class (index channel * 2 + reliable): the next counter to send,
    // and the replay window of what was received, made on first use.
    std::atomic<uint64_t> m_sendCounters[kChannels * 2];
    std::unique_ptr<ReplayWindow> m_windows[kChannels * 2];
};

} // namespace Korvix
