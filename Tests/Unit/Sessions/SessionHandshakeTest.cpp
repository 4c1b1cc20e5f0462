// ctest: labels=unit
// The session and session-list handshake bodies: the exact bytes each side sends, and
// the schema-version check with its framed warning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Private/Sessions/SessionListHandshakeLogic.h"
#include "Public/MessageTypes.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

typedef std::vector<unsigned char> Bytes;

// Lets the same checks run against both handshake logics; make builds the one for the server or
// the client side.
struct LogicKind
{
    const char* name;
    std::function<ref_ptr<HandshakeLogic>(bool isServer)> make;
};

const std::vector<LogicKind> kLogics = {
    {"session", [](bool isServer) { return ref_ptr<HandshakeLogic>(new SessionHandshakeLogic(isServer)); }},
    {"session list", [](bool isServer) { return ref_ptr<HandshakeLogic>(new SessionListHandshakeLogic(isServer)); }},
};

// The whole handshake message as the handshake sends it: its preamble, then the body.
Bytes OutgoingMessage(const HandshakeLogic& logic)
{
    ref_ptr<NetworkOutMessage> message(new NetworkOutMessageImpl());
    message->Write(static_cast<unsigned char>(MessageID::HandshakePreamble));
    // The logic appends its body to a message already begun, so the preamble has to be written
    // first.
    logic.CreateOutgoingMessage(message);
    return Bytes(message->GetData(), message->GetData() + message->GetSize());
}

// Validates a body as the handshake does: the reader has already taken the preamble.
bool Validate(const HandshakeLogic& logic, Bytes body)
{
    // body is a by-value copy, so putting the preamble in front leaves the caller's bytes alone.
    body.insert(body.begin(), static_cast<unsigned char>(MessageID::HandshakePreamble));
    NetworkInMessageImpl message(body.data(), static_cast<unsigned int>(body.size()));
    // Moves the reader past the preamble, leaving it at the first byte of the version, where
    // validation starts.
    message.ReadByte();
    return logic.ValidateIncomingMessage(message);
}

TEST(SessionHandshakeTest, BothSidesOfBothLogicsSendTheVersionAndAcceptEachOther)
{
    // The preamble byte 0x90, then the schema version as four big-endian bytes: 0x12 is 18. Client
    // and server send the same message.
    const Bytes expected = {0x90, 0x00, 0x00, 0x00, 0x12};
    for (const LogicKind& kind : kLogics)
    {
        const ref_ptr<HandshakeLogic> client = kind.make(false);
        const ref_ptr<HandshakeLogic> server = kind.make(true);
        const Bytes fromClient = OutgoingMessage(*client);
        const Bytes fromServer = OutgoingMessage(*server);
        EXPECT_EQ(expected, fromClient) << kind.name;
        EXPECT_EQ(expected, fromServer) << kind.name;
        // Drops the preamble because Validate adds its own. Left in, it would be read as the first
        // byte of the version and the check would fail.
        EXPECT_TRUE(Validate(*server, Bytes(fromClient.begin() + 1, fromClient.end()))) << kind.name;
        EXPECT_TRUE(Validate(*client, Bytes(fromServer.begin() + 1, fromServer.end()))) << kind.name;
    }
}

TEST(SessionHandshakeTest, OnlySchemaVersion18IsAccepted)
{
    struct Case
    {
        // Starts at the version, without the preamble.
        Bytes body;
        bool accepted;
        const char* shown; // the warning's version line, or empty for none
    };
    // The version is shown as a signed 32-bit number, so four 0xff bytes read as -1. The bytes
    // 0x12, 0, 0, 0 are 18 * 16777216 = 301989888.
    const std::vector<Case> cases = {
        {{0, 0, 0, 18}, true, ""},
        {{0, 0, 0, 18, 0xff, 0xee}, true, ""}, // anything after the version is ignored
        {{0, 0, 0, 17}, false, "Expected: 18, got 17 \n"},
        {{0, 0, 0, 19}, false, "Expected: 18, got 19 \n"},
        {{0xff, 0xff, 0xff, 0xff}, false, "Expected: 18, got -1 \n"},
        {{0x12, 0, 0, 0}, false, "Expected: 18, got 301989888 \n"}, // little-endian 18 is not 18
    };
    for (const LogicKind& kind : kLogics)
    {
        for (bool isServer : {false, true})
        {
            for (const Case& c : cases)
            {
                // Made anew for each case, so the counts below cover a single validation.
                Korvix::Test::ScopedTestLogger log;
                EXPECT_EQ(c.accepted, Validate(*kind.make(isServer), c.body)) << kind.name << " " << isServer;
                if (c.accepted)
                {
                    // An accepted version must log nothing at all, not merely no warning.
                    EXPECT_TRUE(log.Writer().Lines().empty());
                }
                else
                {
                    EXPECT_EQ(1u, log.Writer().Count(c.shown, static_cast<int>(LogSeverity::Warning)))
                        << kind.name << " " << c.shown;
                }
            }
        }
    }
}

TEST(SessionHandshakeTest, MismatchWarningIsTheFramedBlock)
{
    Korvix::Test::ScopedTestLogger log;
    ASSERT_FALSE(Validate(SessionHandshakeLogic(false), {0, 0, 0, 17}));
    const std::vector<Korvix::Test::LogLine> lines = log.Writer().Lines();
    ASSERT_EQ(1u, lines.size());

    const std::string stars(63, '*');
    const std::string block = "\n\n" + stars + "\nList Server Handshake Failed: Invalid schema version. \n"
                              "Expected: 18, got 17 \nPlease sync to latest Korvix\n" + stars + "\n\n";
    // A warning line is "Gatherwell [file (line)]: " followed by the message.
    const std::string& text = lines[0].text;
    // Has to stop the test on failure: with a shorter text the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(text.size(), block.size());
    // Only the end is compared, since the prefix holds a file and line that change whenever the
    // logging code moves.
    EXPECT_EQ(block, text.substr(text.size() - block.size()));
    EXPECT_EQ(0u, text.find("Gatherwell ["));
}

// A body that cannot hold the four version bytes gets a warning of its own instead of the mismatch
// block. The cases are an empty body and one that is a single byte short.
TEST(SessionHandshakeTest, BodyTooShortForAVersionIsRefused)
{
    for (const Bytes& body : {Bytes{}, Bytes{0, 0, 18}})
    {
        Korvix::Test::ScopedTestLogger log;
        EXPECT_FALSE(Validate(SessionListHandshakeLogic(true), body)) << body.size();
        // Exactly one warning is expected, so a short body is reported once.
        EXPECT_EQ(1u, log.Writer().Count("ends before its schema version", static_cast<int>(LogSeverity::Warning)));
    }
}

} // namespace
} // namespace Korvix
