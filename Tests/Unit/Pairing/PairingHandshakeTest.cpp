// ctest: labels=unit
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Client/Core/Pairing/PairingHandshakeLogic.h"
#include "Private/Sessions/UserImpl.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

typedef std::vector<unsigned char> Bytes;

// Appends the most significant byte first, so 0x01020304 becomes 1, 2, 3, 4.
void PutU32(Bytes& out, unsigned int value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        out.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
    }
}

// Writes a two-byte length, high byte first, then the bytes without a terminator: "Ada" becomes 0,
// 3, 'A', 'd', 'a'. The length field limits texts to 65535 bytes.
void PutString(Bytes& out, const std::string& text)
{
    out.push_back(static_cast<unsigned char>(text.size() >> 8));
    out.push_back(static_cast<unsigned char>(text.size() & 0xFF));
    out.insert(out.end(), text.begin(), text.end());
}

// A receiver's body: schema version, user ID, name, mute value.
Bytes ReceiverBody(unsigned int version, int id, const std::string& name, int mute)
{
    // The version takes bytes 0 to 3, the ID 4 to 7, the name length 8 and 9, then come the name
    // and four bytes of mute value. With "Ada" that makes 17 bytes; the cut rows further down rely
    // on these offsets.
    Bytes body;
    PutU32(body, version);
    PutU32(body, static_cast<unsigned int>(id));
    PutString(body, name);
    PutU32(body, static_cast<unsigned int>(mute));
    return body;
}

// Takes the first body by value, so a body shared between rows, such as the valid one, is not
// changed by appending to it.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes U32(unsigned int value)
{
    Bytes body;
    PutU32(body, value);
    return body;
}

// What a logic writes after the preamble byte.
Bytes Outgoing(const PairingHandshakeLogic& logic)
{
    ref_ptr<NetworkOutMessage> message(new NetworkOutMessageImpl());
    logic.CreateOutgoingMessage(message);
    return Bytes(message->GetData(), message->GetData() + message->GetSize());
}

// Returns only the verdict. What an accepted body did to the user has to be read from the user the
// test handed to the logic.
bool Validate(const PairingHandshakeLogic& logic, const Bytes& body)
{
    NetworkInMessageImpl reader(body.data(), static_cast<unsigned int>(body.size()));
    return logic.ValidateIncomingMessage(reader);
}

// A copy of the user's fields at one moment, so that a later change to the live user cannot alter
// what is compared. The operators below let the test macros compare and print it.
struct UserState
{
    int id;
    std::string name;
    bool muted;

    bool operator==(const UserState& other) const
    {
        return id == other.id && name == other.name && muted == other.muted;
    }
};

std::ostream& operator<<(std::ostream& out, const UserState& user)
{
    return out << user.id << " \"" << user.name << "\"" << (user.muted ? " muted" : "");
}

UserState StateOf(const ref_ptr<User>& user)
{
    return UserState{user->GetID(), user->GetName()->GetString(), user->GetMuteState()};
}

TEST(PairingHandshakeTest, EachSideWritesItsBody)
{
    // The ID has four different bytes, so a swapped byte order would show.
    const ref_ptr<User> primary(new UserImpl("Ada", 0x01020304, true));
    EXPECT_EQ(Outgoing(PairingHandshakeLogic(primary, true)), ReceiverBody(18, 0x01020304, "Ada", 1));
    primary->SetMuteState(false);
    EXPECT_EQ(Outgoing(PairingHandshakeLogic(primary, true)), ReceiverBody(18, 0x01020304, "Ada", 0));
    // With keys, the receiver adds its remote key, the connector its local key.
    EXPECT_EQ(Outgoing(PairingHandshakeLogic(primary, true, 0x11, 0x22)),
              Concat(ReceiverBody(18, 0x01020304, "Ada", 0), U32(0x22)));
    // A connector sends no user data, only the version and, when keys are set, its local key.
    EXPECT_EQ(Outgoing(PairingHandshakeLogic(primary, false)), U32(18));
    EXPECT_EQ(Outgoing(PairingHandshakeLogic(primary, false, 0x11, 0x22)), Concat(U32(18), U32(0x11)));
}

// The connector judges the receiver's body and, when it accepts, takes over its user.
TEST(PairingHandshakeTest, ConnectorJudgesTheReceiversBody)
{
    Korvix::Test::ScopedTestLogger log;
    // What a default-constructed user looks like. Rejected rows must leave the user in exactly
    // this state.
    const UserState before{User::kInvalidUserID, "Invalid User", false};
    // Seventeen bytes long. Cuts at 4 and 13 end exactly between fields; those at 3, 9, 12 and 16
    // end inside one.
    const Bytes good = ReceiverBody(18, 42, "Ada", 1);

    // A remote key of 0 means that no key is demanded, and bytes after the user are then ignored.
    // An ID of 0 is valid while -1 is not. Any positive mute value means muted, and zero or a
    // negative one means not muted. A body too short for the version is reported as a wrong
    // version, not as a cut user.
    struct Case
    {
        const char* what;
        Bytes body;
        int remoteKey;
        bool accepted;
        UserState after; // when accepted
        const char* warning;
    } const cases[] = {
        {"valid", good, 0, true, {42, "Ada", true}, nullptr},
        {"schema 17", ReceiverBody(17, 42, "Ada", 1), 0, false, {}, "Handshake Failed: Invalid schema version"},
        {"schema 19", ReceiverBody(19, 42, "Ada", 1), 0, false, {}, "Handshake Failed: Invalid schema version"},
        {"ID -1", ReceiverBody(18, -1, "Ada", 1), 0, false, {}, "Handshake Failed: Invalid User ID"},
        {"empty name", ReceiverBody(18, 42, "", 1), 0, false, {}, "Handshake Failed: Invalid User Name"},
        {"ID 0, one letter", ReceiverBody(18, 0, "A", 0), 0, true, {0, "A", false}, nullptr},
        {"mute 5", ReceiverBody(18, 42, "Ada", 5), 0, true, {42, "Ada", true}, nullptr},
        {"mute 0", ReceiverBody(18, 42, "Ada", 0), 0, true, {42, "Ada", false}, nullptr},
        {"mute -3", ReceiverBody(18, 42, "Ada", -3), 0, true, {42, "Ada", false}, nullptr},
        {"mute INT_MIN", ReceiverBody(18, 42, "Ada", INT_MIN), 0, true, {42, "Ada", false}, nullptr},
        {"trailing bytes", Concat(good, {9, 9, 9}), 0, true, {42, "Ada", true}, nullptr},
        {"empty", {}, 0, false, {}, "Handshake Failed: Invalid schema version"},
        {"cut in the version", Bytes(good.begin(), good.begin() + 3), 0, false, {}, "Invalid schema version"},
        {"cut before the ID", Bytes(good.begin(), good.begin() + 4), 0, false, {}, "ends before its user"},
        {"cut in the name length", Bytes(good.begin(), good.begin() + 9), 0, false, {}, "ends before its user"},
        {"cut in the name", Bytes(good.begin(), good.begin() + 12), 0, false, {}, "ends before its user"},
        {"cut before the mute value", Bytes(good.begin(), good.begin() + 13), 0, false, {}, "ends before its user"},
        {"cut in the mute value", Bytes(good.begin(), good.end() - 1), 0, false, {}, "ends before its user"},
        {"right key", Concat(good, U32(0x5eed)), 0x5eed, true, {42, "Ada", true}, nullptr},
        {"wrong key", Concat(good, U32(0x5eee)), 0x5eed, false, {}, "Handshake Failed: Invalid pairing key"},
        {"missing key", good, 0x5eed, false, {}, "Handshake Failed: Invalid pairing key"},
        {"cut key", Concat(good, {0, 0, 0x5e}), 0x5eed, false, {}, "Handshake Failed: Invalid pairing key"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The log is emptied for each row, as the count below must see only this row's warnings.
        log.Writer().Clear();
        // A new user for each row; otherwise the name and ID taken over from an accepted row would
        // still be there when a later row is rejected.
        const ref_ptr<User> user(new UserImpl());
        // The connector's own key is 0x77 in every row, yet bodies without any key pass when the
        // remote key is 0: only the remote key is compared with the incoming body.
        const PairingHandshakeLogic logic(user, false, 0x77, c.remoteKey);
        EXPECT_EQ(Validate(logic, c.body), c.accepted);
        EXPECT_EQ(StateOf(user), c.accepted ? c.after : before) << "the user changes only with an accepted body";
        if (c.warning != nullptr)
        {
            // Exactly one warning per rejected body, so a body that fails one check must not go on
            // to log the same failure again.
            EXPECT_EQ(log.Writer().Count(c.warning, static_cast<int>(LogSeverity::Warning)), 1u);
        }
        if (c.remoteKey != 0)
        {
            // The key is looked for in hexadecimal and in decimal (24301), since a log line could
            // print it either way.
            EXPECT_FALSE(log.Writer().Contains("5eed")) << "no key in the log";
            EXPECT_FALSE(log.Writer().Contains(std::to_string(0x5eed)));
        }
    }
}

TEST(PairingHandshakeTest, AConnectorThatKeepsItsUserStillJudges)
{
    const ref_ptr<User> user(new UserImpl("Joined", 7, false));
    // The last argument tells the logic to leave its user alone. Both keys are 0, so the bodies
    // need no key.
    const PairingHandshakeLogic logic(user, false, 0, 0, false);
    EXPECT_TRUE(Validate(logic, ReceiverBody(18, 42, "Ada", 1)));
    // Not taking over the user does not loosen the checks: the ID is still judged and -1 still
    // refused.
    EXPECT_FALSE(Validate(logic, ReceiverBody(18, -1, "Ada", 1)));
    EXPECT_EQ(StateOf(user), (UserState{7, "Joined", false}));
}

// The receiver reads only the schema version, and the key when it has one.
TEST(PairingHandshakeTest, ReceiverJudgesTheConnectorsBody)
{
    Korvix::Test::ScopedTestLogger log;
    // With a local key of 0, whatever follows the version is ignored, even four bytes that look
    // like a key. With a key set, the four bytes after the version must match it, and only what
    // comes after them is ignored.
    struct Case
    {
        const char* what;
        Bytes body;
        int localKey;
        bool accepted;
    } const cases[] = {
        {"valid", U32(18), 0, true},
        {"schema 17", U32(17), 0, false},
        {"trailing bytes", Concat(U32(18), {1, 2, 3, 4, 5}), 0, true},
        {"a key nobody asked for", Concat(U32(18), U32(99)), 0, true},
        {"cut version", {0, 0, 18}, 0, false},
        {"empty", {}, 0, false},
        {"right key", Concat(U32(18), U32(0x5eed)), 0x5eed, true},
        {"right key, trailing bytes", Concat(Concat(U32(18), U32(0x5eed)), {1}), 0x5eed, true},
        {"wrong key", Concat(U32(18), U32(0x5eec)), 0x5eed, false},
        {"missing key", U32(18), 0x5eed, false},
        {"cut key", Concat(U32(18), {0, 0}), 0x5eed, false},
    };
    const ref_ptr<User> primary(new UserImpl("Ada", 42, false));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The remote key is what a receiver sends, not what it expects. It is set in every row to
        // a value no body contains, so accepted rows show that it plays no part in the verdict.
        const PairingHandshakeLogic logic(primary, true, c.localKey, 0x1234);
        EXPECT_EQ(Validate(logic, c.body), c.accepted);
    }
    // One user serves all the rows, so this single check covers them all: judging a connector
    // never changes the receiver's user.
    EXPECT_EQ(StateOf(primary), (UserState{42, "Ada", false}));
    // The log is not cleared between rows here, so these two searches cover the output of the
    // whole table.
    EXPECT_FALSE(log.Writer().Contains("5eed"));
    EXPECT_FALSE(log.Writer().Contains(std::to_string(0x5eed)));
}

} // namespace
