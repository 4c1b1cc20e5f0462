// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Private/Transport/ReliableUdp/SecureChannel.h"

namespace Korvix
{
namespace
{

// Checks the key exchange and the message sealing of SecureChannel by playing both ends in one
// process, with no network. Pair runs a genuine exchange in its constructor, a Hello to each side
// and then a Proof to each side, so the message tests start from two established channels. End,
// Receive and RunConnection model a whole connection, with or without keys, by passing messages
// between two inboxes. The Seal and Open helpers size the buffers and copy the results out. A
// failed channel stays failed, so the loops that provoke failures build a new Pair for each
// attempt.
typedef std::vector<unsigned char> Bytes;
typedef SecureChannel::Failure Failure;
typedef SecureChannel::Opened Opened;
typedef SecureChannel::Role Role;

AccessKey NewKey()
{
    AccessKey key;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(AccessKey::Generate(key));
    return key;
}

// Two channels that have completed the exchange with each other.
struct Pair
{
    // Each default Pair gets a key of its own; pass a key to the other constructor to have several
    // Pairs share one.
    Pair() : Pair(NewKey()) {}
    explicit Pair(const AccessKey& key) : client(Role::Client, key), server(Role::Server, key)
    {
        // Each proof is named after the side that makes it: the server writes serverProof when it
        // hears the client's Hello. Both Hellos have to be heard before either proof is delivered,
        // since a side that has heard no Hello refuses a proof.
        Bytes clientProof;
        Bytes serverProof;
        EXPECT_EQ(SecureChannel::Step::Continue, server.HandleExchangeMessage(client.GetHello().data(),
                                                                              client.GetHello().size(), serverProof));
        EXPECT_EQ(SecureChannel::Step::Continue, client.HandleExchangeMessage(server.GetHello().data(),
                                                                              server.GetHello().size(), clientProof));
        // Shared by the last two steps and checked after both: a side that becomes established has
        // nothing more to say, so neither may write a reply here.
        Bytes none;
        EXPECT_EQ(SecureChannel::Step::Established,
                  server.HandleExchangeMessage(clientProof.data(), clientProof.size(), none));
        EXPECT_EQ(SecureChannel::Step::Established,
                  client.HandleExchangeMessage(serverProof.data(), serverProof.size(), none));
        EXPECT_TRUE(none.empty());
    }

    SecureChannel client;
    SecureChannel server;
};

// Seals one message into a buffer of exactly the sealed size. A refused Seal is reported as a test
// failure, so tests that expect a refusal call the member function directly.
Bytes Seal(SecureChannel& from, unsigned int channel, bool reliable, const Bytes& message)
{
    Bytes sealed(SecureChannel::SealedSize(message.size()));
    EXPECT_TRUE(from.Seal(channel, reliable, message.data(), message.size(), sealed.data()));
    return sealed;
}

// Opens a copy (opening works in place); `message` gets what opened.
Opened Open(SecureChannel& to, unsigned int channel, Bytes sealed, Bytes* message = nullptr)
{
    // Start values that make an empty range, so `message` comes out empty when Open refuses and
    // leaves them untouched.
    const unsigned char* opened = nullptr;
    size_t length = 0;
    const Opened result = to.Open(channel, sealed.data(), sealed.size(), opened, length);
    if (message != nullptr)
    {
        // `opened` points into the local copy `sealed`, so the bytes have to be copied out before
        // this function returns.
        message->assign(opened, opened + length);
    }
    return result;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// ---- The exchange, as the layer runs it -----------------------------------------------

// One end of a connection. With a key it runs the exchange; without, it behaves as the
// layer does without a key: a server sends its one-byte acceptance as its first message,
// a client sends nothing first, and either one that hears a Hello refuses the connection.
struct End
{
    // The key is only read during construction, and a null pointer leaves `channel` empty. That
    // empty pointer is what First and Receive test to tell an end without a key.
    End(Role role, const AccessKey* key) : role(role)
    {
        if (key != nullptr)
        {
            channel.reset(new SecureChannel(role, *key));
        }
    }

    // What ENet's connect makes this end send first.
    Bytes First() const
    {
        if (channel)
        {
            return channel->GetHello();
        }
        return role == Role::Server ? Bytes{1} : Bytes();
    }

    Role role;
    std::unique_ptr<SecureChannel> channel;
    // Messages on their way to this end, oldest first. The other end's Receive appends to it and
    // RunConnection takes from the front.
    std::deque<Bytes> inbox;
    // Once set, RunConnection delivers nothing more here, even if the inbox still holds messages.
    bool closed = false;
    // The last thing that happened to this end, compared word for word by the tests. It stays
    // "open" for an end that is still waiting when the messages run out.
    std::string outcome = "open";
};

// Lets `self` handle one message and puts any answer in the inbox of `other`. Three states are
// handled in turn: no key at all, exchange still running, and established. The first two return
// early, so only sealed messages reach the last part.
void Receive(End& self, End& other, const Bytes& message)
{
    const bool client = self.role == Role::Client;
    if (!self.channel)
    {
        // Works without a channel because the check is static. A server without a key ignores
        // whatever is not an exchange message; a client without one also looks for the plain
        // acceptance.
        if (SecureChannel::IsExchangeMessage(message.data(), message.size()))
        {
            self.outcome = client ? SecureChannel::kServerRequiresKeyText : "refused a client with a key";
            self.closed = true;
        }
        else if (client && message == Bytes{1})
        {
            self.outcome = "accepted";
        }
        return;
    }
    if (!self.channel->IsEstablished())
    {
        Bytes reply;
        const SecureChannel::Step step = self.channel->HandleExchangeMessage(message.data(), message.size(), reply);
        // Sent on before the result is looked at, so an answer written by the step is delivered
        // whichever way the step ended.
        if (!reply.empty())
        {
            other.inbox.push_back(reply);
        }
        if (step == SecureChannel::Step::Failed)
        {
            const Failure failure = self.channel->GetFailure();
            // The two sides word the same failure differently: for KeyMismatch the client says
            // "The access key was refused" and the server "the remote did not prove the same
            // access key".
            self.outcome = client ? SecureChannel::ClientRefusalText(failure) : SecureChannel::Describe(failure);
            self.closed = true;
        }
        else if (step == SecureChannel::Step::Established)
        {
            self.outcome = "established";
            if (!client)
            {
                // The server accepts the connection with its marker, sealed.
                other.inbox.push_back(Seal(*self.channel, 0, true, Bytes{1}));
            }
        }
        return;
    }
    Bytes opened;
    // Open comes first in the condition so that it runs on both ends. Only a client goes on to
    // "accepted"; a server's outcome remains "established".
    if (Open(*self.channel, 0, message, &opened) == Opened::Message && client && opened == Bytes{1})
    {
        self.outcome = "accepted";
    }
}

// Runs a connection until nothing is left to deliver. What one end sent before it
// closed still reaches the other; an end that closed takes nothing more.
void RunConnection(End& client, End& server)
{
    // Both first messages are taken before any delivery, as the two ends speak without waiting for
    // each other. With the same key on both sides, round one delivers the Hellos, round two the
    // proofs, and round three the server's sealed marker, which turns the client's outcome into
    // "accepted".
    const Bytes clientFirst = client.First();
    const Bytes serverFirst = server.First();
    if (!clientFirst.empty())
    {
        server.inbox.push_back(clientFirst);
    }
    if (!serverFirst.empty())
    {
        client.inbox.push_back(serverFirst);
    }
    // Tests `closed` as well as the inbox, because a closed end may keep undelivered messages and
    // the loop below would otherwise never finish.
    const auto waiting = [](const End& end) { return !end.closed && !end.inbox.empty(); };
    while (waiting(client) || waiting(server))
    {
        for (End* end : {&client, &server})
        {
            End& other = end == &client ? server : client;
            if (waiting(*end))
            {
                // Copied before the pop, which destroys the element at the front.
                const Bytes message = end->inbox.front();
                end->inbox.pop_front();
                Receive(*end, other, message);
            }
        }
    }
}

// Which of the test's two keys an end gets: First is keys[0], Second is keys[1], and None is a
// null pointer, meaning no key.
enum class KeyChoice
{
    None,
    First,
    Second,
};

struct ExchangeCase
{
    // Also becomes the last part of the test's name, so it has to be unique in its table and made
    // of letters, digits and underscores only.
    const char* name;
    KeyChoice clientKey;
    KeyChoice serverKey;
    // Expected End::outcome of each side. The two differ even on success: the client ends
    // "accepted" and the server "established".
    std::string clientOutcome;
    std::string serverOutcome;
};

// GoogleTest finds this by argument type and prints the name of the case instead of its raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecureChannelExchangeTest : public ::testing::TestWithParam<ExchangeCase>
{
};

TEST_P(SecureChannelExchangeTest, OnlyTheSameKeyOnBothSidesConnects)
{
    const ExchangeCase& c = GetParam();
    // Two separately generated keys, so that First against Second is a real mismatch. They outlive
    // both ends, which get pointers to them.
    const AccessKey keys[2] = {NewKey(), NewKey()};
    const auto pick = [&](KeyChoice choice) -> const AccessKey* {
        return choice == KeyChoice::None ? nullptr : &keys[choice == KeyChoice::First ? 0 : 1];
    };
    End client(Role::Client, pick(c.clientKey));
    End server(Role::Server, pick(c.serverKey));

    RunConnection(client, server);

    EXPECT_EQ(c.clientOutcome, client.outcome);
    EXPECT_EQ(c.serverOutcome, server.outcome);
    // A client that was turned away may not believe it has a working channel. A client without a
    // key has no channel to ask, hence the first condition.
    if (client.channel && c.clientOutcome != "accepted")
    {
        EXPECT_FALSE(client.channel->IsEstablished());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SecureChannelExchangeTest,
    ::testing::Values(
        ExchangeCase{"same_key", KeyChoice::First, KeyChoice::First, "accepted", "established"},
        ExchangeCase{"wrong_key", KeyChoice::First, KeyChoice::Second, "The access key was refused",
                     "the remote did not prove the same access key"},
        // The client leaves as soon as it hears the server's Hello; the server has heard
        // nothing from it and is still waiting (the layer's deadline or the client's
        // disconnection ends it).
        ExchangeCase{"key_on_server_only", KeyChoice::None, KeyChoice::First, "The server requires an access key",
                     "open"},
        ExchangeCase{"key_on_client_only", KeyChoice::First, KeyChoice::None, "The access key was refused",
                     "refused a client with a key"}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// What a peer sends in place of the genuine exchange, and how the exchange must end.
struct BadExchangeCase
{
    const char* name;
    // Makes the messages the client hears, from the server's genuine Hello and Proof (its
    // Proof answers the client's genuine Hello).
    Bytes (*hello)(const Bytes& hello);
    // Applied only if the altered Hello was let through. Rows that fail on the Hello put Same
    // here, and it is not called.
    Bytes (*proof)(const Bytes& proof);
    // The reason the client must give, whichever of the two messages brought it out.
    Failure failure;
};

void PrintTo(const BadExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecureChannelBadExchangeTest : public ::testing::TestWithParam<BadExchangeCase>
{
};

TEST_P(SecureChannelBadExchangeTest, TheClientRefusesIt)
{
    const BadExchangeCase& c = GetParam();
    const AccessKey key = NewKey();
    SecureChannel client(Role::Client, key);
    SecureChannel server(Role::Server, key);
    // The server's genuine answer to the client's genuine Hello. Only what the client hears is
    // altered afterwards, so a failure is due to the change made by the table row.
    Bytes serverProof;
    ASSERT_EQ(SecureChannel::Step::Continue,
              server.HandleExchangeMessage(client.GetHello().data(), client.GetHello().size(), serverProof));

    Bytes reply;
    SecureChannel::Step step = SecureChannel::Step::Failed;
    const Bytes hello = c.hello(server.GetHello());
    step = client.HandleExchangeMessage(hello.data(), hello.size(), reply);
    // A changed public key passes this point: the altered Hello is still well formed, and the
    // refusal comes when the server's proof does not match. That is why the row
    // "public_key_altered" expects KeyMismatch and not BadExchange.
    if (step == SecureChannel::Step::Continue)
    {
        const Bytes proof = c.proof(serverProof);
        step = client.HandleExchangeMessage(proof.data(), proof.size(), reply);
    }

    EXPECT_EQ(SecureChannel::Step::Failed, step);
    EXPECT_TRUE(client.HasFailed());
    EXPECT_EQ(c.failure, client.GetFailure());
    // A buffer of the right size and a valid channel number, so the failed exchange is the only
    // reason left for Seal to refuse.
    Bytes sealed(SecureChannel::SealedSize(1));
    const unsigned char one = 1;
    EXPECT_FALSE(client.Seal(0, true, &one, 1, sealed.data()));
}

Bytes Same(const Bytes& bytes)
{
    return bytes;
}

// Changes one bit and keeps the length. In a Hello the last byte belongs to the public key. The
// input must not be empty, because back() needs an element.
Bytes FlipLast(const Bytes& bytes)
{
    Bytes changed = bytes;
    changed.back() ^= 0x01;
    return changed;
}

// Drops the last byte; the input must hold at least one.
Bytes Shorter(const Bytes& bytes)
{
    return Bytes(bytes.begin(), bytes.end() - 1);
}

Bytes Longer(const Bytes& bytes)
{
    Bytes changed = bytes;
    changed.push_back(0);
    return changed;
}

Bytes NextVersion(const Bytes& hello)
{
    Bytes changed = hello;
    // The version is the second byte. The length and the rest stay genuine, so only the version
    // can be the cause of the refusal.
    changed[1] = SecureChannel::kVersion + 1;
    return changed;
}

// The all-zero point has low order: its shared secret would be zero whatever our key.
Bytes ZeroPoint(const Bytes& hello)
{
    // Keeps the first two bytes, with the genuine version in the second, and fills the rest with
    // zeros up to the full Hello size. Only the key itself is then wrong.
    Bytes changed(hello.begin(), hello.begin() + 2);
    changed.resize(SecureChannel::kHelloSize, 0);
    return changed;
}

Bytes NoMessage(const Bytes&)
{
    return Bytes();
}

Bytes AcceptedMarker(const Bytes&)
{
    return Bytes{1};
}

// Neither a Hello nor a proof, so the client takes its sender for a peer that runs no exchange.
Bytes ApplicationMessage(const Bytes&)
{
    return Bytes{151, 1, 2, 3};
}

Bytes ProofFirst(const Bytes&)
{
    // Has the length and the first byte of a proof. What is wrong is its place, before any Hello,
    // which gives BadExchange and not KeyMismatch.
    return Bytes(SecureChannel::kProofSize, SecureChannel::kProofId);
}

// A well-formed Hello from an unrelated connection. It is returned by value, because `other` and
// its channels are gone when the function ends.
Bytes HelloAgain(const Bytes&)
{
    Pair other;
    return other.server.GetHello();
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SecureChannelBadExchangeTest,
    ::testing::Values(
        BadExchangeCase{"empty_first_message", NoMessage, Same, Failure::PeerHasNoKey},
        BadExchangeCase{"plain_acceptance_first", AcceptedMarker, Same, Failure::PeerHasNoKey},
        BadExchangeCase{"application_message_first", ApplicationMessage, Same, Failure::PeerHasNoKey},
        BadExchangeCase{"proof_before_hello", ProofFirst, Same, Failure::BadExchange},
        BadExchangeCase{"hello_cut_short", Shorter, Same, Failure::BadExchange},
        BadExchangeCase{"hello_too_long", Longer, Same, Failure::BadExchange},
        BadExchangeCase{"hello_of_another_version", NextVersion, Same, Failure::BadExchange},
        BadExchangeCase{"low_order_public_key", ZeroPoint, Same, Failure::BadExchange},
        // Someone in the middle who changes a public key changes what each side proves.
        BadExchangeCase{"public_key_altered", FlipLast, Same, Failure::KeyMismatch},
        BadExchangeCase{"proof_altered", Same, FlipLast, Failure::KeyMismatch},
        BadExchangeCase{"proof_cut_short", Same, Shorter, Failure::BadExchange},
        BadExchangeCase{"proof_too_long", Same, Longer, Failure::BadExchange},
        BadExchangeCase{"a_second_hello_for_proof", Same, HelloAgain, Failure::BadExchange},
        BadExchangeCase{"nothing_for_proof", Same, NoMessage, Failure::BadExchange}),
    [](const ::testing::TestParamInfo<BadExchangeCase>& info) { return std::string(info.param.name); });

TEST(SecureChannelTest, OwnMessagesReflectedBackAreRefused)
{
    // The client's own Hello and Proof sent back to it: its peer would have to prove the
    // server's side of the key, which its own proof does not.
    SecureChannel client(Role::Client, NewKey());
    Bytes proof;
    // The reflected Hello is well formed, so this step must succeed. The refusal can only come
    // with the proof.
    ASSERT_EQ(SecureChannel::Step::Continue,
              client.HandleExchangeMessage(client.GetHello().data(), client.GetHello().size(), proof));
    Bytes none;
    EXPECT_EQ(SecureChannel::Step::Failed, client.HandleExchangeMessage(proof.data(), proof.size(), none));
    EXPECT_EQ(Failure::KeyMismatch, client.GetFailure());
}

TEST(SecureChannelTest, EveryConnectionHasKeysOfItsOwn)
{
    const AccessKey key = NewKey();
    Pair first(key);
    Pair second(key);
    // The Hellos differ although the access key is the same, so each connection brings something
    // fresh into the exchange.
    EXPECT_NE(first.client.GetHello(), second.client.GetHello());
    // A message of one connection does not open on another with the same access key.
    EXPECT_EQ(Opened::Failed, Open(second.server, 0, Seal(first.client, 0, true, Text("hello"))));
}

TEST(SecureChannelTest, ExchangeMessagesAreRecognisedWithoutAKey)
{
    SecureChannel channel(Role::Server, NewKey());
    const Bytes& hello = channel.GetHello();
    ASSERT_EQ(SecureChannel::kHelloSize, hello.size());
    EXPECT_TRUE(SecureChannel::IsExchangeMessage(hello.data(), hello.size()));
    // The length counts, not just the leading bytes: a Hello that lacks its last byte is not
    // recognised. An end without a key relies on this check to tell an exchange from ordinary
    // messages.
    EXPECT_FALSE(SecureChannel::IsExchangeMessage(hello.data(), hello.size() - 1));
    const unsigned char marker = 1;
    EXPECT_FALSE(SecureChannel::IsExchangeMessage(&marker, 1));
    // A null pointer is allowed when the length is zero.
    EXPECT_FALSE(SecureChannel::IsExchangeMessage(nullptr, 0));
}

TEST(SecureChannelTest, NothingIsSealedOrOpenedBeforeTheExchangeCompletes)
{
    SecureChannel channel(Role::Client, NewKey());
    const unsigned char byte = 151;
    Bytes sealed(SecureChannel::SealedSize(1));
    EXPECT_FALSE(channel.Seal(0, true, &byte, 1, sealed.data()));
    // The buffer has the size of a sealed one-byte message, so its length is not what makes Open
    // refuse. Unlike a duplicate, this attempt marks the channel as failed with BadMessage.
    EXPECT_EQ(Opened::Failed, Open(channel, 0, sealed));
    EXPECT_EQ(Failure::BadMessage, channel.GetFailure());
}

// ---- Messages -------------------------------------------------------------------------

TEST(SecureChannelTest, MessagesRoundTripInEveryChannelAndClass)
{
    Pair pair;
    // The lowest channel, one in between and the highest valid one. kChannels itself is already
    // out of range.
    for (unsigned int channel : {0u, 7u, SecureChannel::kChannels - 1})
    {
        for (bool reliable : {true, false})
        {
            // Includes an empty message, which still costs the full overhead, and one of 70000
            // bytes, whose length does not fit in 16 bits.
            for (size_t size : {size_t(0), size_t(1), size_t(64), size_t(1500), size_t(70000)})
            {
                Bytes message(size);
                for (size_t i = 0; i < size; ++i)
                {
                    // Repeats only every 256 bytes and shifts with the channel. On channel 7, byte
                    // 2 is 21 and byte 40 is 287, stored as 31.
                    message[i] = static_cast<unsigned char>(i * 7 + channel);
                }
                for (SecureChannel* from : {&pair.client, &pair.server})
                {
                    SecureChannel* to = from == &pair.client ? &pair.server : &pair.client;
                    const Bytes sealed = Seal(*from, channel, reliable, message);
                    ASSERT_EQ(size + SecureChannel::kOverhead, sealed.size());
                    // Shorter messages are left out because a few equal bytes can turn up in the
                    // sealed data by chance.
                    if (size >= 16)
                    {
                        // std::search returns the end when it finds nothing, so equality means
                        // that the first 16 bytes of the message do not occur in what is sent.
                        EXPECT_EQ(sealed.end(), std::search(sealed.begin(), sealed.end(), message.begin(),
                                                            message.begin() + 16))
                            << "the message travels in clear";
                    }
                    Bytes opened;
                    ASSERT_EQ(Opened::Message, Open(*to, channel, sealed, &opened));
                    EXPECT_EQ(message, opened);
                }
            }
        }
    }
}

TEST(SecureChannelTest, MessagesOpenInAnyOrderButOnlyOnce)
{
    Pair pair;
    std::vector<Bytes> sealed;
    // All 50 counters lie well inside the replay window, so arrival order alone cannot make any of
    // them too old.
    for (int i = 0; i < 50; ++i)
    {
        sealed.push_back(Seal(pair.client, 3, false, Text("message " + std::to_string(i))));
    }
    // Reversed, then every other one again.
    for (int i = 49; i >= 0; --i)
    {
        Bytes opened;
        ASSERT_EQ(Opened::Message, Open(pair.server, 3, sealed[i], &opened)) << i;
        EXPECT_EQ(Text("message " + std::to_string(i)), opened);
    }
    // Replays 25 of the messages already opened. Duplicate is a mild result, as the checks after
    // the loop show, while Failed ends the channel.
    for (int i = 0; i < 50; i += 2)
    {
        EXPECT_EQ(Opened::Duplicate, Open(pair.server, 3, sealed[i])) << i;
    }
    // Duplicates leave the connection open.
    EXPECT_FALSE(pair.server.HasFailed());
    EXPECT_EQ(Opened::Message, Open(pair.server, 3, Seal(pair.client, 3, false, Text("after"))));
}

TEST(SecureChannelTest, TheReplayWindowRefusesWhatFellBelowIt)
{
    const uint64_t window = SecureChannel::kReplayWindow;
    for (bool reliable : {true, false})
    {
        Pair pair;
        std::vector<Bytes> sealed;
        // Seals window + 2 messages. The Pair is new and uses one channel and class, so the index
        // in `sealed` equals the message's counter.
        for (uint64_t i = 0; i <= window + 1; ++i)
        {
            sealed.push_back(Seal(pair.client, 1, reliable, Bytes{static_cast<unsigned char>(i)}));
        }
        // Counter `window` arrives first: 1 is the oldest still inside the window, 0 is
        // just below it.
        EXPECT_EQ(Opened::Message, Open(pair.server, 1, sealed[window]));
        // With `window` as the highest counter seen, the window covers 1 to `window`. Counter 0
        // never arrived but is still answered with Duplicate, as it is too old to be told from a
        // replay.
        EXPECT_EQ(Opened::Message, Open(pair.server, 1, sealed[1]));
        EXPECT_EQ(Opened::Duplicate, Open(pair.server, 1, sealed[0]));
        EXPECT_EQ(Opened::Duplicate, Open(pair.server, 1, sealed[1]));
        EXPECT_EQ(Opened::Duplicate, Open(pair.server, 1, sealed[window]));
        // The window moves on by one: 1 falls out of it, 2 has not been seen yet.
        EXPECT_EQ(Opened::Message, Open(pair.server, 1, sealed[window + 1]));
        EXPECT_EQ(Opened::Duplicate, Open(pair.server, 1, sealed[1]));
        // With the highest counter now window + 1, the window covers 2 to window + 1, so 2 is the
        // oldest that can still open.
        EXPECT_EQ(Opened::Message, Open(pair.server, 1, sealed[2]));
        EXPECT_FALSE(pair.server.HasFailed());
    }
}

TEST(SecureChannelTest, AJumpBeyondTheWindowForgetsWhatWasSeen)
{
    const uint64_t window = SecureChannel::kReplayWindow;
    Pair pair;
    std::vector<Bytes> sealed;
    for (uint64_t i = 0; i < 3 * window; ++i)
    {
        sealed.push_back(Seal(pair.client, 2, false, Bytes{static_cast<unsigned char>(i)}));
    }
    EXPECT_EQ(Opened::Message, Open(pair.server, 2, sealed[5]));
    // Jumps two whole windows ahead. The window now covers window + 6 to 2 * window + 5, and
    // nothing remembered from counter 5 may count against those.
    EXPECT_EQ(Opened::Message, Open(pair.server, 2, sealed[5 + 2 * window]));
    // Counter 5 + window shares 5's place in the window and was never seen.
    EXPECT_EQ(Opened::Message, Open(pair.server, 2, sealed[5 + window + 1]));
    // Exactly one below the oldest counter still covered, so it is refused for its age although it
    // never arrived.
    EXPECT_EQ(Opened::Duplicate, Open(pair.server, 2, sealed[5 + window]));
    EXPECT_EQ(Opened::Duplicate, Open(pair.server, 2, sealed[5 + 2 * window]));
}

TEST(SecureChannelTest, ChannelsClassesAndDirectionsCountOnTheirOwn)
{
    Pair pair;
    // The first message of each channel, class and direction carries counter 0; none of
    // them is taken for a replay of another.
    std::vector<std::pair<unsigned int, bool>> slots = {{0, true}, {0, false}, {1, true}, {1, false}};
    for (const auto& slot : slots)
    {
        const Bytes fromClient = Seal(pair.client, slot.first, slot.second, Text("c"));
        const Bytes fromServer = Seal(pair.server, slot.first, slot.second, Text("s"));
        // The counter fills the first seven bytes and the low seven bits of the eighth. The top
        // bit of the eighth is masked off because it is not part of the number. ORing the bytes
        // gives 0 only if all of them are 0.
        EXPECT_EQ(0u, fromClient[0] | fromClient[1] | fromClient[2] | fromClient[3] | fromClient[4] | fromClient[5] |
                          fromClient[6] | (fromClient[7] & 0x7F));
        EXPECT_EQ(Opened::Message, Open(pair.server, slot.first, fromClient));
        EXPECT_EQ(Opened::Message, Open(pair.client, slot.first, fromServer));
    }
    // A message sent back to the side that sealed it does not open: each direction has a
    // key of its own.
    EXPECT_EQ(Opened::Failed, Open(pair.client, 5, Seal(pair.client, 5, true, Text("mine"))));
}

TEST(SecureChannelTest, AMessageMovedToAnotherChannelFailsToOpen)
{
    Pair pair;
    // Sealed for channel 3 and handed in on channel 4. The channel number takes part in the check,
    // so unchanged bytes are refused.
    EXPECT_EQ(Opened::Failed, Open(pair.server, 4, Seal(pair.client, 3, true, Text("on channel 3"))));
    EXPECT_EQ(Failure::BadMessage, pair.server.GetFailure());
}

TEST(SecureChannelTest, ChannelsOutOfRangeAreRefused)
{
    Pair pair;
    const unsigned char byte = 151;
    Bytes sealed(SecureChannel::SealedSize(1));
    EXPECT_FALSE(pair.client.Seal(SecureChannel::kChannels, true, &byte, 1, sealed.data()));
    // Succeeds after the refused call above, which shows that a bad channel number leaves the
    // sender usable, unlike a failed message on the receiving side.
    ASSERT_TRUE(pair.client.Seal(0, true, &byte, 1, sealed.data()));
    EXPECT_EQ(Opened::Failed, Open(pair.server, SecureChannel::kChannels, sealed));
}

TEST(SecureChannelTest, OneFlippedBitAnywhereFailsTheMessageAndTheChannel)
{
    const Bytes message = Text("a message of forty bytes, give or take.");
    const size_t sealedSize = SecureChannel::SealedSize(message.size());
    // Covers the whole sealed message and not just its text, so the counter and the added bytes
    // are tested too.
    for (size_t position = 0; position < sealedSize; ++position)
    {
        // The lowest and the highest bit of each byte. The highest bit of byte 7 is the one
        // outside the counter, and changing it has to fail as well.
        for (unsigned char bit : {0x01, 0x80})
        {
            Pair pair;
            Bytes sealed = Seal(pair.client, 0, true, message);
            sealed[position] ^= bit;
            // Printed as int, because an unsigned char would come out as a character.
            EXPECT_EQ(Opened::Failed, Open(pair.server, 0, sealed)) << "byte " << position << " bit " << int(bit);
            EXPECT_TRUE(pair.server.HasFailed());
            EXPECT_EQ(Failure::BadMessage, pair.server.GetFailure());
            // Nothing opens on a failed channel, not even the genuine message.
            EXPECT_EQ(Opened::Failed, Open(pair.server, 0, Seal(pair.client, 0, true, message)));
        }
    }
}

TEST(SecureChannelTest, MessagesCutShortOrLengthenedFail)
{
    const Bytes message = Text("twelve bytes");
    // Runs from an empty message to one byte more than the genuine size, and skips the genuine
    // size itself.
    for (size_t length = 0; length < SecureChannel::SealedSize(message.size()) + 2; ++length)
    {
        if (length == SecureChannel::SealedSize(message.size()))
        {
            continue;
        }
        Pair pair;
        Bytes sealed = Seal(pair.client, 0, false, message);
        // Cuts the end off, or adds one zero byte when `length` is larger.
        sealed.resize(length, 0);
        EXPECT_EQ(Opened::Failed, Open(pair.server, 0, sealed)) << length << " bytes";
    }
}

TEST(SecureChannelTest, SendersOnManyThreadsNeverRepeatACounter)
{
    Pair pair;
    // Fewer messages than the replay window holds: however the threads interleave between
    // sealing and queueing, none can fall below it.
    const int kThreads = 4;
    const int kPerThread = 200;
    static_assert(kThreads * kPerThread < SecureChannel::kReplayWindow, "within the window");
    std::mutex mutex;
    std::deque<Bytes> inFlight;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
    {
        // `t` is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
            {
                // Sealed outside the lock, so that the calls on the shared client channel really
                // overlap. The mutex guards the queue alone.
                const Bytes sealed = Seal(pair.client, 6, true, Text(std::to_string(t) + "/" + std::to_string(i)));
                std::lock_guard<std::mutex> lock(mutex);
                inFlight.push_back(sealed);
            }
        });
    }
    // Opened while the senders seal, as the receiving thread does.
    std::set<Bytes> received;
    size_t failures = 0;
    // Ends when all 800 messages are accounted for, opened or not. A counter used twice would be
    // answered with Duplicate and show up in `failures`.
    while (received.size() + failures < static_cast<size_t>(kThreads * kPerThread))
    {
        Bytes sealed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (inFlight.empty())
            {
                continue;
            }
            // Taken out under the lock and opened after it is released, so the senders are not
            // held up by the opening.
            sealed = inFlight.front();
            inFlight.pop_front();
        }
        Bytes opened;
        if (Open(pair.server, 6, sealed, &opened) == Opened::Message)
        {
            received.insert(opened);
        }
        else
        {
            ++failures;
        }
    }
    for (std::thread& sender : senders)
    {
        // Needed even though every message has arrived: destroying a thread that is still joinable
        // ends the program.
        sender.join();
    }
    EXPECT_EQ(0u, failures);
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), received.size());
}

} // namespace
} // namespace Korvix
