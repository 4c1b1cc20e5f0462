// ctest: labels=unit
//
// The client's room manager over in-memory links: two clients and a server-authority
// participant exchange the internal tree, and the test plays the server's side of
// message 150. Checks the events and their order for the local user's room changes and
// for peers', what a lost session connection leaves, and the anchor transfers with their
// refusals and replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client/Core/RoomManagerImpl.h"
#include "Private/Rooms/RoomMessage.h"
#include "Public/MessageTypes.h"
#include "Public/NetworkConnectionListener.h"
#include "Support/RoomEventRecorder.h"
#include "Support/SyncTestNetwork.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::InMemoryConnection;
using Korvix::Test::RoomEventRecorder;
using Korvix::Test::Str;
using Korvix::Test::SyncLink;
using Korvix::Test::SyncParticipant;
using Korvix::Test::SyncTestNetwork;

namespace
{

typedef std::vector<std::string> Events;
typedef std::vector<unsigned char> Bytes;

const int kAlice = 101;
const int kBob = 102;

// Message 150 as the server would send it, identifier first.
Bytes UploadResponse(bool success, const std::string& reason = "")
{
    Bytes bytes = {MessageID::RoomAnchors, RoomMessageType::UploadResponse, static_cast<unsigned char>(success)};
    if (!success)
    {
        bytes.push_back(static_cast<unsigned char>(reason.size() >> 8));
        bytes.push_back(static_cast<unsigned char>(reason.size()));
        bytes.insert(bytes.end(), reason.begin(), reason.end());
    }
    return bytes;
}

Bytes DownloadSuccess(const Bytes& data, int announced = -1)
{
    const unsigned int count =
        announced < 0 ? static_cast<unsigned int>(data.size()) : static_cast<unsigned int>(announced);
    Bytes bytes = {MessageID::RoomAnchors, RoomMessageType::DownloadResponse, 1,
                   static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                   static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

Bytes DownloadFailure(const std::string& reason)
{
    Bytes bytes = {MessageID::RoomAnchors, RoomMessageType::DownloadResponse, 0,
                   static_cast<unsigned char>(reason.size() >> 8), static_cast<unsigned char>(reason.size())};
    bytes.insert(bytes.end(), reason.begin(), reason.end());
    return bytes;
}

Bytes AnchorsChanged(long long roomID)
{
    Bytes bytes = {MessageID::RoomAnchors, RoomMessageType::AnchorsChanged};
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        bytes.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(roomID) >> shift));
    }
    return bytes;
}

// The server's end of a client's link: keeps the messages 150 the client sends.
class RoomRequestInbox : public NetworkConnectionListener
{
public:
    void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
    {
        m_requests.emplace_back(message.GetData(), message.GetData() + message.GetSize());
    }
    std::vector<Bytes> m_requests;
};

class RoomManagerTest : public ::testing::Test
{
protected:
    RoomManagerTest()
        : m_server(MessageID::InternalSyncData, AuthorityLevel::Server, "server", 1)
        , m_alice(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, "alice", kAlice)
        , m_bob(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, "bob", kBob)
    {
        m_aliceLink = m_network.Link(m_alice, m_server);
        m_bobLink = m_network.Link(m_bob, m_server);
        m_network.Add(m_alice);
        m_network.Add(m_bob);
        m_network.Add(m_server);

        m_aliceRooms = new RoomManagerImpl(m_alice.manager, m_aliceLink.a, m_alice.user);
        m_bobRooms = new RoomManagerImpl(m_bob.manager, m_bobLink.a, m_bob.user);
        m_aliceRooms->AddListener(&m_aliceEvents);
        m_bobRooms->AddListener(&m_bobEvents);
        m_aliceLink.b->AddListener(MessageID::RoomAnchors, &m_inbox);
    }

    void Settle() { ASSERT_TRUE(m_network.Settle()); }

    // The known room of `manager` with that ID (null when there is none).
    static ref_ptr<Room> RoomOf(RoomManagerImpl& manager, long long roomID)
    {
        return ref_ptr<Room>(manager.FindRoom(roomID));
    }

    static std::vector<int> Users(const ref_ptr<Room>& room)
    {
        std::vector<int> users;
        for (int i = 0; i < room->GetUserCount(); ++i)
        {
            users.push_back(room->GetUserID(i));
        }
        return users;
    }

    // Creates room `roomID` on the server's tree with one anchor element per name, as
    // the server's anchor store does once it holds them.
    void AddServerAnchor(long long roomID, const std::string& anchorName)
    {
        const ref_ptr<ObjectElement> roomManager = ObjectElement::Cast(m_server.Root()->GetElement(Str("RoomMgr")));
        ASSERT_TRUE(roomManager);
        const ref_ptr<ObjectElement> room =
            ObjectElement::Cast(roomManager->GetElement(Str("Room" + std::to_string(roomID))));
        ASSERT_TRUE(room);
        const ref_ptr<ObjectElement> anchors = ObjectElement::Cast(room->GetElement(Str("Anchors")));
        ASSERT_TRUE(anchors);
        ASSERT_TRUE(anchors->CreateObjectElement(Str(anchorName), Str("AnchorList"), nullptr));
    }

    Korvix::Test::ScopedTestLogger m_log;
    SyncTestNetwork m_network;
    SyncParticipant m_server;
    SyncParticipant m_alice;
    SyncParticipant m_bob;
    SyncLink m_aliceLink;
    SyncLink m_bobLink;
    RoomRequestInbox m_inbox;
    RoomEventRecorder m_aliceEvents;
    RoomEventRecorder m_bobEvents;
    ref_ptr<RoomManagerImpl> m_aliceRooms;
    ref_ptr<RoomManagerImpl> m_bobRooms;
};

TEST_F(RoomManagerTest, LocalAndPeerRoomChangesRaiseTheirEventsInOrder)
{
    const ref_ptr<Room> lab = m_aliceRooms->CreateRoom(Str("Lab"), 7, false);
    ASSERT_TRUE(lab);
    EXPECT_EQ(m_aliceEvents.m_events, (Events{"added:7", "joined:7:101"}));
    EXPECT_EQ(m_aliceRooms->GetCurrentRoom(), lab);
    EXPECT_EQ(Users(lab), std::vector<int>{kAlice});

    // Bob hears of the room and of its first user through the tree.
    Settle();
    EXPECT_EQ(m_bobEvents.m_events, (Events{"added:7", "joined:7:101"}));
    const ref_ptr<Room> bobsLab = RoomOf(*m_bobRooms, 7);
    ASSERT_TRUE(bobsLab);
    EXPECT_EQ(bobsLab->GetName()->GetString(), "Lab");
    EXPECT_EQ(m_bobRooms->GetCurrentRoom(), nullptr);

    ASSERT_TRUE(m_bobRooms->JoinRoom(bobsLab));
    EXPECT_FALSE(m_bobRooms->JoinRoom(bobsLab));
    EXPECT_EQ(m_log.Writer().Count("Trying to join a room that you are already in", 1), 1u);
    Settle();
    EXPECT_EQ(Users(lab), (std::vector<int>{kAlice, kBob}));

    ASSERT_TRUE(m_bobRooms->LeaveRoom());
    EXPECT_FALSE(m_bobRooms->LeaveRoom());
    Settle();
    EXPECT_EQ(m_bobEvents.m_events, (Events{"added:7", "joined:7:101", "joined:7:102", "left:7:102"}));
    EXPECT_EQ(m_aliceEvents.m_events, (Events{"added:7", "joined:7:101", "joined:7:102", "left:7:102"}));
    // Connected, a room that empties is the server's to close: both still list it.
    EXPECT_EQ(m_bobRooms->GetRoomCount(), 1);

    // A known ID: refused, but the user has left the room all the same.
    EXPECT_EQ(m_aliceRooms->CreateRoom(Str("Again"), 7, true), nullptr);
    EXPECT_EQ(m_log.Writer().Count("Failed to create room with ID 7: a room with that ID already exists", 2), 1u);
    EXPECT_EQ(m_aliceEvents.m_events.back(), "left:7:101");
    EXPECT_EQ(m_aliceRooms->GetCurrentRoom(), nullptr);

    // A room the manager does not know, and no room at all.
    const ref_ptr<Room> stranger(new RoomImpl(RoomImpl::Listeners::Create(), Str("Elsewhere"), 9, false));
    EXPECT_FALSE(m_aliceRooms->JoinRoom(stranger));
    EXPECT_EQ(m_log.Writer().Count("Attempting to join an invalid room", 2), 1u);
    EXPECT_FALSE(m_aliceRooms->JoinRoom(nullptr));
    EXPECT_EQ(m_log.Writer().Count("Trying to join a room that you are already in", 1), 2u);
    EXPECT_EQ(m_aliceRooms->GetRoom(1), nullptr);
    EXPECT_EQ(m_log.Writer().Count("Tried to access room at invalid index 1", 2), 1u);
    EXPECT_EQ(m_aliceEvents.m_events.back(), "left:7:101");
}

TEST_F(RoomManagerTest, ARoomTheServerClosesIsClosedEverywhereWithoutALeaveEvent)
{
    const ref_ptr<Room> lab = m_aliceRooms->CreateRoom(Str("Lab"), 8, false);
    Settle();
    const ref_ptr<ObjectElement> roomManager = ObjectElement::Cast(m_server.Root()->GetElement(Str("RoomMgr")));
    ASSERT_TRUE(roomManager);
    ASSERT_TRUE(roomManager->GetElement(Str("Room8")));
    m_aliceEvents.m_events.clear();
    m_bobEvents.m_events.clear();

    roomManager->RemoveElement(roomManager->GetElement(Str("Room8")));
    Settle();

    EXPECT_EQ(m_aliceEvents.m_events, Events{"closed:8"});
    EXPECT_EQ(m_bobEvents.m_events, Events{"closed:8"});
    EXPECT_EQ(m_aliceRooms->GetCurrentRoom(), nullptr);
    EXPECT_EQ(m_aliceRooms->GetRoomCount(), 0);
    // The closed room keeps the values it last had.
    EXPECT_EQ(lab->GetID(), 8);
}

TEST_F(RoomManagerTest, LosingTheSessionConnectionKeepsOnlyTheCurrentAndKeptOpenRooms)
{
    // Room 2 kept open, room 3 neither, room 1 current.
    ASSERT_TRUE(m_aliceRooms->CreateRoom(Str("Kept"), 2, true));
    ASSERT_TRUE(m_aliceRooms->CreateRoom(Str("Plain"), 3, false));
    ASSERT_TRUE(m_aliceRooms->CreateRoom(Str("Current"), 1, false));
    Settle();
    for (long long id : {1, 2, 3})
    {
        AddServerAnchor(id, "scan");
    }
    Settle();
    for (long long id : {1, 2, 3})
    {
        EXPECT_EQ(RoomOf(*m_aliceRooms, id)->GetAnchorCount(), 1) << id;
    }
    const ref_ptr<Room> current = m_aliceRooms->GetCurrentRoom();
    const unsigned char data[] = {1, 2, 3};
    ASSERT_TRUE(m_aliceRooms->UploadAnchor(current, Str("up"), data, 3));
    ASSERT_TRUE(m_aliceRooms->DownloadAnchor(current, Str("scan")));
    m_aliceEvents.m_events.clear();

    m_aliceLink.a->Drop();

    EXPECT_EQ(m_aliceEvents.m_events, Events{"closed:3"});
    ASSERT_EQ(m_aliceRooms->GetRoomCount(), 2);
    EXPECT_EQ(m_aliceRooms->GetRoom(0)->GetID(), 2);
    EXPECT_EQ(m_aliceRooms->GetRoom(1)->GetID(), 1);
    EXPECT_EQ(m_aliceRooms->GetCurrentRoom(), current);
    for (long long id : {1, 2})
    {
        EXPECT_EQ(RoomOf(*m_aliceRooms, id)->GetAnchorCount(), 0) << id;
    }

    // Both transfers ended without a word: a late reply raises nothing, and the next
    // request is not refused as "in progress" (it fails for want of a connection).
    m_aliceLink.a->Receive(UploadResponse(true));
    m_aliceLink.a->Receive(DownloadSuccess({4, 5}));
    EXPECT_EQ(m_aliceEvents.m_events, (Events{"closed:3", "uploaded:1:-"}));
    EXPECT_FALSE(m_aliceRooms->UploadAnchor(current, Str("up"), data, 3));
    EXPECT_EQ(m_log.Writer().Count("Cannot upload anchors when not joined to a session", 2), 1u);
    EXPECT_FALSE(m_aliceRooms->DownloadAnchor(current, Str("scan")));
    EXPECT_EQ(m_log.Writer().Count("already in progress"), 0u);

    // Leaving while disconnected: the server will not close the room, so the client does.
    ASSERT_TRUE(m_aliceRooms->LeaveRoom());
    EXPECT_EQ(m_aliceEvents.m_events, (Events{"closed:3", "uploaded:1:-", "left:1:101", "closed:1"}));
    EXPECT_EQ(m_aliceRooms->GetRoomCount(), 1);
}

TEST_F(RoomManagerTest, UploadsAreCheckedSentOneAtATimeAndAnswered)
{
    const ref_ptr<Room> room = m_aliceRooms->CreateRoom(Str("Lab"), 4, false);
    Settle();
    m_aliceEvents.m_events.clear();
    const unsigned char data[] = {1, 2, 3};

    struct Refusal
    {
        const char* what;
        const unsigned char* data;
        int size;
        const char* line;
    };
    const Refusal refusals[] = {
        {"no data", nullptr, 3, "Anchor data passed to UploadAnchor is invalid"},
        {"no bytes", data, 0, "Anchor data saize passed to UploadAnchor is invalid"},
        {"a negative size", data, -1, "Anchor data saize passed to UploadAnchor is invalid"},
        // Refused before a byte is read: no message could carry it.
        {"more than a message carries", data, static_cast<int>(RoomManagerImpl::GetMaxAnchorSize(Str("a")) + 1),
         "at most"},
    };
    for (const Refusal& refusal : refusals)
    {
        SCOPED_TRACE(refusal.what);
        const size_t before = m_log.Writer().Count(refusal.line, 2);
        EXPECT_FALSE(m_aliceRooms->UploadAnchor(room, Str("a"), refusal.data, refusal.size));
        EXPECT_EQ(m_log.Writer().Count(refusal.line, 2), before + 1);
    }
    m_network.Settle();
    EXPECT_TRUE(m_inbox.m_requests.empty());

    // The upload of 1, 2, 3 under "a" into room 4, byte for byte.
    ASSERT_TRUE(m_aliceRooms->UploadAnchor(room, Str("a"), data, 3));
    EXPECT_FALSE(m_aliceRooms->UploadAnchor(room, Str("b"), data, 3));
    EXPECT_EQ(m_log.Writer().Count("Anchor upload already in progress", 2), 1u);
    Settle();
    ASSERT_EQ(m_inbox.m_requests.size(), 1u);
    EXPECT_EQ(m_inbox.m_requests[0], (Bytes{150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0, 0, 0, 3, 1, 2, 3}));

    // The reply frees the slot before the listeners hear it: one of them uploads again.
    bool nextAccepted = false;
    m_aliceEvents.m_hook = [&](const std::string& event) {
        if (event.rfind("uploaded:", 0) == 0 && !nextAccepted)
        {
            nextAccepted = m_aliceRooms->UploadAnchor(room, Str("b"), data, 3);
        }
    };
    m_aliceLink.a->Receive(UploadResponse(true));
    EXPECT_TRUE(nextAccepted);
    m_aliceLink.a->Receive(UploadResponse(false, "Room not found"));
    EXPECT_EQ(m_aliceEvents.m_events, (Events{"uploaded:1:-", "uploaded:0:Room not found"}));
}

TEST_F(RoomManagerTest, DownloadsAreSentOneAtATimeAndTheirRepliesFillTheRequest)
{
    const ref_ptr<Room> room = m_aliceRooms->CreateRoom(Str("Lab"), 5, false);
    Settle();
    m_aliceEvents.m_events.clear();
    const unsigned char data[] = {9};

    ASSERT_TRUE(m_aliceRooms->DownloadAnchor(room, Str("table")));
    EXPECT_FALSE(m_aliceRooms->DownloadAnchor(room, Str("door")));
    EXPECT_EQ(m_log.Writer().Count("Anchor download already in progress", 2), 1u);
    // An upload may be under way at the same time.
    EXPECT_TRUE(m_aliceRooms->UploadAnchor(room, Str("door"), data, 1));
    Settle();
    ASSERT_EQ(m_inbox.m_requests.size(), 2u);
    EXPECT_EQ(m_inbox.m_requests[0], (Bytes{150, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 5, 't', 'a', 'b', 'l', 'e'}));

    // A count beyond the bytes present: dropped, and the download is still pending.
    m_aliceLink.a->Receive(DownloadSuccess({1, 2}, 9));
    EXPECT_TRUE(m_aliceEvents.m_events.empty());
    EXPECT_EQ(m_log.Writer().Count("Dropped a malformed room message", 1), 1u);
    EXPECT_FALSE(m_aliceRooms->DownloadAnchor(room, Str("door")));

    m_aliceLink.a->Receive(DownloadSuccess({1, 2, 3}));
    EXPECT_EQ(m_aliceEvents.m_events, Events{"downloaded:1:table:3:-"});
    const ref_ptr<AnchorDownloadRequest> request = m_aliceEvents.m_lastDownload;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetRoom(), room);
    unsigned char exact[3] = {};
    EXPECT_TRUE(request->GetData(exact, 3));
    EXPECT_EQ(Bytes(exact, exact + 3), (Bytes{1, 2, 3}));
    unsigned char tooSmall[2] = {};
    EXPECT_FALSE(request->GetData(tooSmall, 2));
    EXPECT_EQ(m_log.Writer().Count("Data buffer is not big enough.  Got 2, expected 3", 2), 1u);
    EXPECT_FALSE(request->GetData(nullptr, 3));
    EXPECT_EQ(m_log.Writer().Count("NULL data buffer passed to AnchorDownloadRequest::GetData()", 2), 1u);

    // A reply with nothing pending is ignored.
    m_aliceLink.a->Receive(DownloadSuccess({7}));
    EXPECT_EQ(m_aliceEvents.m_events.size(), 1u);

    // A refusal leaves the request without data.
    ASSERT_TRUE(m_aliceRooms->DownloadAnchor(room, Str("window")));
    m_aliceLink.a->Receive(DownloadFailure("Anchor name not found"));
    EXPECT_EQ(m_aliceEvents.m_events.back(), "downloaded:0:window:0:Anchor name not found");
    unsigned char buffer[8];
    EXPECT_FALSE(m_aliceEvents.m_lastDownload->GetData(buffer, 8));
    EXPECT_EQ(m_log.Writer().Count("Tried to retrieve anchor data before it has finished downloading", 2), 1u);

    // Leaving the room drops the pending download: its reply raises nothing.
    ASSERT_TRUE(m_aliceRooms->DownloadAnchor(room, Str("table")));
    ASSERT_TRUE(m_aliceRooms->LeaveRoom());
    const size_t events = m_aliceEvents.m_events.size();
    m_aliceLink.a->Receive(DownloadSuccess({1}));
    EXPECT_EQ(m_aliceEvents.m_events.size(), events);
}

TEST_F(RoomManagerTest, AnchorNoticesNameAKnownRoomOrNothing)
{
    ASSERT_TRUE(m_aliceRooms->CreateRoom(Str("Lab"), -3, false));
    m_aliceEvents.m_events.clear();
    m_aliceLink.a->Receive(AnchorsChanged(-3));
    m_aliceLink.a->Receive(AnchorsChanged(4));
    // Sub-types a client does not read, and one that does not exist.
    m_aliceLink.a->Receive(Bytes{150, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 'a', 0, 0, 0, 1, 1});
    m_aliceLink.a->Receive(Bytes{150, 9});
    m_aliceLink.a->Receive(Bytes{150});
    EXPECT_EQ(m_aliceEvents.m_events, Events{"anchorsChanged:-3"});
}

TEST_F(RoomManagerTest, ARequestTheTransportRefusesIsNotLeftPending)
{
    const ref_ptr<Room> room = m_aliceRooms->CreateRoom(Str("Lab"), 6, false);
    const unsigned char data[] = {1};
    m_aliceLink.a->RefuseSends(true);
    EXPECT_FALSE(m_aliceRooms->DownloadAnchor(room, Str("a")));
    EXPECT_FALSE(m_aliceRooms->UploadAnchor(room, Str("a"), data, 1));
    m_aliceLink.a->RefuseSends(false);
    EXPECT_TRUE(m_aliceRooms->DownloadAnchor(room, Str("a")));
    EXPECT_TRUE(m_aliceRooms->UploadAnchor(room, Str("a"), data, 1));
    EXPECT_EQ(m_log.Writer().Count("already in progress"), 0u);
}

} // namespace
