// ctest: labels=unit,tsan
//
// The sync manager over in-memory links: the bytes of its two messages, the identity
// checks, refusals of peers that break the protocol, the update cycle's acknowledgements
// and relaying, the ownership rule when a peer goes, the listener registration and the
// fully-synced test.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sync/AckOperation.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/SyncListener.h"
#include "Support/InMemoryConnection.h"
#include "Support/SyncTestNetwork.h"
#include "Support/SyncTreeBuilders.h"
#include "Harness/SyncTreeSnapshot.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::InMemoryConnection;
using Korvix::Test::SyncLink;
using Korvix::Test::SyncParticipant;
using Korvix::Test::SyncTestNetwork;

namespace
{

// A whole message as it crosses the link. Byte 0 is the message ID, so the fixed offsets used with
// these vectors count from there: the sub type sits at 1 and the payload starts at 2.
typedef std::vector<unsigned char> Bytes;

const long long kRootGuid = 330789582698LL;
// The GUID that a manager gives an int named "a" created under the root. The byte test pins it,
// and other tests rely on it to make a raw peer's operation hit the element that the local manager
// created for itself.
const long long kAGuid = 3374384533107142LL; // "/Root/a"

using Korvix::Test::Str;

// Builds raw sync messages the way a peer would write them.
class Writer
{
public:
    // The message ID goes in first because it is byte 0 of the messages handed to Receive. A
    // Writer with nothing added is therefore a message of one byte, without even a sub type.
    explicit Writer(unsigned char messageID = MessageID::SyncData) : m_msg(new NetworkOutMessageImpl())
    {
        m_msg->Write(messageID);
    }
    Writer& Byte(unsigned char v)
    {
        m_msg->Write(v);
        return *this;
    }
    Writer& Int(int v)
    {
        m_msg->Write(v);
        return *this;
    }
    Writer& String(const std::string& v)
    {
        m_msg->Write(v);
        return *this;
    }
    // Writes the type byte and then the body, as they follow the stamp in a change list. The two
    // stamp integers are not written here; ChangeList puts them in front.
    Writer& Op(const ref_ptr<Sync::Operation>& op)
    {
        m_msg->Write(static_cast<unsigned char>(op->GetType()));
        op->Serialize(m_msg);
        return *this;
    }
    // Copies the bytes out, so a chain on a temporary such as Writer().Byte(1).Done() returns data
    // that outlives the Writer.
    Bytes Done() const { return Bytes(m_msg->GetData(), m_msg->GetData() + m_msg->GetSize()); }

private:
    ref_ptr<NetworkOutMessage> m_msg;
};

// Layout: message ID, sub type 0, the level, the system ID at offset 3, the name behind a two-byte
// length, then the user ID. The level is a plain byte so that tests can also claim values no
// authority level has, such as 9 or 200.
Bytes Identity(unsigned char level, int systemID, const std::string& name, int userID)
{
    return Writer().Byte(0).Byte(level).Int(systemID).String(name).Int(userID).Done();
}

// One operation with its stamp, seen from the peer that writes it: how many operations it had sent
// before this one, and how many of the receiver's it had taken in. The second number doubles as
// the acknowledgement.
struct Entry
{
    int sent;
    int received;
    ref_ptr<Sync::Operation> op;
};

// Sub type 1, a four-byte count, then each entry as stamp, type and body. The count comes from the
// vector, so a list whose count disagrees with its content has to be built with Writer directly.
Bytes ChangeList(const std::vector<Entry>& entries)
{
    Writer w;
    w.Byte(1).Int(static_cast<int>(entries.size()));
    for (const Entry& e : entries)
    {
        w.Int(e.sent).Int(e.received).Op(e.op);
    }
    return w.Done();
}

// The creation of the root, which must open a peer's operation stream with stamp (0, 0). Both
// sides have a root under this GUID already, so applying it adds nothing, but it still counts as
// one operation in later stamps.
ref_ptr<Sync::Operation> RootCreate(AuthorityLevel level = AuthorityLevel::Server)
{
    return new Sync::CreateOperation(ElementType::ObjectType, Str("Root"), kRootGuid, -1, XValue(std::string("Root")),
                                     level, std::vector<long long>());
}

// An unowned int directly under the root. The GUID is the caller's choice and need not match what
// a manager would derive from the name; only kAGuid is meant to meet a locally created element.
ref_ptr<Sync::Operation> IntCreate(const std::string& name, long long guid, int value,
                                   AuthorityLevel level = AuthorityLevel::Server)
{
    return new Sync::CreateOperation(ElementType::Int32Type, Str(name), guid, -1, XValue(value), level,
                                     std::vector<long long>{kRootGuid});
}

// Reads four bytes, highest first: 0, 0, 1, 2 gives 258. The casts to unsigned keep a top byte of
// 0x80 or more from being shifted into the sign bit of an int. There is no range check, so the
// caller must know that offset + 3 lies inside the message.
int ReadInt(const Bytes& bytes, size_t offset)
{
    return static_cast<int>((static_cast<unsigned>(bytes[offset]) << 24) | (static_cast<unsigned>(bytes[offset + 1]) << 16) |
                            (static_cast<unsigned>(bytes[offset + 2]) << 8) | bytes[offset + 3]);
}

// A change list's entry count, then its first entry's stamp (operations sent, received)
// and operation type.
std::tuple<int, int, int, int> ListHead(const Bytes& list)
{
    // The offsets follow from the layout: message ID at 0, sub type at 1, count at 2, then the
    // first entry's sent count at 6, received count at 10 and operation type at 14.
    return std::make_tuple(ReadInt(list, 2), ReadInt(list, 6), ReadInt(list, 10), static_cast<int>(list.at(14)));
}

const int kCreate = static_cast<int>(Sync::Operation::Create);
// The type byte of an acknowledgement, which has no body behind it: a list holding one lone Ack is
// 15 bytes long.
const int kAck = 0;

// Counts the batches of remote changes that a manager announces. The count goes up before the
// optional throw, so a begin that throws is still counted.
class CountingSyncListener : public SyncListener
{
public:
    void OnSyncChangesBegin() override
    {
        ++begins;
        if (throwOnBegin)
        {
            throw std::runtime_error("begin");
        }
    }
    void OnSyncChangesEnd() override { ++ends; }

    int begins = 0;
    int ends = 0;
    bool throwOnBegin = false;
};

// Puts every kind of callback into one list of texts, so that a test can check the order between
// different kinds and not just how many there were.
class RecordingElementListener : public ObjectElementListener
{
public:
    void OnIntElementChanged(long long, int value) override { events.push_back("int " + std::to_string(value)); }
    void OnElementAdded(const ref_ptr<Element>& e) override { events.push_back("added " + e->GetName()->GetString()); }
    void OnElementDeleted(const ref_ptr<Element>& e) override
    {
        events.push_back("deleted " + e->GetName()->GetString());
    }
    std::vector<std::string> events;
};

// One manager whose single peer is played by the test through raw bytes.
class RawPeerTest : public ::testing::Test
{
protected:
    // The manager under test is a primary client of user 7. It gets `mine`; calling mine->Receive
    // plays a message from the peer, and what the manager sends piles up at `theirs` until
    // TakePending removes it. The pair is up from the start, so adding it makes the identity go
    // out at once.
    RawPeerTest()
        : local(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7)
    {
        auto pair = InMemoryConnection::CreatePair(true);
        mine = pair.first;
        theirs = pair.second;
    }

    // Kept apart from the constructor so that a test can shape the tree first, or look at the time
    // before the peer's identity has arrived.
    void Add() { local.manager->AddConnection(mine); }

    // Adds the connection, accepts a server's identity and lets the manager queue its
    // whole tree; what it sent so far is taken off the link.
    void OpenStream()
    {
        // The order matters: the connection must belong to the manager before the identity can
        // reach it, and the tree goes out in the Update after the identity. Afterwards sent[0] is
        // the manager's own identity and sent[1] the first change list, which is the first piece
        // when the tree is large.
        Add();
        mine->Receive(Identity(AuthorityLevel::Server, 42, "Server", -1));
        local.manager->Update();
        sent = theirs->TakePending();
    }

    int LocalSystemID()
    {
        // The identity is the first message the manager sends on a new link.
        return ReadInt(sent.at(0), 3);
    }

    // Declared before `local`, so it is constructed first and destroyed last, and the manager
    // lives entirely inside the logger's lifetime.
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant local;
    ref_ptr<InMemoryConnection> mine;
    ref_ptr<InMemoryConnection> theirs;
    std::vector<Bytes> sent;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Wire format

TEST_F(RawPeerTest, IdentityAndChangeListsHaveTheirExactBytes)
{
    // Created before any peer exists, so the element reaches the peer as part of the whole tree
    // and not as a change of its own.
    local.Root()->CreateIntElement(Str("a"), 5);

    Add();
    std::vector<Bytes> identity = theirs->TakePending();
    ASSERT_EQ(1u, identity.size());
    const int systemID = ReadInt(identity[0], 3);
    EXPECT_NE(0, systemID);
    // Message ID 140, sub type 0, level 1 for a primary client, four bytes of system ID, "Ann"
    // behind its length 3, then user ID 7. The system ID is drawn per manager, so the loop below
    // copies it from the real message; the other bytes are fixed.
    Bytes expectedIdentity = {140, 0, 1, 0, 0, 0, 0, 0, 3, 'A', 'n', 'n', 0, 0, 0, 7};
    for (int i = 0; i < 4; ++i)
    {
        expectedIdentity[3 + i] = identity[0][3 + i];
    }
    EXPECT_EQ(expectedIdentity, identity[0]);

    mine->Receive(Identity(AuthorityLevel::Server, 42, "Server", -1));
    local.manager->Update();

    // The whole tree: the root's Create stamped (0, 0), then a's stamped (1, 0).
    const Bytes initial = {
        140, 1, 0, 0, 0, 2,                                                              // change list of 2
        0, 0, 0, 0, 0, 0, 0, 0, 2,                                                       // (0, 0) Create
        7, 0, 4, 'R', 'o', 'o', 't', 0x00, 0x00, 0x00, 0x4d, 0x04, 0x98, 0x77, 0x6a,     // object "Root", GUID
        0xff, 0xff, 0xff, 0xff, 7, 0, 4, 'R', 'o', 'o', 't', 0, 0, 0, 0,                 // no owner, "Root", no parents
        0, 0, 0, 1, 0, 0, 0, 0, 2,                                                       // (1, 0) Create
        2, 0, 1, 'a', 0x00, 0x0b, 0xfc, 0xfc, 0x1f, 0x6e, 0x71, 0xc6,                   // int "a", GUID
        0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x4d, 0x04, 0x98, 0x77, 0x6a, // 5, root
    };
    std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    EXPECT_EQ(initial, lists[0]);

    // The worked example: a local Modify of a to 6 is the third operation queued to the
    // peer, which has sent nothing yet.
    IntElement::Cast(local.Root()->GetElementAt(0))->SetValue(6);
    local.manager->Update();
    const Bytes modify = {
        140, 1, 0, 0, 0, 1,                                     // change list of 1
        0, 0, 0, 2, 0, 0, 0, 0, 3,                              // (2, 0) Modify
        0x00, 0x0b, 0xfc, 0xfc, 0x1f, 0x6e, 0x71, 0xc6,         // GUID of a
        2, 0, 0, 0, 6,                                          // int 6
        0, 0, 0, 1, 0x00, 0x00, 0x00, 0x4d, 0x04, 0x98, 0x77, 0x6a, // hierarchy: the root
    };
    lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    EXPECT_EQ(modify, lists[0]);
}

// The managers here use the second message ID, so the test also pins that the ID given to a
// manager is the first byte of what it sends.
TEST(SyncManagerTest, SystemIDsAreNonZeroAndDrawnPerManager)
{
    std::vector<int> ids;
    for (int i = 0; i < 2; ++i)
    {
        SyncParticipant p(MessageID::InternalSyncData, AuthorityLevel::Server, "S", -1);
        auto pair = InMemoryConnection::CreatePair(true);
        p.manager->AddConnection(pair.first);
        std::vector<Bytes> identity = pair.second->TakePending();
        ASSERT_EQ(1u, identity.size());
        EXPECT_EQ(149, identity[0][0]);
        ids.push_back(ReadInt(identity[0], 3));
        EXPECT_NE(0, ids.back());
        EXPECT_NE(-1, ids.back());
    }
    EXPECT_NE(ids[0], ids[1]);
}

// ---------------------------------------------------------------------------------------
// Receiving

TEST_F(RawPeerTest, ReceivedOperationsCarryThePeersDeclaredAuthority)
{
    // The peer declares a level in its identity; a concurrent creation of one int with
    // another value is won by the lower level, whatever level the operation was made at.
    struct Case
    {
        AuthorityLevel peerLevel;
        int expected;
    };
    // The local side is a primary client that creates the int with value 1. Against a server the
    // peer's 2 wins; against a secondary client the local 1 stays.
    for (const Case& c : {Case{AuthorityLevel::Server, 2}, Case{AuthorityLevel::SecondaryClient, 1}})
    {
        SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
        auto pair = InMemoryConnection::CreatePair(true);
        p.manager->AddConnection(pair.first);
        pair.first->Receive(Identity(c.peerLevel, 42, "Peer", 9));
        p.manager->Update();
        // Made after the whole tree went out in the Update above, so it travels as operation 1 of
        // its own, behind the root.
        p.Root()->CreateIntElement(Str("a"), 1);
        p.manager->Update();

        // Both entries say that the peer has received nothing, so its creation is concurrent with
        // the local one and the ranks must decide. The operations are built at server level in
        // both cases, but that level is not among the bytes of a serialized creation; the receiver
        // can take it only from the peer's identity.
        pair.first->Receive(ChangeList({{0, 0, RootCreate(AuthorityLevel::Server)},
                                        {1, 0, IntCreate("a", kAGuid, 2, AuthorityLevel::Server)}}));
        p.manager->Update();
        EXPECT_EQ(c.expected, IntElement::Cast(p.Root()->GetElementAt(0))->GetValue())
            << "peer level " << static_cast<int>(c.peerLevel);
        EXPECT_TRUE(pair.first->IsConnected());
    }
}

// A message that cannot be recognised is dropped with a warning and the link stays up. This is
// milder than the treatment of a known message with bad content, which closes the link.
TEST_F(RawPeerTest, UnknownSubTypesAndEmptyMessagesAreIgnored)
{
    OpenStream();
    // Sub type 7 is neither the identity (0) nor a change list (1). The next message ends right
    // after its message ID and has no sub type to look at.
    mine->Receive(Writer().Byte(7).Int(1).Done());
    mine->Receive(Writer().Done());
    local.manager->Update();
    EXPECT_TRUE(mine->IsConnected());
    EXPECT_EQ(0u, log.Writer().Count("refused"));
    EXPECT_EQ(2u, log.Writer().Count("Dropped a sync message", static_cast<int>(LogSeverity::Warning)));
}

// ---------------------------------------------------------------------------------------
// Identity checks

TEST_F(RawPeerTest, IdentitiesThatWouldCorruptTheStreamAreRefused)
{
    const std::string kEqual =
        "Two machines with equal authority levels have connected: breaking the connection to avoid sync data corruption";
    const std::string kDuplicate = "Duplicate system ID detected: breaking the connection to avoid sync data corruption";
    // Which system ID the second peer claims: 5678, which nobody uses, the local manager's own, or
    // 1234, which the first peer has already claimed.
    enum SystemIDChoice
    {
        kFresh,
        kLocal,
        kOtherPeers,
    };
    struct Case
    {
        const char* name;
        AuthorityLevel level;
        SystemIDChoice systemID;
        std::string expected;
    };
    // The third case breaks both rules at once and expects the text about levels alone, so the
    // level check must come before the system ID check.
    const Case cases[] = {
        {"equal level", AuthorityLevel::PrimaryClient, kFresh, kEqual},
        {"local system ID", AuthorityLevel::Server, kLocal, kDuplicate},
        {"equal level and local system ID", AuthorityLevel::PrimaryClient, kLocal, kEqual},
        {"another peer's system ID", AuthorityLevel::SecondaryClient, kOtherPeers, kDuplicate},
    };

    for (const Case& c : cases)
    {
        log.Writer().Clear();
        // Each case needs a new manager, because the identity accepted from the first peer would
        // otherwise still count in the next case.
        SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
        // An object of another user: a refused peer deletes nothing.
        ref_ptr<User> bob = new UserImpl("Bob", 9, false);
        p.Root()->CreateObjectElement(Str("bobs"), Str("T"), bob.get());

        auto first = InMemoryConnection::CreatePair(true);
        p.manager->AddConnection(first.first);
        // The system ID is drawn at random, so the only way to claim the same one is to read it
        // from the identity that the manager has just sent.
        const int localID = ReadInt(first.second->TakePending().at(0), 3);
        first.first->Receive(Identity(AuthorityLevel::Server, 1234, "Server", -1));

        auto second = InMemoryConnection::CreatePair(true);
        p.manager->AddConnection(second.first);
        const int systemID = c.systemID == kLocal ? localID : c.systemID == kOtherPeers ? 1234 : 5678;
        second.first->Receive(Identity(c.level, systemID, "Other", 8));

        EXPECT_EQ(1u, log.Writer().Count(c.expected, static_cast<int>(LogSeverity::Error))) << c.name;
        // A case that expects the level text must not also log the duplicate text; a case that
        // expects the duplicate text must log it exactly once.
        EXPECT_EQ(c.expected == kEqual ? 0u : 1u, log.Writer().Count(kDuplicate)) << c.name;
        EXPECT_FALSE(second.first->IsConnected()) << c.name;
        EXPECT_TRUE(first.first->IsConnected()) << c.name;

        p.manager->Update();
        EXPECT_EQ(1, p.Root()->GetElementCount()) << c.name;
        // The refused record never becomes ready.
        EXPECT_FALSE(p.manager->IsFullySynced()) << c.name;
        // The refused record blocks IsFullySynced until its connection is removed. From here on
        // the result depends on the first peer alone.
        p.manager->RemoveConnection(second.first);
        p.manager->Update();
        first.second->DeliverAll();
        // The first peer was sent two operations, the root and "bobs". It answers with its own
        // root as operation 0 and then an Ack stamped (1, 2): one operation sent before it, both
        // of ours received.
        first.first->Receive(ChangeList({{0, 0, RootCreate()}, {1, 2, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
        p.manager->Update();
        EXPECT_TRUE(p.manager->IsFullySynced()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Peers that break the protocol

TEST_F(RawPeerTest, PeersThatBreakTheProtocolAreRefusedAndDisconnected)
{
    // One way to break the protocol. The message is built by a function because the array's GUID
    // is known only once the case has its own tree. `beforeIdentity` marks messages that must
    // arrive while the peer has not yet introduced itself.
    struct Case
    {
        const char* name;
        bool beforeIdentity;
        std::function<Bytes(long long arrayGuid)> message;
    };
    const std::vector<long long> underRoot{kRootGuid};
    const std::vector<Case> cases = {
        {"change list before the identity", true,
         [](long long) { return ChangeList({{0, 0, RootCreate()}}); }},
        {"second identity", false, [](long long) { return Identity(AuthorityLevel::Server, 43, "Again", -1); }},
        {"identity that ends early", true, [](long long) { return Writer().Byte(0).Byte(0).Int(42).Done(); }},
        {"identity with an unknown authority level", true,
         [](long long) { return Identity(9, 42, "Server", -1); }},
        {"count larger than the message", false, [](long long) { return Writer().Byte(1).Int(1000).Int(0).Done(); }},
        {"unknown operation type", false, [](long long) { return Writer().Byte(1).Int(1).Int(0).Int(0).Byte(9).Int(0).Int(0).Done(); }},
        {"body that ends early", false,
         [](long long) { return Writer().Byte(1).Int(1).Int(0).Int(0).Byte(3).Int(0).Done(); }},
        {"first operation not the root's creation", false,
         [](long long) { return ChangeList({{0, 0, IntCreate("x", 1, 1)}}); }},
        {"operation out of order", false, [](long long) { return ChangeList({{1, 0, RootCreate()}}); }},
        {"acknowledgement of more than was sent", false, [](long long) { return ChangeList({{0, 99, RootCreate()}}); }},
        {"modify of an unknown element", false,
         [underRoot](long long) {
             // The first entry is valid, so the refusal must come from the second: no element has
             // the GUID 4242.
             return ChangeList({{0, 0, RootCreate()},
                                {1, 0, new Sync::ModifyOperation(4242, XValue(1), AuthorityLevel::Server, underRoot)}});
         }},
        {"modify with a value of another type", false,
         [underRoot](long long) {
             // The element exists but holds an int, and the operation brings a string.
             return ChangeList(
                 {{0, 0, RootCreate()},
                  {1, 0, new Sync::ModifyOperation(kAGuid, XValue(std::string("text")), AuthorityLevel::Server, underRoot)}});
         }},
        {"insert outside the array", false,
         [underRoot](long long arrayGuid) {
             // The array was created without entries, so index 0 is the one place where an insert
             // would fit; 3 lies beyond the end.
             return ChangeList({{0, 0, RootCreate()},
                                {1, 0, new Sync::InsertOperation(arrayGuid, 3, XValue(1), AuthorityLevel::Server, underRoot)}});
         }},
        {"creation under an element that is not an object", false,
         [](long long) {
             // A hierarchy lists the nearest parent first, so this asks for a bool below the int
             // "a", which cannot have children.
             return ChangeList({{0, 0, RootCreate()},
                                {1, 0,
                                 new Sync::CreateOperation(ElementType::BoolType, Str("z"), 99, -1, XValue(true),
                                                           AuthorityLevel::Server, std::vector<long long>{kAGuid, kRootGuid})}});
         }},
    };

    for (const Case& c : cases)
    {
        log.Writer().Clear();
        SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
        // The tree the cases aim at: an int "a" and an empty array. With the root it makes three
        // operations once the peer is accepted, far fewer than the 99 that one case claims to have
        // received.
        p.Root()->CreateIntElement(Str("a"), 5);
        const long long arrayGuid = p.Root()->CreateIntArrayElement(Str("arr"))->GetGUID();
        auto pair = InMemoryConnection::CreatePair(true);
        p.manager->AddConnection(pair.first);
        if (!c.beforeIdentity)
        {
            pair.first->Receive(Identity(AuthorityLevel::Server, 42, "Server", -1));
            p.manager->Update();
        }
        // Taken after the handshake and just before the bad message. The comparison at the end
        // then shows that neither the refused operation nor the loss of the link changed the tree.
        const Korvix::Test::TreeSnapshot before = Korvix::Test::TakeSnapshot(p.Root());

        pair.first->Receive(c.message(arrayGuid));
        p.manager->Update();

        EXPECT_FALSE(pair.first->IsConnected()) << c.name;
        // Exactly one line, so a refusal must not be logged again for the rest of the message or
        // when the link closes.
        EXPECT_EQ(1u, log.Writer().Count("refused", static_cast<int>(LogSeverity::Error))) << c.name;
        EXPECT_EQ("", Korvix::Test::DescribeDifferences(before, Korvix::Test::TakeSnapshot(p.Root()))) << c.name;
    }
}

// Operations are applied one by one and are not rolled back as a group: what came before the bad
// one stays, what follows it is dropped even if it is valid.
TEST_F(RawPeerTest, ARefusedOperationDropsTheRestOfItsMessage)
{
    OpenStream();
    const std::vector<long long> underRoot{kRootGuid};
    mine->Receive(ChangeList({{0, 0, RootCreate()},
                              {1, 0, IntCreate("before", 11, 1)},
                              {2, 0, new Sync::ModifyOperation(4242, XValue(1), AuthorityLevel::Server, underRoot)},
                              {3, 0, IntCreate("after", 12, 1)}}));
    local.manager->Update();

    EXPECT_FALSE(mine->IsConnected());
    // It also survives the loss of the peer, because it has no owner. A client that loses its
    // server drops objects that belong to other users, not unowned elements.
    EXPECT_TRUE(local.Root()->GetElement(Str("before")));
    EXPECT_FALSE(local.Root()->GetElement(Str("after")));
}

TEST_F(RawPeerTest, ACreationBelowTheDepthLimitIsRefused)
{
    // A chain down to the last level allowed.
    ref_ptr<ObjectElement> deepest = local.Root();
    // The root counts as level 0, so the loop fills levels 1 to kMaxTreeDepth, and each of these
    // creations must succeed, the last one included.
    for (int level = 1; level <= Sync::SyncContext::kMaxTreeDepth; ++level)
    {
        deepest = deepest->CreateObjectElement(Str("n"), Str("Chain"), nullptr);
        ASSERT_TRUE(deepest) << "level " << level;
    }
    // This element would sit at kMaxTreeDepth + 1. The limit holds for local creations of any kind
    // of element, and the caller learns of it by getting null.
    EXPECT_FALSE(deepest->CreateIntElement(Str("local"), 1));
    OpenStream();
    const Korvix::Test::TreeSnapshot before = Korvix::Test::TakeSnapshot(local.Root());
    // Cleared so that the count below covers just what the peer's message causes, not anything
    // logged for the refused local creation.
    log.Writer().Clear();

    // A peer naming only the parent in its hierarchy still cannot go deeper.
    mine->Receive(ChangeList({{0, 0, RootCreate()},
                              {1, 0, new Sync::CreateOperation(ElementType::Int32Type, Str("x"), 77, -1, XValue(1),
                                                               AuthorityLevel::Server,
                                                               std::vector<long long>{deepest->GetGUID()})}}));
    local.manager->Update();

    EXPECT_FALSE(mine->IsConnected());
    EXPECT_EQ(1u, log.Writer().Count("too deep", static_cast<int>(LogSeverity::Error)));
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(before, Korvix::Test::TakeSnapshot(local.Root())));
}

// ---------------------------------------------------------------------------------------
// Update cycle

TEST_F(RawPeerTest, ProcessedOperationsAreAcknowledgedOnceByALoneAck)
{
    OpenStream(); // the root went out as operation 0
    // Three operations, none of which acknowledges ours. The manager has applied all three after
    // the next Update and owes the peer an acknowledgement of 3.
    mine->Receive(ChangeList({{0, 0, RootCreate()}, {1, 0, IntCreate("x", 11, 1)}, {2, 0, IntCreate("y", 12, 2)}}));
    local.manager->Update();
    // To the server, the acknowledgement waits one Update for a change that could carry it.
    EXPECT_EQ(0u, theirs->GetPendingCount());
    EXPECT_TRUE(local.Impl().HasPendingWork());

    local.manager->Update();
    // Nothing else to send: one Ack stamped (operations sent 1, received 3).
    const std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    // The header and a count of 1, the stamp (1, 3), then type 0 with nothing behind it. The 1 is
    // the root that went out earlier.
    EXPECT_EQ((Bytes{140, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3, 0}), lists[0]);
    EXPECT_FALSE(local.Impl().HasPendingWork());

    // The Ack is not repeated once it has gone out; a further Update with nothing new leaves the
    // link silent.
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
}

TEST_F(RawPeerTest, ChangesWaitWhileThePeerLagsTooFarAndThenGoTogether)
{
    Sync::SyncManagerImpl::Limits limits;
    // The root, a and b fill the window of three: after b has been sent, operations 0 to 2 are in
    // flight and none is acknowledged.
    limits.maxOpsInFlight = 3;
    local.Impl().SetLimits(limits);
    OpenStream(); // the root went out as operation 0
    for (const char* name : {"a", "b"})
    {
        local.Root()->CreateIntElement(Str(name), 1);
        local.manager->Update();
        ASSERT_EQ(1u, theirs->TakePending().size()) << name;
    }

    // Three written and none acknowledged: c and d wait, however many Updates pass.
    local.Root()->CreateIntElement(Str("c"), 1);
    local.manager->Update();
    local.Root()->CreateIntElement(Str("d"), 1);
    local.manager->Update();
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
    // Another Update could not send anything before the peer answers, so the held changes do not
    // count as pending work. An owner that keeps updating while there is pending work would
    // otherwise spin.
    EXPECT_FALSE(local.Impl().HasPendingWork());

    // One acknowledged: both go, in one list, in order, stamped as when they were made.
    mine->Receive(ChangeList({{0, 1, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
    local.manager->Update();
    const std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    // Two entries, the first a creation stamped (3, 0). With one of three acknowledged, two are in
    // flight, which is below the limit, so both go and four are in flight afterwards: the limit
    // decides whether a list may be written, not how many operations it holds.
    EXPECT_EQ(std::make_tuple(2, 3, 0, kCreate), ListHead(lists[0]));

    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
    EXPECT_TRUE(mine->IsConnected());
}

// The other half of the delayed acknowledgement: every operation's stamp carries the received
// count, so a change made in time replaces the lone Ack and saves a message.
TEST_F(RawPeerTest, AChangeMadeWhileTheAckWaitsCarriesIt)
{
    OpenStream(); // the root went out as operation 0
    mine->Receive(ChangeList({{0, 0, RootCreate()}, {1, 0, IntCreate("x", 11, 1)}, {2, 0, IntCreate("y", 12, 2)}}));
    local.manager->Update();
    ASSERT_EQ(0u, theirs->GetPendingCount());

    local.Root()->CreateIntElement(Str("z"), 3);
    local.manager->Update();
    // One change list: the creation, stamped (operations sent 1, received 3), and no Ack.
    const std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    // z was created after the three received operations had been applied, so its own stamp already
    // says 3 and the peer needs nothing more.
    EXPECT_EQ(std::make_tuple(1, 1, 3, kCreate), ListHead(lists[0]));
    EXPECT_FALSE(local.Impl().HasPendingWork());

    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
}

TEST(SyncManagerTest, OnlyAnAckToAPeerThatOutranksUsWaitsForTheNextUpdateAndOnlyWhileUpdatesComeOften)
{
    Korvix::Test::ScopedTestLogger log;
    struct Case
    {
        // `held` tells whether the Ack to this peer waits for a second Update. It takes both a
        // peer of higher rank and a short gap between Updates: 16 ms still waits, 2000 ms does
        // not.
        AuthorityLevel local;
        AuthorityLevel peer;
        int updateGapMS;
        bool held;
    };
    const Case cases[] = {
        {AuthorityLevel::PrimaryClient, AuthorityLevel::Server, 1, true},
        {AuthorityLevel::PrimaryClient, AuthorityLevel::Server, 16, true},
        {AuthorityLevel::SecondaryClient, AuthorityLevel::PrimaryClient, 1, true},
        // The server's acknowledgement is what a writer waits for.
        {AuthorityLevel::Server, AuthorityLevel::PrimaryClient, 1, false},
        {AuthorityLevel::PrimaryClient, AuthorityLevel::SecondaryClient, 1, false},
        // An owner that updates every 2 s would make the server keep everything 2 s longer.
        {AuthorityLevel::PrimaryClient, AuthorityLevel::Server, 2000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "local " << int(c.local) << ", peer " << int(c.peer) << ", every "
                                        << c.updateGapMS << " ms");
        SyncParticipant local(MessageID::SyncData, c.local, "Ann", 7);
        Sync::SyncManagerImpl::Clock::time_point now;
        Sync::SyncManagerImpl::Limits limits;
        // The manager reads the test's variable through the reference on every call, so time moves
        // just when the test moves it and the gaps between Updates are exact.
        limits.clock = [&now] { return now; };
        local.Impl().SetLimits(limits);
        const auto update = [&] {
            // Time moves before each Update, the first one included, so by the time operations
            // arrive the manager has already seen Updates at this case's pace.
            now += std::chrono::milliseconds(c.updateGapMS);
            local.manager->Update();
        };
        auto pair = InMemoryConnection::CreatePair(true);
        local.manager->AddConnection(pair.first);
        pair.first->Receive(Identity(c.peer, 42, "Peer", -1));
        update();
        pair.second->TakePending();

        pair.first->Receive(ChangeList({{0, 0, RootCreate(c.peer)}, {1, 0, IntCreate("x", 11, 1, c.peer)}}));
        update();
        // Without holding, the Ack goes out in the same Update that applied the operations. The
        // next Update must then send nothing, which the check after it covers.
        EXPECT_EQ(c.held ? 0u : 1u, pair.second->TakePending().size());
        EXPECT_EQ(c.held, local.Impl().HasPendingWork());

        update();
        const std::vector<Bytes> later = pair.second->TakePending();
        ASSERT_EQ(c.held ? 1u : 0u, later.size());
        if (c.held)
        {
            EXPECT_EQ(std::make_tuple(1, 1, 2, kAck), ListHead(later[0])); // all received, as an Ack
        }
        EXPECT_FALSE(local.Impl().HasPendingWork());
        EXPECT_TRUE(pair.first->IsConnected());
    }
}

// A change made while no peer is ready is not kept for later sending. The tree that the peer gets
// on joining contains it already, so sending it again would deliver it twice.
TEST_F(RawPeerTest, ALocalChangeWithoutAReadyPeerTravelsOnlyInsideTheWholeTree)
{
    Add();
    theirs->TakePending();
    local.Root()->CreateIntElement(Str("x"), 1);
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());

    mine->Receive(Identity(AuthorityLevel::Server, 42, "Server", -1));
    local.manager->Update();
    // The second Update would bring out a leftover operation for x. Exactly one list with two
    // entries shows there is none.
    local.manager->Update();
    const std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    EXPECT_EQ(2, ReadInt(lists[0], 2)); // the root and x, once
}

// Elements created under the same names on both sides have the same GUIDs, so crossing creations
// with equal values change nothing and are not announced. Array entries have no such identity, so
// concurrent inserts add up.
TEST(SyncManagerTest, IdenticalTreesExchangeSilentlyButArraysAreNotMerged)
{
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    CountingSyncListener serverListener, clientListener;
    ASSERT_TRUE(server.manager->RegisterListener(&serverListener));
    ASSERT_TRUE(client.manager->RegisterListener(&clientListener));
    for (SyncParticipant* p : {&server, &client})
    {
        p->Root()->CreateIntElement(Str("n"), 3);
        p->Root()->CreateObjectElement(Str("o"), Str("Thing"))->CreateStringElement(Str("s"), Str("v"));
    }

    SyncTestNetwork net;
    net.Add(server);
    net.Add(client);
    net.Link(server, client);
    ASSERT_TRUE(net.Settle());
    // No batch was even begun: both sides received the other's whole tree and found nothing
    // different in it.
    EXPECT_EQ(0, serverListener.begins);
    EXPECT_EQ(0, clientListener.begins);

    // Two copies of [1, 2] under one GUID: each side's entries reach the other.
    for (SyncParticipant* p : {&server, &client})
    {
        ref_ptr<IntArrayElement> array = p->Root()->CreateIntArrayElement(Str("arr"));
        array->InsertValue(0, 1);
        array->InsertValue(1, 2);
    }
    // The secondary joins with an array of its own under the same GUID, holding just 9, after the
    // other two have agreed on four entries.
    SyncParticipant late(MessageID::SyncData, AuthorityLevel::SecondaryClient, "Ann", 7);
    late.Root()->CreateIntArrayElement(Str("arr"))->InsertValue(0, 9);
    net.Add(late);
    net.Link(client, late);
    ASSERT_TRUE(net.Settle());
    const ref_ptr<IntArrayElement> array = IntArrayElement::Cast(late.Root()->GetElement(Str("arr")));
    // Two entries from the server, two from the client and one from the late copy: 2 + 2 + 1.
    // Comparing the snapshots below also checks that all three agree on their order.
    ASSERT_TRUE(array);
    // Server and client made theirs concurrently: [1, 2, 1, 2] on both; the late copy adds its 9.
    EXPECT_EQ(5, array->GetCount());
    const Korvix::Test::TreeSnapshot expected = Korvix::Test::TakeSnapshot(server.Root());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(expected, Korvix::Test::TakeSnapshot(client.Root())));
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(expected, Korvix::Test::TakeSnapshot(late.Root())));
}

// The primary sits between the other two: a change from the secondary must go on to the server,
// but must not come back to the side that made it.
TEST(SyncManagerTest, APrimaryRelaysItsSecondarysChangesWithoutEchoingThem)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant primary(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    SyncParticipant secondary(MessageID::SyncData, AuthorityLevel::SecondaryClient, "Ann", 7);
    SyncTestNetwork net;
    net.Add(server);
    net.Add(primary);
    net.Add(secondary);
    net.Link(server, primary);
    const SyncLink paired = net.Link(primary, secondary);
    ASSERT_TRUE(net.Settle());

    secondary.Root()->CreateIntElement(Str("x"), 4);
    secondary.manager->Update();
    // The `a` end belongs to the first participant given to Link, here the primary, so this hands
    // over the secondary's change. After one Update the answer waits at the `b` end.
    paired.a->DeliverAll();
    primary.manager->Update();

    // Back to the secondary goes only the acknowledgement.
    const std::vector<Bytes> back = paired.b->TakePending();
    ASSERT_EQ(1u, back.size());
    // One entry, and its type at offset 14 is an Ack. An echo would show up here as a creation.
    // The Ack is not held back, since the secondary ranks below the primary.
    EXPECT_EQ(1, ReadInt(back[0], 2));
    EXPECT_EQ(0, back[0][14]); // an Ack

    ASSERT_TRUE(net.Settle());
    const ref_ptr<IntElement> x = IntElement::Cast(server.Root()->GetElement(Str("x")));
    ASSERT_TRUE(x);
    EXPECT_EQ(4, x->GetValue());
}

TEST(SyncManagerTest, RemoteChangesAreAnnouncedAfterTheBatchBetweenBeginAndEnd)
{
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    SyncTestNetwork net;
    net.Add(server);
    net.Add(client);
    net.Link(server, client);
    ASSERT_TRUE(net.Settle());

    CountingSyncListener listener;
    // The listener fails at the very start of the batch. The exception must be caught and logged,
    // and the element callbacks and the end must still follow.
    listener.throwOnBegin = true;
    ASSERT_TRUE(client.manager->RegisterListener(&listener));
    RecordingElementListener elements;
    client.Root()->AddListener(&elements);

    // Four operations before a single Update, so they travel together and the client applies them
    // in one batch: n is created, set to 2 and removed, then m is created.
    ref_ptr<IntElement> n = server.Root()->CreateIntElement(Str("n"), 1);
    n->SetValue(2);
    server.Root()->RemoveElement(ref_ptr<Element>(n));
    server.Root()->CreateIntElement(Str("m"), 5);
    ASSERT_TRUE(net.Settle());

    // n is gone again by the end of the batch, yet both its arrival and its removal are told, in
    // the order they were made.
    EXPECT_EQ((std::vector<std::string>{"added n", "deleted n", "added m"}), elements.events);
    EXPECT_EQ(1, listener.begins);
    EXPECT_EQ(1, listener.ends);
    EXPECT_EQ(1u, log.Writer().Count("Exception occurred during OnSyncChangesBegin callback"));
}

// ---------------------------------------------------------------------------------------
// Peers and ownership

namespace
{

// The names of the children of the root.
std::vector<std::string> Names(const ref_ptr<ObjectElement>& root)
{
    // Sorted because children are compared as sets: participants may hold the same elements in a
    // different order.
    std::vector<std::string> names;
    for (int i = 0; i < root->GetElementCount(); ++i)
    {
        names.push_back(root->GetElementAt(i)->GetName()->GetString());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// When a client goes, the server removes the objects owned by that client's user with everything
// below them, and the other clients learn of it as ordinary deletions. Unowned elements stay, even
// if the departed client created them.
TEST(SyncManagerTest, TheServerDeletesExactlyTheDepartedUsersObjects)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant seven(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Seven", 7);
    SyncParticipant eight(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Eight", 8);
    SyncTestNetwork net;
    net.Add(server);
    net.Add(seven);
    net.Add(eight);
    const SyncLink toSeven = net.Link(server, seven);
    net.Link(server, eight);

    ref_ptr<ObjectElement> owned = seven.Root()->CreateObjectElement(Str("seven"), Str("T"), seven.user.get());
    // An object of user 8 inside one of user 7. At the server it goes with its parent, whoever
    // owns it; at the client that lost the server it goes because its owner is someone else.
    owned->CreateObjectElement(Str("inner"), Str("T"), eight.user.get());
    owned->CreateIntElement(Str("leaf"), 1);
    seven.Root()->CreateObjectElement(Str("shared"), Str("T"));
    seven.Root()->CreateIntElement(Str("n"), 1);
    eight.Root()->CreateObjectElement(Str("eight"), Str("T"), eight.user.get());
    ASSERT_TRUE(net.Settle());

    RecordingElementListener heard;
    eight.Root()->AddListener(&heard);

    // Drops the server's end of the link to user 7. Both sides then apply their own rule for a
    // lost peer, which is why the test looks at all three trees.
    toSeven.a->Drop();
    ASSERT_TRUE(net.Settle());

    const std::vector<std::string> remaining{"eight", "n", "shared"};
    EXPECT_EQ(remaining, Names(server.Root()));
    EXPECT_EQ(remaining, Names(eight.Root()));
    // One deletion for the whole subtree: "inner" and "leaf" go with "seven" and are not reported
    // separately.
    EXPECT_EQ((std::vector<std::string>{"deleted seven"}), heard.events);
    // The client that lost the server keeps its own and the unowned objects, but not
    // what others own inside them.
    EXPECT_EQ((std::vector<std::string>{"n", "seven", "shared"}), Names(seven.Root()));
    // Of the two children, "inner" belonged to user 8 and is gone; the int "leaf" has no owner and
    // stays.
    EXPECT_EQ(1, ObjectElement::Cast(seven.Root()->GetElement(Str("seven")))->GetElementCount());

    // The record was reset by the drop: removing it deletes nothing more.
    const Korvix::Test::TreeSnapshot before = Korvix::Test::TakeSnapshot(server.Root());
    server.manager->RemoveConnection(toSeven.a);
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(before, Korvix::Test::TakeSnapshot(server.Root())));
}

// Removing a connection that is still up counts as losing its peer, just like a drop, provided
// that the peer's identity had been accepted.
TEST(SyncManagerTest, RemovingAnAcceptedPeerDeletesItsUsersObjects)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant seven(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Seven", 7);
    SyncTestNetwork net;
    net.Add(server);
    net.Add(seven);
    const SyncLink link = net.Link(server, seven);
    seven.Root()->CreateObjectElement(Str("seven"), Str("T"), seven.user.get());
    ASSERT_TRUE(net.Settle());

    server.manager->RemoveConnection(link.a);
    // Checked before any Update: the objects are deleted inside RemoveConnection itself. The
    // Update that follows works off the deletion, a local change that would otherwise keep the
    // manager from being fully synced.
    EXPECT_EQ(0, server.Root()->GetElementCount());
    server.manager->Update();
    EXPECT_TRUE(server.manager->IsFullySynced());
}

// A user becomes known through an identity. A peer that goes before sending one has no user, so
// there is nothing to match against the owners in the tree.
TEST(SyncManagerTest, APeerLostBeforeItsIdentityDeletesNothing)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    ref_ptr<User> seven = new UserImpl("Seven", 7, false);
    server.Root()->CreateObjectElement(Str("seven"), Str("T"), seven.get());

    auto pair = InMemoryConnection::CreatePair(true);
    server.manager->AddConnection(pair.first);
    pair.first->Drop();
    server.manager->Update();
    EXPECT_EQ(1, server.Root()->GetElementCount());
}

TEST(SyncManagerTest, APrimaryKeepsEverythingWhenItsSecondaryGoes)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant primary(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    SyncParticipant secondary(MessageID::SyncData, AuthorityLevel::SecondaryClient, "Ann", 7);
    // The owner of an object but not a user of any participant here, so whoever keeps or drops
    // "bobs" does so purely by the ownership rule.
    ref_ptr<User> bob = new UserImpl("Bob", 8, false);
    SyncTestNetwork net;
    net.Add(server);
    net.Add(primary);
    net.Add(secondary);
    const SyncLink toServer = net.Link(server, primary);
    const SyncLink paired = net.Link(primary, secondary);
    primary.Root()->CreateObjectElement(Str("mine"), Str("T"), primary.user.get());
    server.Root()->CreateObjectElement(Str("bobs"), Str("T"), bob.get());
    server.Root()->CreateObjectElement(Str("free"), Str("T"));
    ASSERT_TRUE(net.Settle());
    const std::vector<std::string> all{"bobs", "free", "mine"};
    ASSERT_EQ(all, Names(secondary.Root()));

    // The secondary goes: the primary keeps everything; the secondary, which lost its
    // only peer, keeps its user's and the unowned objects.
    paired.a->Drop();
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(all, Names(primary.Root()));
    // "mine" stays because primary and secondary share user 7, "free" because it has no owner.
    // "bobs" belongs to user 8 and goes.
    EXPECT_EQ((std::vector<std::string>{"free", "mine"}), Names(secondary.Root()));

    // Back again: the whole-tree exchange restores it.
    paired.a->Connect();
    ASSERT_TRUE(net.Settle());
    // What the secondary dropped while it was alone does not travel as a deletion. Joining again
    // starts from whole trees, and the primary's still contains "bobs".
    EXPECT_EQ(all, Names(secondary.Root()));

    // The server goes: the primary drops the other user's objects and tells the secondary.
    toServer.b->Drop();
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ((std::vector<std::string>{"free", "mine"}), Names(primary.Root()));
    EXPECT_EQ((std::vector<std::string>{"free", "mine"}), Names(secondary.Root()));
    // The server, for its part, has lost the primary's user.
    EXPECT_EQ((std::vector<std::string>{"bobs", "free"}), Names(server.Root()));
}

// The server's owner can fix the user of a connection. When the peer goes, the objects of the
// fixed user are deleted, whatever ID its identity declared.
TEST(SyncManagerTest, AUserPinnedByTheOwnerOverridesTheDeclaredOne)
{
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Mallory", 9);
    ref_ptr<User> seven = new UserImpl("Seven", 7, false);
    server.Root()->CreateObjectElement(Str("sevens"), Str("T"), seven.get());
    server.Root()->CreateObjectElement(Str("nines"), Str("T"), client.user.get());

    SyncTestNetwork net;
    net.Add(server);
    net.Add(client);
    const SyncLink link = net.Link(server, client);
    // Set after the link exists and before Settle delivers the client's identity, so the declared
    // 9 meets the fixed 7. The mismatch is logged as a warning and the peer is still accepted.
    EXPECT_TRUE(server.Impl().SetPeerUserID(link.a, 7));
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(1u, log.Writer().Count("declared user ID 9", static_cast<int>(LogSeverity::Warning)));

    link.a->Drop();
    server.manager->Update();
    // The objects of user 7 went and those of user 9 stayed. Had the declared ID counted, it would
    // be the other way round.
    EXPECT_EQ((std::vector<std::string>{"nines"}), Names(server.Root()));
}

// For a connection that is added while down, the identity waits until it comes up; for one that is
// already up, it goes out inside AddConnection, without an Update.
TEST(SyncManagerTest, TheIdentityGoesOutWhenTheConnectionIsUp)
{
    SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    auto later = InMemoryConnection::CreatePair(false);
    p.manager->AddConnection(later.first);
    EXPECT_EQ(0u, later.second->GetPendingCount());
    later.first->Connect();
    EXPECT_EQ(1u, later.second->GetPendingCount());

    auto now = InMemoryConnection::CreatePair(true);
    p.manager->AddConnection(now.first);
    EXPECT_EQ(1u, now.second->GetPendingCount());
}

// ---------------------------------------------------------------------------------------
// Listener registration and state

TEST(SyncManagerTest, RegisterListenerRefusesWithItsFourTexts)
{
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    SyncParticipant other(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, "Ann", 7);

    EXPECT_FALSE(p.manager->RegisterListener(nullptr));
    EXPECT_EQ(1u, log.Writer().Count("Trying to register a NULL pointer", static_cast<int>(LogSeverity::Error)));

    // Registered with a second manager. A listener can belong to one manager at a time, so this
    // must be refused even though the first manager has no listener yet.
    CountingSyncListener elsewhere;
    ASSERT_TRUE(other.manager->RegisterListener(&elsewhere));
    EXPECT_FALSE(p.manager->RegisterListener(&elsewhere));
    EXPECT_EQ(1u, log.Writer().Count("Trying to register a listener that has already been registered",
                                     static_cast<int>(LogSeverity::Error)));

    {
        // The inner scope ends the life of `first`, and with it its registration. `second` was
        // refused and so was never registered.
        CountingSyncListener first;
        CountingSyncListener second;
        ASSERT_TRUE(p.manager->RegisterListener(&first));
        EXPECT_FALSE(p.manager->RegisterListener(&first));
        EXPECT_EQ(1u, log.Writer().Count("SyncListener registration failed because the given listener is already "
                                         "registered",
                                         static_cast<int>(LogSeverity::Warning)));
        EXPECT_FALSE(p.manager->RegisterListener(&second));
        EXPECT_EQ(1u, log.Writer().Count("SyncListener registration failed because another listener is already "
                                         "registered",
                                         static_cast<int>(LogSeverity::Warning)));
    }
    // The first listener is gone: a new one registers.
    CountingSyncListener third;
    EXPECT_TRUE(p.manager->RegisterListener(&third));
}

TEST(SyncManagerTest, ARegisteredListenerKeepsItsManagerAlive)
{
    CountingSyncListener listener;
    {
        SyncParticipant p(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
        ASSERT_TRUE(p.manager->RegisterListener(&listener));
        // One reference is held by the participant and one by the registration. When the
        // participant goes at the end of the scope, the second keeps the manager alive.
        EXPECT_EQ(2, p.manager->GetRefCount());
    }
    // The manager lives until the registration ends; then the listener is free again.
    listener.UnregisterAll();
    EXPECT_FALSE(listener.IsRegistered());
}

// A tree too large for one change list is cut into several. The stamps must run on across the
// cuts, and a receiver that applies the pieces in order must end with the same tree.
TEST_F(RawPeerTest, AWholeTreeLargerThanOneChangeListGoesOutInOrderedPieces)
{
    // About 3 MiB of texts.
    const int kLeaves = 3000;
    const std::string text(1000, 't');
    for (int i = 0; i < kLeaves; ++i)
    {
        ASSERT_TRUE(local.Root()->CreateStringElement(Str("s" + std::to_string(i)), Str(text)));
    }
    OpenStream();
    // One piece at a time: the next goes once the peer has acknowledged all before it.
    for (int written = 0;;)
    {
        // Adds the entries of the latest piece to the total and acknowledges that total, since an
        // Ack names everything received so far and not just the last piece. The loop ends when an
        // acknowledgement brings nothing more.
        written += ReadInt(sent.back(), 2);
        mine->Receive(ChangeList({{0, written, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
        local.manager->Update();
        const std::vector<Bytes> more = theirs->TakePending();
        if (more.empty())
        {
            break;
        }
        sent.insert(sent.end(), more.begin(), more.end());
    }

    // After the identity: change lists of at most the limit, whose entries continue each
    // other's stamps and together hold the root and every leaf.
    ASSERT_GE(sent.size(), 4u);
    int expectedStamp = 0;
    for (size_t i = 1; i < sent.size(); ++i)
    {
        const Bytes& list = sent[i];
        EXPECT_LE(list.size(), Sync::SyncManagerImpl::kMaxChangeListBytes) << "list " << i;
        ASSERT_EQ(1, list[1]) << "list " << i;
        // A piece's first sent count must equal the number of entries in all pieces before it. A
        // gap or an overlap would make a receiver refuse the operation as out of order.
        EXPECT_EQ(expectedStamp, ReadInt(list, 6)) << "list " << i << " starts with the next operation";
        expectedStamp += ReadInt(list, 2);
    }
    EXPECT_EQ(kLeaves + 1, expectedStamp);

    // A second manager that receives them ends with the same tree.
    SyncParticipant other(MessageID::SyncData, AuthorityLevel::Server, "Server", -1);
    auto pair = InMemoryConnection::CreatePair(true);
    other.manager->AddConnection(pair.first);
    // The second manager is the server in this exchange, so the recorded sender has to introduce
    // itself as a primary client. The pieces can be handed over all at once because they were
    // recorded already; pacing is the sender's task.
    pair.first->Receive(Identity(AuthorityLevel::PrimaryClient, 77, "Ann", 7));
    other.manager->Update();
    for (size_t i = 1; i < sent.size(); ++i)
    {
        pair.first->Receive(sent[i]);
    }
    // Applied in slices, as many Updates as that takes.
    for (int updates = 0; updates < 1000 && other.Impl().HasPendingWork(); ++updates)
    {
        other.manager->Update();
    }
    EXPECT_TRUE(pair.first->IsConnected());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(Korvix::Test::TakeSnapshot(local.Root()),
                                                     Korvix::Test::TakeSnapshot(other.Root())));
}

// A change list that cannot be handed to the transport leaves a hole in the numbered stream, and
// every later stamp would be wrong for the peer. The link is closed, and a new one begins again
// with whole trees.
TEST_F(RawPeerTest, AChangeListTheTransportRefusesClosesThePeer)
{
    OpenStream();
    local.Root()->CreateIntElement(Str("lost"), 1);
    mine->RefuseSends(true);
    local.manager->Update();

    // Never counted as sent: the peer cannot be told of the gap, so its link goes.
    EXPECT_FALSE(mine->IsConnected());
    EXPECT_EQ(1u, log.Writer().Count("could not be sent", static_cast<int>(LogSeverity::Error)));

    // A new link starts the stream over, the change inside the whole tree.
    mine->RefuseSends(false);
    mine->Connect();
    // Takes the identity that went out on reconnecting off the link, so that the list counted
    // below is the tree.
    theirs->TakePending();
    mine->Receive(Identity(AuthorityLevel::Server, 43, "Server", -1));
    local.manager->Update();
    const std::vector<Bytes> lists = theirs->TakePending();
    ASSERT_EQ(1u, lists.size());
    // The change made before the failed send is not lost: it is in the local tree, so the new
    // whole tree has two entries.
    EXPECT_EQ(2, ReadInt(lists[0], 2)) << "the root and the element";
}

// Goes through the reasons not to be in step, one after the other: a local change not yet handled,
// a peer that is not ready, operations without acknowledgement, and received operations not yet
// applied.
TEST_F(RawPeerTest, FullySyncedOnlyWhenNothingWaitsAnywhere)
{
    EXPECT_TRUE(local.manager->IsFullySynced()); // no peers, nothing waiting
    local.Root()->CreateIntElement(Str("x"), 1);
    EXPECT_FALSE(local.manager->IsFullySynced()); // a local change waits
    local.manager->Update();
    EXPECT_TRUE(local.manager->IsFullySynced());

    Add();
    EXPECT_FALSE(local.manager->IsFullySynced()); // the peer is not ready
    mine->Receive(Identity(AuthorityLevel::Server, 42, "Server", -1));
    local.manager->Update();
    EXPECT_FALSE(local.manager->IsFullySynced()); // the whole tree is unacknowledged

    // Stamped (0, 0): the peer brings its root but says that it has received nothing. Applying
    // this entry is therefore not enough, and the check after the Update still fails.
    mine->Receive(ChangeList({{0, 0, RootCreate()}}));
    EXPECT_FALSE(local.manager->IsFullySynced()); // received operations wait
    local.manager->Update();
    EXPECT_FALSE(local.manager->IsFullySynced()); // the peer acknowledged nothing yet

    // The stamp (1, 2) says that the peer has sent its root and received both of ours, the root
    // and x. That clears the last reason.
    mine->Receive(ChangeList({{1, 2, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
    local.manager->Update();
    EXPECT_TRUE(local.manager->IsFullySynced());
}

TEST_F(RawPeerTest, PrintSyncDataListsPeersAndTree)
{
    OpenStream();
    local.manager->PrintSyncData();
    EXPECT_EQ(1u, log.Writer().Count("Sync data for user Ann:"));
    // One operation, the root, has gone out and none has come in, hence the local state 1 0. The
    // peer has reported nothing yet, so its state is 0 0.
    EXPECT_EQ(1u, log.Writer().Count("Connected to Server, local state 1 0, remote state 0 0"));
    EXPECT_EQ(1u, log.Writer().Count("Root (ObjectType, Root)"));
}

// ---------------------------------------------------------------------------------------
// Bounds: slices of received work, the paced whole tree, unacknowledged bytes, ranks

namespace
{

// Applies exactly `entries` received entries per Update, whatever the time.
Sync::SyncManagerImpl::Limits SliceOf(unsigned int entries)
{
    // With a budget of zero the time is already up at the first look at the clock, and the clock
    // is looked at after `entries` entries. The slice size then no longer depends on the speed of
    // the machine.
    Sync::SyncManagerImpl::Limits limits;
    limits.sliceBudget = std::chrono::microseconds(0);
    limits.entriesPerClockCheck = entries;
    return limits;
}

// Texts enough for a whole tree of about `mebibytes` MiB, several change lists.
void FillWithTexts(const ref_ptr<ObjectElement>& root, const std::string& prefix, int mebibytes)
{
    // A thousand texts of 1000 bytes for each MiB, named prefix0, prefix1 and so on. Zero creates
    // none, which one test uses for a side without texts.
    const std::string text(1000, 't');
    for (int i = 0; i < mebibytes * 1000; ++i)
    {
        ASSERT_TRUE(root->CreateStringElement(Str(prefix + std::to_string(i)), Str(text)));
    }
}

// Children of the root whose names start with `prefix`.
int CountNamed(const ref_ptr<ObjectElement>& root, const std::string& prefix)
{
    int n = 0;
    for (int i = 0; i < root->GetElementCount(); ++i)
    {
        // Compares just the first characters of the name, as many as the prefix has; a name
        // shorter than the prefix does not match.
        n += root->GetElementAt(i)->GetName()->GetString().compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

} // namespace

// Received work is cut into slices of ten. Each slice is applied in order, announced as a batch
// and acknowledged up to exactly what has been applied, never up to what merely waits.
TEST_F(RawPeerTest, ReceivedOperationsAreAppliedInSlicesInOrderAndAcknowledgedAsApplied)
{
    local.Impl().SetLimits(SliceOf(10));
    CountingSyncListener listener;
    ASSERT_TRUE(local.manager->RegisterListener(&listener));
    OpenStream(); // the root went out as operation 0

    const int kEntries = 46; // the root and 45 ints: five slices, the last of six
    std::vector<Entry> entries{{0, 0, RootCreate()}};
    for (int i = 1; i < kEntries; ++i)
    {
        // Entry i has i operations before it and acknowledges one of ours, the root. Nothing of
        // ours is left open, so from then on IsFullySynced depends on the waiting entries alone.
        entries.push_back({i, 1, IntCreate("e" + std::to_string(i), 1000 + i, i)});
    }
    mine->Receive(ChangeList(entries));
    EXPECT_FALSE(local.manager->IsFullySynced());

    int applied = 0;
    for (int update = 1; applied < kEntries; ++update)
    {
        ASSERT_LE(update, 5);
        local.manager->Update();
        applied = std::min(applied + 10, kEntries);

        // What was received first is applied first, and nothing after it.
        ASSERT_EQ(applied - 1, local.Root()->GetElementCount()) << "update " << update;
        for (int i = 0; i < applied - 1; ++i)
        {
            EXPECT_EQ("e" + std::to_string(i + 1), local.Root()->GetElementAt(i)->GetName()->GetString());
        }
        // The peer is told of exactly what has been applied: a lone Ack stamped
        // (operations written 1, received `applied`). To the server an Ack waits one
        // Update, so every other Update sends one.
        const std::vector<Bytes> lists = theirs->TakePending();
        // Updates 2 and 4 send Acks for 20 and 40. Update 5 applies the last six entries and holds
        // its Ack, which is why one more Update follows the loop.
        ASSERT_EQ(update % 2 == 0 ? 1u : 0u, lists.size()) << "update " << update;
        if (!lists.empty())
        {
            // The sent count stays 1 however many Acks have gone out, so Acks do not count as
            // operations in the stream.
            EXPECT_EQ(std::make_tuple(1, 1, applied, kAck), ListHead(lists[0])) << "update " << update;
        }
        // Each slice is announced as a batch of its own.
        EXPECT_EQ(update, listener.begins);

        const bool rest = applied < kEntries;
        // Pending work means either entries still waiting or an Ack held back in this Update.
        // After Update 5 it is the Ack alone.
        EXPECT_EQ(rest || lists.empty(), local.Impl().HasPendingWork()) << "update " << update;
        // An Ack that is still owed does not count against being in step. After Update 5 the
        // manager is fully synced although it has pending work.
        EXPECT_EQ(!rest, local.manager->IsFullySynced()) << "update " << update;
    }
    // The last slice's Ack goes with the next Update.
    local.manager->Update();
    const std::vector<Bytes> last = theirs->TakePending();
    ASSERT_EQ(1u, last.size());
    EXPECT_EQ(kEntries, ReadInt(last[0], 10));
    EXPECT_FALSE(local.Impl().HasPendingWork());
    EXPECT_TRUE(mine->IsConnected());
}

// One peer with a long backlog must not keep the others waiting: a slice that runs out with one
// peer is followed by a slice for the next.
TEST(SyncManagerTest, PeersTakeTurnsWhenTheSliceRunsOut)
{
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    server.Impl().SetLimits(SliceOf(10));
    struct RawClient
    {
        std::string prefix;
        ref_ptr<InMemoryConnection> mine;
        ref_ptr<InMemoryConnection> theirs;
    };
    std::vector<RawClient> clients{{"a", nullptr, nullptr}, {"b", nullptr, nullptr}};
    int systemID = 500;
    for (RawClient& c : clients)
    {
        auto pair = InMemoryConnection::CreatePair(true);
        c.mine = pair.first;
        c.theirs = pair.second;
        server.manager->AddConnection(c.mine);
        // Counted up for each client, which gives 501 and 502. The IDs must differ, or the second
        // client would be refused as a duplicate.
        ++systemID;
        c.mine->Receive(Identity(AuthorityLevel::PrimaryClient, systemID, c.prefix, systemID));
    }
    server.manager->Update(); // both get the server's root
    for (size_t k = 0; k < clients.size(); ++k)
    {
        // The root and 30 ints each.
        std::vector<Entry> entries{{0, 0, RootCreate(AuthorityLevel::PrimaryClient)}};
        for (int i = 1; i <= 30; ++i)
        {
            // The GUIDs are 101 to 130 for the first client and 201 to 230 for the second, so that
            // the two never create the same element.
            entries.push_back({i, 1, IntCreate(clients[k].prefix + std::to_string(i), 100 * (static_cast<long long>(k) + 1) + i, i)});
        }
        clients[k].mine->Receive(ChangeList(entries));
    }

    // Ten entries per Update, each peer in turn: a's root and 9 ints, then b's, and so on;
    // the last Update finishes both.
    const std::vector<std::pair<int, int>> expected{{9, 0}, {9, 9}, {19, 9}, {19, 19}, {29, 19}, {29, 29}, {30, 30}};
    for (size_t update = 0; update < expected.size(); ++update)
    {
        server.manager->Update();
        EXPECT_EQ(expected[update].first, CountNamed(server.Root(), "a")) << "update " << update + 1;
        EXPECT_EQ(expected[update].second, CountNamed(server.Root(), "b")) << "update " << update + 1;
    }
    EXPECT_FALSE(server.Impl().HasPendingWork());
}

TEST(SyncManagerTest, ChangesMadeWhileReceivedOperationsWaitConverge)
{
    // The server's changes reach a client that applies two entries per Update; meanwhile
    // the client changes the same elements. Its changes are stamped with what it had
    // applied, so both sides transform them against the waiting ones.
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    SyncParticipant other(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Bob", 8);
    // Small enough that the server's eight changes per round cannot all be applied before the
    // client makes its own.
    client.Impl().SetLimits(SliceOf(2));
    SyncTestNetwork net;
    net.Add(server);
    net.Add(client);
    net.Add(other);
    const SyncLink toClient = net.Link(server, client);
    net.Link(server, other);
    server.Root()->CreateIntElement(Str("x"), 0);
    ref_ptr<IntArrayElement> list = server.Root()->CreateIntArrayElement(Str("list"));
    list->InsertValue(0, 1);
    ASSERT_TRUE(net.Settle());

    for (int round = 0; round < 5; ++round)
    {
        // The server: a run of changes, the contested ones last.
        for (int i = 0; i < 6; ++i)
        {
            // These six come first, so the client's two applied entries do not reach the changes
            // to x and the list, which are still waiting when the client touches the same places.
            server.Root()->CreateIntElement(Str("s" + std::to_string(round) + "_" + std::to_string(i)), i);
        }
        IntElement::Cast(server.Root()->GetElement(Str("x")))->SetValue(100 + round);
        IntArrayElement::Cast(server.Root()->GetElement(Str("list")))->InsertValue(0, 100 + round);
        server.manager->Update();
        toClient.b->DeliverAll();
        client.manager->Update(); // two of them applied, the rest waits
        ASSERT_TRUE(client.Impl().HasPendingWork());

        // The client, while they wait: the same element, the same array position, and an
        // element of its own.
        IntElement::Cast(client.Root()->GetElement(Str("x")))->SetValue(200 + round);
        const ref_ptr<IntArrayElement> mine = IntArrayElement::Cast(client.Root()->GetElement(Str("list")));
        mine->InsertValue(0, 200 + round);
        // Sets the last entry by its index, without adding one. The waiting inserts at index 0
        // shift that entry, so the index has to be moved along on the way or another entry would
        // be overwritten.
        mine->SetValue(mine->GetCount() - 1, 300 + round);
        client.Root()->CreateIntElement(Str("c" + std::to_string(round)), round);
        other.Root()->CreateIntElement(Str("o" + std::to_string(round)), round);
        client.manager->Update();
    }
    // The limit of two entries per Update still applies and the client has a backlog from every
    // round, so settling gets a generous number of rounds.
    ASSERT_TRUE(net.Settle(2000));

    const Korvix::Test::TreeSnapshot expected = Korvix::Test::TakeSnapshot(server.Root());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(expected, Korvix::Test::TakeSnapshot(client.Root())));
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(expected, Korvix::Test::TakeSnapshot(other.Root())));
    // The server outranks the client on the contested value.
    EXPECT_EQ(104, IntElement::Cast(client.Root()->GetElement(Str("x")))->GetValue());
    // One entry from the start, then five inserts from the server and five from the client.
    EXPECT_EQ(11, IntArrayElement::Cast(client.Root()->GetElement(Str("list")))->GetCount());
    for (SyncParticipant* p : {&server, &client, &other})
    {
        EXPECT_TRUE(p->manager->IsFullySynced());
    }
}

TEST_F(RawPeerTest, AWholeTreeGoesOutOnePieceAtATimeAndLaterChangesFollowIt)
{
    FillWithTexts(local.Root(), "s", 3);
    OpenStream();
    // The identity and the first piece only.
    ASSERT_EQ(2u, sent.size());
    int written = ReadInt(sent[1], 2);

    // Nothing more while the peer has not acknowledged the whole piece, however many
    // Updates run and whatever is changed meanwhile.
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
    // One less than the piece holds. An acknowledgement of nearly everything must not release the
    // next piece.
    mine->Receive(ChangeList({{0, written - 1, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
    // Two operations made while the tree is still going out, a creation and a change of value.
    // They have to wait behind the remaining pieces and then follow in order.
    local.Root()->CreateIntElement(Str("later"), 1);
    IntElement::Cast(local.Root()->GetElement(Str("later")))->SetValue(2);
    local.manager->Update();
    EXPECT_EQ(0u, theirs->GetPendingCount());
    EXPECT_FALSE(local.manager->IsFullySynced());

    // Each acknowledgement of everything written lets exactly one more piece go.
    for (int pieces = 1;; ++pieces)
    {
        // Three MiB need far fewer pieces. The bound stops the loop if an acknowledgement kept
        // releasing new lists without end.
        ASSERT_LT(pieces, 10);
        mine->Receive(ChangeList({{0, written, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
        local.manager->Update();
        const std::vector<Bytes> more = theirs->TakePending();
        if (more.empty())
        {
            break;
        }
        ASSERT_EQ(1u, more.size()) << "after piece " << pieces;
        EXPECT_EQ(written, ReadInt(more[0], 6)) << "the piece continues the stream";
        written += ReadInt(more[0], 2);
        sent.push_back(more[0]);
    }
    // The tree, then the two later changes.
    EXPECT_EQ(3000 + 1 + 2, written);
    EXPECT_TRUE(local.manager->IsFullySynced());

    // A manager that receives the pieces ends with the same tree, the later value included.
    SyncParticipant other(MessageID::SyncData, AuthorityLevel::Server, "Server", -1);
    auto pair = InMemoryConnection::CreatePair(true);
    other.manager->AddConnection(pair.first);
    pair.first->Receive(Identity(AuthorityLevel::PrimaryClient, 77, "Ann", 7));
    other.manager->Update();
    for (size_t i = 1; i < sent.size(); ++i)
    {
        pair.first->Receive(sent[i]);
    }
    for (int updates = 0; updates < 1000 && other.Impl().HasPendingWork(); ++updates)
    {
        other.manager->Update();
    }
    EXPECT_TRUE(pair.first->IsConnected());
    EXPECT_EQ(2, IntElement::Cast(other.Root()->GetElement(Str("later")))->GetValue());
    EXPECT_EQ("", Korvix::Test::DescribeDifferences(Korvix::Test::TakeSnapshot(local.Root()),
                                                     Korvix::Test::TakeSnapshot(other.Root())));
}

TEST(SyncManagerTest, ALateJoinerHasOnePieceInFlightAndIsNotInStepUntilTheTreeIsWhole)
{
    SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
    SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
    // Slices of 500 make the client need several Updates for each piece, so the states between two
    // slices are looked at too.
    client.Impl().SetLimits(SliceOf(500));
    FillWithTexts(server.Root(), "s", 3);
    const Korvix::Test::TreeSnapshot expected = Korvix::Test::TakeSnapshot(server.Root());
    SyncTestNetwork net;
    // The participants are linked but not added to the network, since this test calls Update on
    // each itself to look at every step. The two deliveries below exchange the identities.
    const SyncLink link = net.Link(server, client);
    link.a->DeliverAll();
    link.b->DeliverAll();

    bool whole = false;
    int rounds = 0;
    for (; rounds < 200; ++rounds)
    {
        server.manager->Update();
        // Waiting for the client: at most one message, a piece or an acknowledgement.
        EXPECT_LE(link.b->GetPendingCount(), 1u) << "round " << rounds;
        link.b->DeliverAll();
        do
        {
            client.manager->Update();
            whole = Korvix::Test::TakeSnapshot(client.Root()) == expected;
            if (!whole)
            {
                // Between two pieces nothing waits in the client's queue, yet its tree is still
                // incomplete. It must not report itself in step at that moment.
                EXPECT_FALSE(client.manager->IsFullySynced()) << "round " << rounds;
            }
        } while (client.Impl().HasPendingWork());
        link.a->DeliverAll();
        if (whole && client.manager->IsFullySynced() && server.manager->IsFullySynced())
        {
            break;
        }
    }
    EXPECT_TRUE(whole);
    EXPECT_TRUE(client.manager->IsFullySynced());
    // Guards the test itself: if the whole tree fitted into one piece, the loop would end early
    // and the checks above would have shown nothing about pacing.
    EXPECT_GE(rounds, 3) << "the tree came in one piece";
}

TEST(SyncManagerTest, TreesOfSeveralPiecesCrossAndConverge)
{
    // Both sides send a whole tree of several pieces at once, and change the same
    // elements while they go; the client's tree is the longer one. Each side keeps
    // acknowledging what it receives while its own pieces wait, so what waits is sent
    // transformed against what was received meanwhile: the client's inserts, which lose
    // to the server's at the same index, must arrive moved.
    struct Case
    {
        // The sizes of the two trees. With {2, 2} both sides send several pieces at once; with {0,
        // 3} the server is done quickly while the client still has pieces waiting.
        int serverMebibytes;
        int clientMebibytes;
    };
    for (const Case& c : {Case{2, 2}, Case{0, 3}})
    {
        const std::string name = std::to_string(c.serverMebibytes) + " and " + std::to_string(c.clientMebibytes) + " MiB";
        SyncParticipant server(MessageID::SyncData, AuthorityLevel::Server, "SessionServer", -1);
        SyncParticipant client(MessageID::SyncData, AuthorityLevel::PrimaryClient, "Ann", 7);
        FillWithTexts(server.Root(), "s", c.serverMebibytes);
        FillWithTexts(client.Root(), "c", c.clientMebibytes);
        for (SyncParticipant* p : {&server, &client})
        {
            // The same element on both sides, with different values, and an array each.
            p->Root()->CreateIntElement(Str("both"), p == &server ? 1 : 2);
            // Both arrays get the same GUID, so their single entries are merged into one array of
            // two.
            p->Root()->CreateIntArrayElement(Str("arr"))->InsertValue(0, p == &server ? 10 : 20);
        }
        SyncTestNetwork net;
        net.Add(server);
        net.Add(client);
        const SyncLink link = net.Link(server, client);
        for (int round = 0; round < 6; ++round)
        {
            link.a->DeliverAll();
            link.b->DeliverAll();
            server.manager->Update();
            client.manager->Update();
            for (SyncParticipant* p : {&server, &client})
            {
                const int base = p == &server ? 100 : 200;
                p->Root()->CreateIntElement(Str((p == &server ? "ns" : "nc") + std::to_string(round)), round);
                IntElement::Cast(p->Root()->GetElement(Str("both")))->SetValue(base + round);
                IntArrayElement::Cast(p->Root()->GetElement(Str("arr")))->InsertValue(0, base + round);
            }
        }
        ASSERT_TRUE(net.Settle(2000)) << name;

        EXPECT_EQ("", Korvix::Test::DescribeDifferences(Korvix::Test::TakeSnapshot(server.Root()),
                                                         Korvix::Test::TakeSnapshot(client.Root())))
            << name;
        // The texts of both sides, plus "both" and "arr", plus six new ints from each side: 4014
        // for the first case and 3014 for the second.
        EXPECT_EQ((c.serverMebibytes + c.clientMebibytes) * 1000 + 2 + 12, server.Root()->GetElementCount()) << name;
        // The server's last value, 100 + 5, beats the client's 205 because the server ranks
        // higher.
        EXPECT_EQ(105, IntElement::Cast(client.Root()->GetElement(Str("both")))->GetValue()) << name;
        // The two first entries plus six inserts from each side. None was lost or doubled on its
        // way through the waiting pieces.
        EXPECT_EQ(14, IntArrayElement::Cast(client.Root()->GetElement(Str("arr")))->GetCount()) << name;
        EXPECT_TRUE(server.manager->IsFullySynced()) << name;
        EXPECT_TRUE(client.manager->IsFullySynced()) << name;
        EXPECT_TRUE(link.a->IsConnected()) << name;
    }
}

TEST_F(RawPeerTest, APeerThatStaysOverTheUnacknowledgedBoundIsClosed)
{
    Sync::SyncManagerImpl::Clock::time_point now;
    Sync::SyncManagerImpl::Limits limits;
    limits.maxUnacknowledgedBytes = 1000;
    limits.clock = [&now] { return now; };
    local.Impl().SetLimits(limits);
    // Turns fractions of a second into the clock's own unit, so that the test can step to just
    // before a deadline and then exactly onto it.
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Sync::SyncManagerImpl::Clock::duration>(std::chrono::duration<double>(s));
    };
    // A tree far larger than the bound does not count.
    FillWithTexts(local.Root(), "s", 2);
    OpenStream();
    // A full minute passes with the first piece unacknowledged, although it is far beyond the
    // bound of 1000 bytes. The link must survive that, as a slow peer may need the time for a
    // large tree.
    now += seconds(60);
    local.manager->Update();
    EXPECT_TRUE(mine->IsConnected());
    int written = ReadInt(sent[1], 2);
    // Acknowledges the tree piece by piece. The loop's last clause stores each piece; an empty
    // answer leaves through the break. After this nothing is unacknowledged and the bound applies
    // to what follows.
    for (std::vector<Bytes> more;; sent.insert(sent.end(), more.begin(), more.end()))
    {
        mine->Receive(ChangeList({{0, written, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
        local.manager->Update();
        more = theirs->TakePending();
        if (more.empty())
        {
            break;
        }
        written += ReadInt(more[0], 2);
    }

    // Changes the peer does not acknowledge: over the bound from now on.
    const auto change = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            local.Root()->CreateIntElement(Str("n" + std::to_string(written)), 1);
            ++written;
        }
        local.manager->Update();
        theirs->TakePending();
    };
    Sync::SyncManagerImpl::Clock::time_point due;
    EXPECT_FALSE(local.Impl().GetNextDeadline(due));
    // Forty creations take about 46 bytes each on the wire, some 1800 bytes in all, which is well
    // over the bound of 1000.
    change(40);
    const Sync::SyncManagerImpl::Clock::time_point over = now;
    ASSERT_TRUE(local.Impl().GetNextDeadline(due));
    // The peer has ten seconds from the moment the bound was crossed. The deadline is offered to
    // the owner, who can then wake up in time for it.
    EXPECT_EQ(over + seconds(10), due);
    now += seconds(9.9);
    local.manager->Update();
    EXPECT_TRUE(mine->IsConnected());

    // Acknowledged in time: under the bound again, and a new spell over it counts afresh.
    mine->Receive(ChangeList({{0, written, new Sync::AckOperation(AuthorityLevel::Unassigned)}}));
    local.manager->Update();
    EXPECT_FALSE(local.Impl().GetNextDeadline(due));
    change(40);
    now += seconds(9.9);
    local.manager->Update();
    // By now 19.8 seconds have passed since the first crossing but just 9.9 since the second. A
    // count that was not started afresh would have closed the link.
    EXPECT_TRUE(mine->IsConnected());
    EXPECT_EQ(0u, log.Writer().Count("unacknowledged"));

    // Completes the ten seconds, so the link closes at the deadline itself and not one Update
    // later.
    now += seconds(0.1);
    local.manager->Update();
    EXPECT_FALSE(mine->IsConnected());
    EXPECT_EQ(1u, log.Writer().Count("unacknowledged", static_cast<int>(LogSeverity::Error)));
    EXPECT_EQ(1u, log.Writer().Count("Sync peer Server at in-memory has left"));
    EXPECT_FALSE(local.Impl().GetNextDeadline(due));
}

// A lower number is a higher rank: 0 is the server, 1 a primary client, 2 a secondary client. A
// connection can be given the highest rank that its peer may claim, and a claim above it is
// refused even if the level itself is valid.
TEST(SyncManagerTest, AnIdentityMayClaimNoHigherRankThanItsConnectionAllows)
{
    enum Outcome
    {
        kAccepted,
        kAboveItsConnection,
        kRefusedOtherwise, // an unknown level, or the receiver's own
    };
    // One kind of connection with the expected outcome for each claim. `highest` is used just when
    // `limited` is set; the last row sets no limit, so there the server's rank may be claimed.
    struct Row
    {
        const char* connection;
        AuthorityLevel local;
        bool limited;
        AuthorityLevel highest;
        Outcome byClaim[5]; // claims 0, 1, 2, 3 and 200
    };
    const Row rows[] = {
        {"a session's client, at the server", AuthorityLevel::Server, true, AuthorityLevel::PrimaryClient,
         {kAboveItsConnection, kAccepted, kAccepted, kRefusedOtherwise, kRefusedOtherwise}},
        {"a paired secondary, at its primary", AuthorityLevel::PrimaryClient, true, AuthorityLevel::SecondaryClient,
         {kAboveItsConnection, kAboveItsConnection, kAccepted, kRefusedOtherwise, kRefusedOtherwise}},
        {"a paired primary, at its secondary", AuthorityLevel::SecondaryClient, true, AuthorityLevel::PrimaryClient,
         {kAboveItsConnection, kAccepted, kRefusedOtherwise, kRefusedOtherwise, kRefusedOtherwise}},
        {"the server, at a client", AuthorityLevel::PrimaryClient, false, AuthorityLevel::Server,
         {kAccepted, kRefusedOtherwise, kAccepted, kRefusedOtherwise, kRefusedOtherwise}},
    };
    const unsigned char claims[] = {0, 1, 2, 3, 200};

    Korvix::Test::ScopedTestLogger log;
    for (const Row& row : rows)
    {
        for (size_t c = 0; c < 5; ++c)
        {
            const std::string name = std::string(row.connection) + ", claiming " + std::to_string(claims[c]);
            log.Writer().Clear();
            SyncParticipant p(MessageID::SyncData, row.local, "Me", 7);
            auto pair = InMemoryConnection::CreatePair(true);
            p.manager->AddConnection(pair.first);
            if (row.limited)
            {
                // The limit belongs to the connection's record, so the connection must have been
                // added first, and the limit must be set before the identity arrives.
                ASSERT_TRUE(p.Impl().SetPeerHighestRank(pair.first, row.highest));
            }
            pair.second->TakePending();

            pair.first->Receive(Identity(claims[c], 4242, "Claimant", 9));
            p.manager->Update();

            const Outcome outcome = row.byClaim[c];
            // Both kinds of refusal close the link. They are told apart further down by the logged
            // text.
            EXPECT_EQ(outcome == kAccepted, pair.first->IsConnected()) << name;
            // Accepted: the whole tree goes to the peer.
            EXPECT_EQ(outcome == kAccepted ? 1u : 0u, pair.second->TakePending().size()) << name;
            // The text about rank appears for claims above the limit alone. An unknown level, or
            // one equal to the receiver's own, is refused for another reason and must not be
            // reported as this one.
            EXPECT_EQ(outcome == kAboveItsConnection ? 1u : 0u,
                      log.Writer().Count("Sync peer Claimant at in-memory refused: an identity claiming authority level " +
                                             std::to_string(claims[c]) + ", a higher rank than its connection allows",
                                         static_cast<int>(LogSeverity::Error)))
                << name;
        }
    }
}
