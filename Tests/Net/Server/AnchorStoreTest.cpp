// ctest: labels=net
//
// The session server's room and anchor store with clients that share the internal tree:
// rooms appear in the store when a client creates them; uploads are stored, answered and
// announced to the other connections; downloads serve the stored bytes to any client;
// hostile requests are dropped or refused without harm; rooms close when their last user
// goes unless they are kept open. Most cases run over in-memory connections that carry
// both the tree (149) and the anchors (150); one runs the anchor traffic over sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Private/Rooms/RoomImpl.h"
#include "Private/Rooms/RoomMessage.h"
#include "Public/XSocketManager.h"
#include "Server/Core/ServerRoomManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/SyncTestNetwork.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::InMemoryConnection;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::SyncParticipant;
using Korvix::Test::SyncTestNetwork;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

using Korvix::Test::Str;

// Joins the parts in the order given, and an empty part adds nothing. Expected replies and
// hand-made request bodies are both built with it, so a nested brace such as {{type, 0},
// String(reason)} reads as one two-byte part followed by another part.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Writes the eight bytes from the highest down, so Int64(4) is seven zero bytes and then 4. The
// cast keeps the low eight bits of each shifted value.
Bytes Int64(long long value)
{
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        bytes.push_back(static_cast<unsigned char>(value >> shift));
    }
    return bytes;
}

// Takes the lower half of the eight-byte form, which is the same number in four bytes. A negative
// value keeps its two's complement pattern: Int32(-3) gives FF FF FF FD.
Bytes Int32(int value)
{
    const Bytes wide = Int64(value);
    return Bytes(wide.begin() + 4, wide.end());
}

// A two-byte length, high byte first, then the characters with no terminator: "a" becomes 0, 1,
// 'a'. The length prefix holds at most 65535, so longer text would not match its own count.
Bytes String(const std::string& text)
{
    return Concat({{static_cast<unsigned char>(text.size() >> 8), static_cast<unsigned char>(text.size())},
                   Bytes(text.begin(), text.end())});
}

// Bodies (after the identifier byte) the server sends.
const Bytes kUploadOk = {RoomMessageType::UploadResponse, 1};

// The byte after the type is 0 here and 1 in kUploadOk. Whole bodies are compared, so the wording
// of the reason is part of what the tests pin down.
Bytes UploadFailed(const std::string& reason)
{
    return Concat({{RoomMessageType::UploadResponse, 0}, String(reason)});
}

// The byte count stands between the success flag and the data: DownloadOk({2}) ends in 0, 0, 0, 1,
// 2.
Bytes DownloadOk(const Bytes& data)
{
    return Concat({{RoomMessageType::DownloadResponse, 1}, Int32(static_cast<int>(data.size())), data});
}

Bytes DownloadFailed(const std::string& reason)
{
    return Concat({{RoomMessageType::DownloadResponse, 0}, String(reason)});
}

// Carries the room but not the anchor's name, so uploads of "a" and "b" to room 4 are announced
// with identical bodies.
Bytes AnchorsChanged(long long roomID)
{
    return Concat({{RoomMessageType::AnchorsChanged}, Int64(roomID)});
}

// Builds the request with the library's own writer, while replies are checked against bytes
// assembled by hand above. Reliable ordered delivery on one channel is what lets a test expect
// replies in the order of its requests.
void SendUpload(const ref_ptr<NetworkConnection>& connection, long long roomID, const std::string& name,
                const Bytes& data)
{
    const ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(MessageID::RoomAnchors);
    WriteUploadRequest(*msg, roomID, Str(name), data.data(), static_cast<int>(data.size()));
    connection->Send(msg, MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms);
}

void SendDownload(const ref_ptr<NetworkConnection>& connection, long long roomID, const std::string& name)
{
    const ref_ptr<NetworkOutMessage> msg = connection->CreateMessage(MessageID::RoomAnchors);
    WriteDownloadRequest(*msg, roomID, Str(name));
    connection->Send(msg, MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms);
}

// A null parent gives null, so lookups can be nested: if "RoomMgr" or the room is missing, the
// outer call returns null instead of dereferencing it.
ref_ptr<ObjectElement> Child(const ref_ptr<ObjectElement>& parent, const std::string& name)
{
    return parent ? ObjectElement::Cast(parent->GetElement(Str(name))) : nullptr;
}

// A null parent ends the loop before its first step, so an empty result means either no children
// or no parent. A test that needs the parent to exist has to check that separately.
std::vector<std::string> ChildNames(const ref_ptr<ObjectElement>& parent)
{
    std::vector<std::string> names;
    for (int i = 0; parent && i < parent->GetElementCount(); ++i)
    {
        names.push_back(parent->GetElementAt(i)->GetName()->GetString());
    }
    return names;
}

// One client: its internal tree, the "RoomMgr" its room manager would create, a room
// object for every room a peer creates there, and what arrives on message 150.
class Client : public ObjectElementListener
{
public:
    // Listening on "RoomMgr" starts here, before the fixture links the participant to the server,
    // so no room a peer adds can arrive unnoticed. The listener is this object itself, which must
    // therefore stay where it was built.
    Client(const std::string& name, int userID)
        : participant(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, name, userID)
        , listeners(RoomImpl::Listeners::Create())
    {
        roomMgr = participant.Root()->CreateObjectElement(Str("RoomMgr"), Str("RoomManager"), nullptr);
        roomMgr->AddListener(this);
    }

    // Only objects of type "Room" get a room object, bound to the element that arrived. Rooms this
    // client makes are recorded by CreateRoom instead.
    void OnElementAdded(const ref_ptr<Element>& element) override
    {
        const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
        if (object && object->GetObjectType()->GetString() == "Room")
        {
            ref_ptr<RoomImpl> room(new RoomImpl(listeners));
            room->BindRemote(element);
            rooms.push_back(room);
        }
    }

    // A room this client creates with itself in it, as its room manager would.
    ref_ptr<RoomImpl> CreateRoom(long long roomID, bool keepOpen)
    {
        ref_ptr<RoomImpl> room(new RoomImpl(listeners, Str("Room"), roomID, keepOpen));
        // The element's name is built from the ID, so room 4 is found in the trees as "Room4",
        // although the room's own name is just "Room".
        EXPECT_TRUE(room->BindLocal(roomMgr, "Room" + std::to_string(roomID), nullptr));
        // The creator takes index 0, the entry the closing test later removes to empty the list.
        room->GetUserArray().Insert(0, participant.user->GetID());
        rooms.push_back(room);
        return room;
    }

    // The pointer is borrowed from the rooms list, and null means this client has not seen a room
    // with that ID.
    RoomImpl* FindRoom(long long roomID) const
    {
        for (const ref_ptr<RoomImpl>& room : rooms)
        {
            if (room->GetID() == roomID)
            {
                return room.get();
            }
        }
        return nullptr;
    }

    // The message 150 bodies received since the last call.
    std::vector<Bytes> TakeReceived()
    {
        std::vector<Bytes> bodies = received.Bodies();
        // The listener keeps all bodies, so m_taken marks where the unread ones begin: with three
        // bodies and m_taken at 1, the last two are returned. Calling this and ignoring the result
        // discards what has arrived so far.
        std::vector<Bytes> fresh(bodies.begin() + static_cast<long>(m_taken), bodies.end());
        m_taken = bodies.size();
        return fresh;
    }

    SyncParticipant participant;
    ref_ptr<RoomImpl::Listeners> listeners;
    ref_ptr<ObjectElement> roomMgr;
    // Nothing is taken out when a room closes, so FindRoom can still return a room whose element
    // is gone. Tests of a deletion look in the tree with Child instead.
    std::vector<ref_ptr<RoomImpl>> rooms;
    ref_ptr<InMemoryConnection> connection;  // this client's end
    ref_ptr<InMemoryConnection> serverSide;  // the session's end
    RecordingConnectionListener received;

private:
    size_t m_taken = 0;
};

// A session's internal tree with its store, and three joined clients, X, Y and Z, each on
// one connection that carries both the tree and the anchors.
class AnchorStoreTest : public ::testing::Test
{
protected:
    // The store is attached to the server's tree before any client is linked. The user IDs 1, 2
    // and 3 are the ones the tests put into user lists and pass to OnUserLeft.
    AnchorStoreTest()
        : server(MessageID::InternalSyncData, AuthorityLevel::Server, "SessionServer", -1)
        , store(new ServerRoomManager(server.manager))
        , x("X", 1)
        , y("Y", 2)
        , z("Z", 3)
    {
        net.Add(server);
        for (Client* client : {&x, &y, &z})
        {
            net.Add(client->participant);
            // The server is passed first, so link.a is its end and link.b the client's. The store
            // is given only the server's end.
            const Korvix::Test::SyncLink link = net.Link(server, client->participant);
            client->serverSide = link.a;
            client->connection = link.b;
            client->connection->AddListener(MessageID::RoomAnchors, &client->received);
            store->AddConnection(link.a);
        }
        // Lets the first exchange of the trees finish, so each test starts with the four
        // participants in agreement and no traffic under way.
        EXPECT_TRUE(net.Settle());
    }

    ref_ptr<ObjectElement> ServerRoomElement(long long roomID)
    {
        return Child(Child(server.Root(), "RoomMgr"), "Room" + std::to_string(roomID));
    }

    std::vector<std::string> ServerAnchorNames(long long roomID)
    {
        return ChildNames(Child(ServerRoomElement(roomID), "Anchors"));
    }

    // Declared first, so it is in place before the other members are built and is destroyed after
    // them; their log lines are captured too.
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server;
    ref_ptr<ServerRoomManager> store;
    Client x;
    Client y;
    Client z;
    // Declared last, so it is destroyed before the participants that were added to it.
    SyncTestNetwork net;
};

} // namespace

// The uploader gets the response and no announcement; the other connections get the announcement
// and no response.
TEST_F(AnchorStoreTest, AnUploadIsStoredAnsweredAndAnnouncedToTheOtherConnections)
{
    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    // A registered connection that is not connected hears nothing.
    auto idle = InMemoryConnection::CreatePair(false);
    store->AddConnection(idle.first);

    SendUpload(x.connection, 4, "a", {1, 2, 3});
    ASSERT_TRUE(net.Settle());

    EXPECT_THAT(x.TakeReceived(), ElementsAre(kUploadOk));
    EXPECT_THAT(y.TakeReceived(), ElementsAre(AnchorsChanged(4)));
    EXPECT_THAT(z.TakeReceived(), ElementsAre(AnchorsChanged(4)));
    EXPECT_EQ(0u, idle.second->GetPendingCount());
    // Together with the empty queue this shows that the store passed over the idle connection,
    // rather than trying to send on it and failing.
    EXPECT_EQ(0u, log.Writer().Count("not connected"));

    // The name reaches every tree; the bytes do not.
    EXPECT_THAT(ServerAnchorNames(4), ElementsAre("a"));
    for (Client* client : {&x, &y, &z})
    {
        const RoomImpl* room = client->FindRoom(4);
        ASSERT_NE(nullptr, room);
        ASSERT_EQ(1, room->GetAnchorCount());
        EXPECT_EQ("a", room->GetAnchorName(0)->GetString());
        // The anchor's element carries the ID the fixture gave the server, not the uploader's 1.
        EXPECT_EQ(-1, Child(Child(Child(client->roomMgr, "Room4"), "Anchors"), "a")->GetOwnerID());
    }

    // Any client may fetch it.
    SendDownload(y.connection, 4, "a");
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(y.TakeReceived(), ElementsAre(DownloadOk({1, 2, 3})));
    // A download is answered to the asker alone and is not announced.
    EXPECT_THAT(x.TakeReceived(), IsEmpty());
}

TEST_F(AnchorStoreTest, AnUploadUnderAStoredNameReplacesTheBytesAndKeepsOneElement)
{
    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    SendUpload(x.connection, 4, "a", {1, 2, 3});
    // The second upload of "a" must be handled after X's for the expected bytes to be 5 to 9,
    // though the two travel on different connections.
    SendUpload(z.connection, 4, "a", {5, 6, 7, 8, 9});
    SendUpload(z.connection, 4, "b", {1});
    ASSERT_TRUE(net.Settle());
    // Sent only after the uploads have settled, because nothing orders Y's connection relative to
    // those of X and Z.
    SendDownload(y.connection, 4, "a");
    ASSERT_TRUE(net.Settle());

    // Y uploaded nothing, so it hears of all three uploads, the replacement included.
    EXPECT_THAT(y.TakeReceived(),
                ElementsAre(AnchorsChanged(4), AnchorsChanged(4), AnchorsChanged(4), DownloadOk({5, 6, 7, 8, 9})));
    EXPECT_THAT(ServerAnchorNames(4), ElementsAre("a", "b"));
    ASSERT_NE(nullptr, y.FindRoom(4));
    EXPECT_EQ(2, y.FindRoom(4)->GetAnchorCount());
}

TEST_F(AnchorStoreTest, RequestsForUnknownRoomsOrAnchorsFailWithTheirReason)
{
    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    const struct
    {
        const char* name;
        std::function<void()> send;
        Bytes reply;
    } cases[] = {
        {"upload to a room that does not exist", [&] { SendUpload(x.connection, 5, "a", {1}); },
         UploadFailed("Room not found")},
        {"download from a room that does not exist", [&] { SendDownload(x.connection, 5, "a"); },
         DownloadFailed("Room not found")},
        {"download of a name never uploaded", [&] { SendDownload(x.connection, 4, "a"); },
         DownloadFailed("Anchor name not found")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.send();
        ASSERT_TRUE(net.Settle());
        EXPECT_THAT(x.TakeReceived(), ElementsAre(c.reply));
        // A failed request is not announced, and the next check shows that it leaves no anchor
        // behind in the room that does exist.
        EXPECT_THAT(y.TakeReceived(), IsEmpty());
        EXPECT_THAT(ServerAnchorNames(4), IsEmpty());
    }
}

TEST_F(AnchorStoreTest, HostileRequestsAreDroppedOrRefusedAndTheConnectionStillServes)
{
    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    // A well-formed upload request up to and including the name, so the cases built on it go wrong
    // only in the count or the bytes after it.
    const Bytes uploadHead = Concat({{RoomMessageType::UploadRequest}, Int64(4), String("a")});
    // An empty replies list means the body is dropped without an answer; a body that can be read
    // but has an unusable name is refused with a reason. The length fields are tested against what
    // follows them: a name of length 3 with one character present, or a count of 1 << 30
    // (1,073,741,824) with three bytes. A null logged leaves the log unchecked.
    const struct
    {
        const char* name;
        Bytes body;
        std::vector<Bytes> replies;
        const char* logged;
    } cases[] = {
        {"no sub-type", {}, {}, "Dropped a malformed room message"},
        {"unknown sub-type", {9, 1, 2}, {}, "Dropped a room message of unknown type 9"},
        {"upload cut in the name", {RoomMessageType::UploadRequest, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 'a'}, {},
         "Dropped a malformed room message"},
        {"upload without its count", uploadHead, {}, "Dropped a malformed room message"},
        {"upload count above the bytes", Concat({uploadHead, Int32(1 << 30), {1, 2, 3}}), {},
         "Dropped a malformed room message"},
        {"upload count negative", Concat({uploadHead, Int32(-3), {1, 2, 3}}), {},
         "Dropped a malformed room message"},
        {"upload of no bytes", Concat({uploadHead, Int32(0)}), {}, "Dropped a malformed room message"},
        {"download cut in the room ID", {RoomMessageType::DownloadRequest, 0, 0, 4}, {},
         "Dropped a malformed room message"},
        {"upload with an empty name", Concat({{0}, Int64(4), String(""), Int32(1), {7}}),
         {UploadFailed("Invalid anchor name")}, "anchor name is empty or contains '/'"},
        {"upload with a name holding '/'", Concat({{0}, Int64(4), String("../a"), Int32(1), {7}}),
         {UploadFailed("Invalid anchor name")}, "anchor name is empty or contains '/'"},
        {"download with a name holding '/'", Concat({{2}, Int64(4), String("a/b")}),
         {DownloadFailed("Anchor name not found")}, "anchor name is empty or contains '/'"},
        {"a reply sent to the server", kUploadOk, {}, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Several cases expect the same warning, so the log is emptied to make the count of one
        // apply to this case alone.
        log.Writer().Clear();
        // The body goes out as raw bytes, because the request writers take a name and data and
        // could not produce most of these.
        x.connection->Send(Korvix::Test::MakeRawMessage(x.connection, MessageID::RoomAnchors, c.body),
                           MessagePriority::Low, MessageReliability::ReliableOrdered, MessageChannel::Rooms);
        ASSERT_TRUE(net.Settle());
        EXPECT_EQ(c.replies, x.TakeReceived());
        EXPECT_THAT(y.TakeReceived(), IsEmpty());
        EXPECT_THAT(ServerAnchorNames(4), IsEmpty());
        if (c.logged != nullptr)
        {
            EXPECT_EQ(1u, log.Writer().Count(c.logged, static_cast<int>(LogSeverity::Warning)));
        }
        EXPECT_TRUE(x.connection->IsConnected());
    }

    // The connection that carried all the bodies above now makes an ordinary upload, which shows
    // that none of them left the store unable to read the next message.
    SendUpload(x.connection, 4, "a", {1});
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(x.TakeReceived(), ElementsAre(kUploadOk));
    EXPECT_THAT(ServerAnchorNames(4), ElementsAre("a"));
}

TEST_F(AnchorStoreTest, ARoomLeftByItsLastUserClosesUnlessKeptOpen)
{
    const ref_ptr<RoomImpl> closing = x.CreateRoom(1, false);
    const ref_ptr<RoomImpl> kept = x.CreateRoom(2, true);
    ASSERT_TRUE(net.Settle());
    SendUpload(x.connection, 1, "a", {1});
    SendUpload(x.connection, 2, "a", {2});
    ASSERT_TRUE(net.Settle());
    // Discards the upload replies and announcements, so the final check on Y sees only the answers
    // to its last two requests.
    x.TakeReceived();
    y.TakeReceived();

    // X leaves both rooms: a peer's removal empties each user list on the server.
    closing->GetUserArray().Remove(0);
    kept->GetUserArray().Remove(0);
    ASSERT_TRUE(net.Settle());

    // The closed room's deletion reaches every tree, the leaving client's included.
    EXPECT_FALSE(ServerRoomElement(1));
    EXPECT_FALSE(Child(x.roomMgr, "Room1"));
    EXPECT_FALSE(Child(y.roomMgr, "Room1"));
    EXPECT_TRUE(Child(y.roomMgr, "Room2"));
    // The room kept open also keeps its anchors, and the download below shows that their bytes are
    // still held.
    EXPECT_THAT(ServerAnchorNames(2), ElementsAre("a"));

    // An upload to the closed room fails like one to a room that never existed; it does not bring
    // the room back.
    SendUpload(y.connection, 1, "b", {1});
    SendDownload(y.connection, 2, "a");
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(y.TakeReceived(), ElementsAre(UploadFailed("Room not found"), DownloadOk({2})));
}

TEST_F(AnchorStoreTest, ADepartingUserLeavesEveryRoomAndClosesTheOnesItEmpties)
{
    x.CreateRoom(1, false);
    x.CreateRoom(2, true);
    // Room 3: X, Y, X.
    const ref_ptr<RoomImpl> shared = x.CreateRoom(3, false);
    // With X already at index 0, these two inserts make the list 1, 2, 1.
    shared->GetUserArray().Insert(1, 2);
    shared->GetUserArray().Insert(2, 1);
    ASSERT_TRUE(net.Settle());

    // The session's handling of X's disconnection.
    store->RemoveConnection(x.serverSide);
    store->OnUserLeft(1);
    ASSERT_TRUE(net.Settle());

    EXPECT_FALSE(Child(y.roomMgr, "Room1"));
    ASSERT_NE(nullptr, y.FindRoom(2));
    // Room 2 has lost its only user but remains, because it was created to be kept open.
    EXPECT_EQ(0, y.FindRoom(2)->GetUserCount());
    const RoomImpl* room3 = y.FindRoom(3);
    ASSERT_NE(nullptr, room3);
    // Only the first entry for the departed user goes: 1, 2, 1 becomes 2, 1, and the later 1
    // stays. The room is not empty, so it is not closed.
    ASSERT_EQ(2, room3->GetUserCount());
    EXPECT_EQ(2, room3->GetUserID(0));
    EXPECT_EQ(1, room3->GetUserID(1));

    // X's connection is no longer served.
    SendUpload(y.connection, 2, "a", {1});
    SendDownload(x.connection, 2, "a");
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(y.TakeReceived(), ElementsAre(kUploadOk));
    // X gets neither an answer to its download nor the announcement that Z receives for the same
    // upload.
    EXPECT_THAT(x.TakeReceived(), IsEmpty());
    EXPECT_THAT(z.TakeReceived(), ElementsAre(AnchorsChanged(2)));
}

TEST_F(AnchorStoreTest, ARoomElementDeletedByAPeerLeavesTheStore)
{
    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    // Y did not create the room, and X is still in its user list, so it is the element's removal
    // alone that makes the store forget the room.
    y.roomMgr->RemoveElement(y.roomMgr->GetElement(Str("Room4")));
    ASSERT_TRUE(net.Settle());
    EXPECT_FALSE(ServerRoomElement(4));

    SendUpload(x.connection, 4, "a", {1});
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(x.TakeReceived(), ElementsAre(UploadFailed("Room not found")));
}

// The anchor traffic of two clients over real sockets; the tree still travels in memory.
TEST_F(AnchorStoreTest, AnchorsTravelBetweenClientsOverSockets)
{
    using Korvix::Test::ConnectionEnd;
    using Korvix::Test::TokenHandshakeLogic;

    x.CreateRoom(4, false);
    ASSERT_TRUE(net.Settle());

    const ref_ptr<XSocketManager> serverSockets = XSocketManager::Create();
    const ref_ptr<XSocketManager> clientSockets = XSocketManager::Create();
    ConnectionEnd serverToA(new TokenHandshakeLogic(1, 1));
    ConnectionEnd serverToB(new TokenHandshakeLogic(1, 1));
    ConnectionEnd clientA(new TokenHandshakeLogic(1, 1));
    ConnectionEnd clientB(new TokenHandshakeLogic(1, 1));
    const unsigned short portA = Korvix::Test::FindFreeUdpPort();
    serverToA.Listen(serverSockets, portA);
    // The second port is looked up only after the first is being listened on, so the search finds
    // that one already taken.
    const unsigned short portB = Korvix::Test::FindFreeUdpPort();
    serverToB.Listen(serverSockets, portB);
    ASSERT_NE(0, portA);
    ASSERT_NE(0, portB);
    clientA.Open(clientSockets, portA);
    clientB.Open(clientSockets, portB);
    // Both socket managers have to be pumped, since each side of the handshake advances only with
    // its own. The wait covers both ends, because one can finish before the other.
    ASSERT_TRUE(Korvix::Test::PumpUntil({serverSockets.get(), clientSockets.get()}, [&] {
        return serverToA.Succeeded() && serverToB.Succeeded() && clientA.Connection()->IsConnected() &&
               clientB.Connection()->IsConnected();
    }));

    // These join the three in-memory connections already in the store, so one upload is announced
    // over both kinds.
    store->AddConnection(serverToA.Connection());
    store->AddConnection(serverToB.Connection());
    RecordingConnectionListener atA;
    RecordingConnectionListener atB;
    clientA.Connection()->AddListener(MessageID::RoomAnchors, &atA);
    clientB.Connection()->AddListener(MessageID::RoomAnchors, &atB);

    // Larger than a datagram.
    Bytes anchor(200 * 1024);
    for (size_t i = 0; i < anchor.size(); ++i)
    {
        // The values repeat every 256 bytes and differ within each run: index 36 gives 252 and
        // index 37 gives 259, stored as 3. A piece that is lost or out of place by anything but a
        // multiple of 256 bytes shows up in the comparison.
        anchor[i] = static_cast<unsigned char>(i * 7);
    }
    SendUpload(clientA.Connection(), 4, "table", anchor);
    ASSERT_TRUE(Korvix::Test::PumpUntil({serverSockets.get(), clientSockets.get()},
                                        [&] { return atA.MessageCount() == 1 && atB.MessageCount() == 1; }));
    EXPECT_THAT(atA.Bodies(), ElementsAre(kUploadOk));
    EXPECT_THAT(atB.Bodies(), ElementsAre(AnchorsChanged(4)));

    SendDownload(clientB.Connection(), 4, "table");
    // The recorder still holds the earlier announcement, so the download's reply is the second
    // message, at index 1.
    ASSERT_TRUE(Korvix::Test::PumpUntil({serverSockets.get(), clientSockets.get()},
                                        [&] { return atB.MessageCount() == 2; }));
    // Compares the entire body, including the count: 204800 is sent as 0, 3, 32, 0.
    EXPECT_EQ(DownloadOk(anchor), atB.Bodies()[1]);
    // The in-memory clients heard of the upload too.
    ASSERT_TRUE(net.Settle());
    EXPECT_THAT(x.TakeReceived(), ElementsAre(AnchorsChanged(4)));

    // The store belongs to the fixture and outlives this test's connections, so they are taken out
    // of it before they close.
    store->RemoveConnection(serverToA.Connection());
    store->RemoveConnection(serverToB.Connection());
    clientA.Close();
    clientB.Close();
    serverToA.Close();
    serverToB.Close();
}
