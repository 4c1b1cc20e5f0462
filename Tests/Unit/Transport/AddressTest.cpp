// ctest: labels=unit
#include <gtest/gtest.h>

#include <ostream>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Public/IPAddressV4.h"
#include "Private/Transport/Message.h"
#include "Private/Transport/Peer.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

// One address text, the four bytes it must give, and whether parsing it must log an error. A wrong
// number of parts gives zeros without an error, so the bytes alone don't tell the two kinds of bad
// text apart.
struct ParseCase
{
    const char* text;
    unsigned char bytes[4];
    bool logsError;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << '"' << c.text << '"';
}

class AddressParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(AddressParseTest, ParsesDottedTextIntoBytes)
{
    const ParseCase& c = GetParam();
    // Must exist before the address is built, because the constructor does the parsing and logs
    // any failure.
    Korvix::Test::ScopedTestLogger log;

    const IPAddressV4 address{std::string(c.text)};

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(c.bytes[i], address[i]) << "byte " << i << " of '" << c.text << "'";
    }
    // Counts messages of Error severity that quote the input, so the log has to show which text
    // was refused.
    const size_t errors = log.Writer().Count("Failed to load IP Address string: " + std::string(c.text),
                                             static_cast<int>(LogSeverity::Error));
    EXPECT_EQ(c.logsError ? 1u : 0u, errors) << c.text;
}

// Worked values: 300 is 256 + 44, so 44 is kept; -1 has all low bits set and gives 255; in "4x"
// the conversion stops at the x and gives 4. 99999999999 does not fit the conversion, so it counts
// as no number and its byte stays 0, while 1, 2 and 3 before it are kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, AddressParseTest,
    ::testing::Values(ParseCase{"192.168.1.20", {192, 168, 1, 20}, false},
                      ParseCase{"0.0.0.0", {0, 0, 0, 0}, false},
                      // Not four parts once empty parts are dropped: silently 0.0.0.0.
                      ParseCase{"10.0.0", {0, 0, 0, 0}, false}, ParseCase{"1..2.3", {0, 0, 0, 0}, false},
                      ParseCase{"1.2.3.4.5", {0, 0, 0, 0}, false}, ParseCase{"", {0, 0, 0, 0}, false},
                      // A part that is no number stops the parse; earlier bytes stay.
                      ParseCase{"a.2.3.4", {0, 0, 0, 0}, true}, ParseCase{"1.2.x.4", {1, 2, 0, 0}, true},
                      ParseCase{"1.2.3.99999999999", {1, 2, 3, 0}, true},
                      // Only the low 8 bits are kept; blanks, signs and a trailing dot as the
                      // standard conversion and the tokenizer treat them.
                      ParseCase{"300.1.2.3", {44, 1, 2, 3}, false}, ParseCase{" 10.0.0.1", {10, 0, 0, 1}, false},
                      ParseCase{"10.0.0.1.", {10, 0, 0, 1}, false}, ParseCase{"-1.2.3.4x", {255, 2, 3, 4}, false}));

TEST(AddressTest, PrintsBackTheParsedText)
{
    for (const char* text : {"192.168.1.20", "255.255.255.255", "0.0.0.0", "127.0.0.1"})
    {
        EXPECT_EQ(text, IPAddressV4(std::string(text)).ToString());
    }
}

// Changes the copy after it was made, then assigns from it, so both copying and assignment must
// carry the bytes without tying the objects together.
TEST(AddressTest, CopiesAreIndependent)
{
    IPAddressV4 original(std::string("1.2.3.4"));
    IPAddressV4 copy(original);
    copy[3] = 9;
    IPAddressV4 assigned;
    assigned = copy;
    EXPECT_EQ("1.2.3.4", original.ToString());
    EXPECT_EQ("1.2.3.9", assigned.ToString());
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the child processes
// start before the peer test below creates threads. The expected text is that of the assertion, so
// the test needs a build with assertions on.
TEST(AddressDeathTest, IndexOutsideTheFourBytesIsAProgrammingError)
{
    IPAddressV4 address;
    EXPECT_DEATH(address[4] = 1, "index >= 0 && index < 4");
    // The const reference selects the const index operator, so both overloads are checked, one
    // past the end and the other below zero.
    const IPAddressV4& constAddress = address;
    EXPECT_DEATH(static_cast<void>(constAddress[-1]), "index >= 0 && index < 4");
}

TEST(ReceivedMessageTest, NewMessageIsEmptyAndUnaddressed)
{
    const ref_ptr<Message> message(new Message());
    EXPECT_FALSE(message->IsValid());
    EXPECT_EQ(0xFFFFFFFFu, message->GetPeerID());
    EXPECT_EQ(RakNet::UNASSIGNED_SYSTEM_ADDRESS, message->GetSystemAddress());
    EXPECT_EQ(RakNet::UNASSIGNED_RAKNET_GUID, message->GetRakNetGUID());
    // 255 is what a message without data reports as its identifier.
    EXPECT_EQ(255, message->GetMessageID());
}

// A payload that starts with 27 has eight more bytes before its identifier, so the identifier is
// read at index 9: in the last case that is 150, not 27 and not the 1 that follows it.
TEST(ReceivedMessageTest, MessageIDSkipsTheTimeStamp)
{
    struct Case
    {
        std::vector<unsigned char> payload;
        unsigned char id;
    };
    const std::vector<Case> cases = {
        {{16}, 16},
        {{140, 1, 2, 3}, 140},
        {{27, 0, 0, 0, 0, 0, 0, 0, 0, 134}, 134},
        {{27, 1, 2, 3, 4, 5, 6, 7, 8, 150, 9}, 150},
    };
    for (const Case& c : cases)
    {
        const ref_ptr<Message> message(new Message());
        message->SetData(c.payload.data(), static_cast<uint32_t>(c.payload.size()));
        EXPECT_TRUE(message->IsValid());
        EXPECT_TRUE(message->HasMessageID());
        EXPECT_EQ(c.id, message->GetMessageID());
        // The size still counts the skipped bytes, so the last case reports 11.
        EXPECT_EQ(c.payload.size(), message->GetSize());
    }
}

// Nine bytes end just before index 9, where the identifier would be, so reading it would run past
// the data.
TEST(ReceivedMessageTest, ShortTimeStampedPayloadHasNoID)
{
    const unsigned char stamped[9] = {27, 0, 0, 0, 0, 0, 0, 0, 0};
    const ref_ptr<Message> message(new Message());
    message->SetData(stamped, sizeof(stamped));
    EXPECT_FALSE(message->HasMessageID());
}

TEST(LibraryPeerTest, IDsAreConsecutiveAndUniqueAcrossThreads)
{
    const uint32_t first = Peer::CreatePeerID();
    // Holds only while nothing else in the process draws an ID between the two calls.
    EXPECT_EQ(first + 1, Peer::CreatePeerID());

    // Sized before the threads start, so the references they hold stay valid. Each thread fills
    // its own vector, so the only thing they share is the ID counter.
    std::vector<std::vector<uint32_t>> taken(4);
    std::vector<std::thread> threads;
    for (std::vector<uint32_t>& ids : taken)
    {
        threads.emplace_back([&ids]() {
            for (int i = 0; i < 1000; ++i)
            {
                ids.push_back(Peer::CreatePeerID());
            }
        });
    }
    for (std::thread& thread : threads)
    {
        // The vectors may be read only after their threads have ended.
        thread.join();
    }
    std::set<uint32_t> unique;
    for (const std::vector<uint32_t>& ids : taken)
    {
        unique.insert(ids.begin(), ids.end());
    }
    // A set drops duplicates, so 4 times 1000 IDs stay 4000 only if no two threads got the same
    // one.
    EXPECT_EQ(4000u, unique.size());
    EXPECT_GT(*unique.begin(), first + 1);
}

TEST(LibraryPeerTest, WrapperOverNoPacketIsInvalid)
{
    const ref_ptr_proxy<Peer> peer(new Peer(7));
    EXPECT_EQ(7u, peer->GetPeerID());
    // The wrapper accepts a null packet and reports itself invalid; callers are expected to ask
    // IsValid() first.
    PacketWrapper packet(peer, nullptr);
    EXPECT_FALSE(packet.IsValid());
    // A peer that was never started has nothing to hand out.
    packet = (*peer.get())->Receive();
    EXPECT_FALSE(packet.IsValid());
}

} // namespace
} // namespace Korvix
