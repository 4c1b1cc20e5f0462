// ctest: labels=unit
//
// The client's room object and anchor list over a real sync exchange: the layout a local
// room writes into the internal tree, how a room that arrives from a peer fills in as its
// children arrive, the room events raised for peers' user-list changes, anchor names
// following the server's anchor elements, and what closing and releasing a room leave in
// the tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Private/Rooms/RoomImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Support/SyncTestNetwork.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::SyncParticipant;
using Korvix::Test::SyncTestNetwork;

namespace
{

typedef RoomImpl::Listeners Listeners;

using Korvix::Test::Str;

// The room events one client's application would hear.
class RecordingRoomListener : public RoomManagerListener
{
public:
    void OnUserJoinedRoom(const ref_ptr<Room>& room, int userID) override { Record(room, "joined", userID); }
    void OnUserLeftRoom(const ref_ptr<Room>& room, int userID) override { Record(room, "left", userID); }
    void OnRoomAdded(const ref_ptr<Room>& room) override { Record(room, "added", 0); }
    void OnRoomClosed(const ref_ptr<Room>& room) override { Record(room, "closed", 0); }

    void Record(const ref_ptr<Room>& room, const std::string& what, int userID)
    {
        rooms.push_back(room.get());
        events.push_back(what + " " + std::to_string(userID));
    }

    std::vector<Room*> rooms;
    std::vector<std::string> events;
};

// Stands in for a client's room manager: binds a room object to every room element that
// a peer creates under "RoomMgr".
class RoomFinder : public ObjectElementListener
{
public:
    explicit RoomFinder(const ref_ptr<Listeners>& listeners) : m_listeners(listeners) {}

    void OnElementAdded(const ref_ptr<Element>& element) override
    {
        const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
        if (object && object->GetObjectType()->GetString() == "Room")
        {
            ref_ptr<RoomImpl> room(new RoomImpl(m_listeners));
            room->BindRemote(element);
            rooms.push_back(room);
        }
    }

    std::vector<ref_ptr<RoomImpl>> rooms;

private:
    ref_ptr<Listeners> m_listeners;
};

struct Client
{
    Client(const std::string& name, int id)
        : participant(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, name, id)
        , listeners(Listeners::Create())
        , finder(listeners)
    {
        listeners->AddListener(&events);
    }

    SyncParticipant participant;
    ref_ptr<Listeners> listeners;
    RecordingRoomListener events;
    RoomFinder finder;
    ref_ptr<ObjectElement> roomMgr;
};

ref_ptr<ObjectElement> MakeRoomMgr(const SyncParticipant& p)
{
    return p.Root()->CreateObjectElement(Str("RoomMgr"), Str("RoomManager"), nullptr);
}

ref_ptr<ObjectElement> Child(const ref_ptr<ObjectElement>& parent, const std::string& name)
{
    return parent ? ObjectElement::Cast(parent->GetElement(Str(name))) : nullptr;
}

std::vector<std::string> AnchorNames(const Room& room)
{
    std::vector<std::string> names;
    for (int i = 0; i < room.GetAnchorCount(); ++i)
    {
        names.push_back(room.GetAnchorName(i)->GetString());
    }
    return names;
}

// A server and two clients on the internal tree, each with its own "RoomMgr" (one
// element for the sync engine, as every room manager creates it).
class RoomObjectsTest : public ::testing::Test
{
protected:
    RoomObjectsTest()
        : server(MessageID::InternalSyncData, AuthorityLevel::Server, "SessionServer", -1)
        , ann("Ann", 7)
        , bob("Bob", 8)
    {
        serverRoomMgr = MakeRoomMgr(server);
        for (Client* client : {&ann, &bob})
        {
            client->roomMgr = MakeRoomMgr(client->participant);
            client->roomMgr->AddListener(&client->finder);
            net.Add(client->participant);
            net.Link(server, client->participant);
        }
        net.Add(server);
        EXPECT_TRUE(net.Settle());
    }

    // A room Ann creates, as her room manager would, with her own entry in it.
    ref_ptr<RoomImpl> AnnCreatesRoom(long long roomID, bool keepOpen)
    {
        ref_ptr<RoomImpl> room(new RoomImpl(ann.listeners, Str("Lobby"), roomID, keepOpen));
        EXPECT_TRUE(room->BindLocal(ann.roomMgr, "Room" + std::to_string(roomID), nullptr));
        room->GetUserArray().Insert(0, 7);
        EXPECT_TRUE(net.Settle());
        return room;
    }

    // The server's "Anchors" element of the room it received.
    ref_ptr<ObjectElement> ServerAnchors(long long roomID)
    {
        return Child(Child(serverRoomMgr, "Room" + std::to_string(roomID)), "Anchors");
    }

    size_t AppliedOperations(const SyncParticipant& p) const
    {
        return p.Impl().GetContext()->GetAppliedOperations().size();
    }

    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server;
    Client ann;
    Client bob;
    SyncTestNetwork net;
    ref_ptr<ObjectElement> serverRoomMgr;
};

} // namespace

TEST_F(RoomObjectsTest, ALocalRoomWritesTheSharedLayoutThatPeersRead)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(42, true);

    // The server's tree holds the shared format, every element without an owner.
    const ref_ptr<ObjectElement> element = Child(serverRoomMgr, "Room42");
    ASSERT_TRUE(element);
    EXPECT_EQ("Room", element->GetObjectType()->GetString());
    EXPECT_EQ(-1, element->GetOwnerID());
    EXPECT_EQ("Lobby", StringElement::Cast(element->GetElement(Str("Name")))->GetValue()->GetString());
    EXPECT_EQ(42, LongElement::Cast(element->GetElement(Str("ID")))->GetValue());
    EXPECT_TRUE(BoolElement::Cast(element->GetElement(Str("keepOpen")))->GetValue());
    const ref_ptr<IntArrayElement> users = IntArrayElement::Cast(element->GetElement(Str("users")));
    ASSERT_TRUE(users);
    ASSERT_EQ(1, users->GetCount());
    EXPECT_EQ(7, users->GetValue(0));
    const ref_ptr<ObjectElement> anchors = Child(element, "Anchors");
    ASSERT_TRUE(anchors);
    EXPECT_EQ("AnchorList", anchors->GetObjectType()->GetString());
    EXPECT_EQ(-1, anchors->GetOwnerID());
    EXPECT_EQ(0, anchors->GetElementCount());

    // Bob's view of it.
    ASSERT_EQ(1u, bob.finder.rooms.size());
    const ref_ptr<RoomImpl>& seen = bob.finder.rooms[0];
    EXPECT_EQ(room->GetGUID(), seen->GetGUID());
    EXPECT_EQ("Lobby", seen->GetName()->GetString());
    EXPECT_EQ(42, seen->GetID());
    EXPECT_TRUE(seen->GetKeepOpen());
    ASSERT_EQ(1, seen->GetUserCount());
    EXPECT_EQ(7, seen->GetUserID(0));
    EXPECT_EQ(0, seen->GetAnchorCount());

    // Bob hears Ann's entry as a peer's insertion; Ann hears nothing of her own changes.
    EXPECT_EQ((std::vector<std::string>{"joined 7"}), bob.events.events);
    EXPECT_EQ((std::vector<Room*>{seen.get()}), bob.events.rooms);
    EXPECT_TRUE(ann.events.events.empty());
}

TEST_F(RoomObjectsTest, AnArrivingRoomKeepsItsDefaultsUntilItsChildrenArrive)
{
    const ref_ptr<ObjectElement> element = serverRoomMgr->CreateObjectElement(Str("Room5"), Str("Room"), nullptr);
    ASSERT_TRUE(net.Settle());

    ASSERT_EQ(1u, bob.finder.rooms.size());
    const ref_ptr<RoomImpl> room = bob.finder.rooms[0];
    EXPECT_EQ("UnnamedRoom", room->GetName()->GetString());
    EXPECT_EQ(-1, room->GetID());
    EXPECT_FALSE(room->GetKeepOpen());
    EXPECT_EQ(0, room->GetUserCount());
    EXPECT_EQ(0, room->GetAnchorCount());
    // Indexes outside the lists give no value.
    EXPECT_EQ(-1, room->GetUserID(-1));
    EXPECT_EQ(-1, room->GetUserID(0));
    EXPECT_FALSE(room->GetAnchorName(-1));
    EXPECT_FALSE(room->GetAnchorName(0));

    element->CreateStringElement(Str("Name"), Str("Hall"));
    element->CreateLongElement(Str("ID"), 5);
    element->CreateBoolElement(Str("keepOpen"), true);
    element->CreateIntArrayElement(Str("users"))->InsertValue(0, 9);
    element->CreateObjectElement(Str("Anchors"), Str("AnchorList"), nullptr)
        ->CreateObjectElement(Str("a"), Str("AnchorList"), nullptr);
    ASSERT_TRUE(net.Settle());

    EXPECT_EQ("Hall", room->GetName()->GetString());
    EXPECT_EQ(5, room->GetID());
    EXPECT_TRUE(room->GetKeepOpen());
    ASSERT_EQ(1, room->GetUserCount());
    EXPECT_EQ(9, room->GetUserID(0));
    EXPECT_EQ(-1, room->GetUserID(1));
    EXPECT_EQ((std::vector<std::string>{"a"}), AnchorNames(*room));
    EXPECT_FALSE(room->GetAnchorName(1));
    EXPECT_EQ((std::vector<std::string>{"joined 9"}), bob.events.events);
}

TEST_F(RoomObjectsTest, SetKeepOpenRecordsAChangeOnlyForANewValue)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(1, false);
    const size_t before = AppliedOperations(ann.participant);

    room->SetKeepOpen(false);
    EXPECT_EQ(before, AppliedOperations(ann.participant));

    room->SetKeepOpen(true);
    ASSERT_EQ(before + 1, AppliedOperations(ann.participant));
    const ref_ptr<Sync::Operation> op = ann.participant.Impl().GetContext()->GetAppliedOperations().back();
    EXPECT_EQ(Sync::Operation::Modify, op->GetType());
    EXPECT_EQ(room->GetObjectElement()->GetElement(Str("keepOpen"))->GetGUID(), op->GetTargetGuid());
    EXPECT_TRUE(room->GetKeepOpen());

    ASSERT_TRUE(net.Settle());
    EXPECT_TRUE(bob.finder.rooms.at(0)->GetKeepOpen());
    // A value change is no room event.
    EXPECT_EQ((std::vector<std::string>{"joined 7"}), bob.events.events);
}

TEST_F(RoomObjectsTest, PeersInsertionsAndRemovalsOfUsersAreRoomEvents)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(3, false);
    const ref_ptr<RoomImpl> seen = bob.finder.rooms.at(0);
    const ref_ptr<IntArrayElement> users = IntArrayElement::Cast(room->GetUserArray().GetElement());
    ASSERT_TRUE(users);

    room->GetUserArray().Insert(1, 11);
    ASSERT_TRUE(net.Settle());
    users->SetValue(1, 12); // replaced in place: no event
    ASSERT_TRUE(net.Settle());
    room->GetUserArray().Remove(0);
    ASSERT_TRUE(net.Settle());

    EXPECT_EQ((std::vector<std::string>{"joined 7", "joined 11", "left 7"}), bob.events.events);
    EXPECT_EQ((std::vector<Room*>(3, seen.get())), bob.events.rooms);
    ASSERT_EQ(1, seen->GetUserCount());
    EXPECT_EQ(12, seen->GetUserID(0));
}

TEST_F(RoomObjectsTest, AnchorNamesFollowTheServersAnchorElements)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(4, false);
    const ref_ptr<ObjectElement> anchors = ServerAnchors(4);
    ASSERT_TRUE(anchors);

    anchors->CreateObjectElement(Str("a"), Str("AnchorList"), nullptr);
    ASSERT_TRUE(net.Settle());
    anchors->CreateObjectElement(Str("b"), Str("AnchorList"), nullptr);
    anchors->CreateIntElement(Str("not an anchor"), 1);
    ASSERT_TRUE(net.Settle());

    EXPECT_EQ((std::vector<std::string>{"a", "b"}), AnchorNames(*room));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), AnchorNames(*bob.finder.rooms.at(0)));

    anchors->RemoveElement(anchors->GetElement(Str("a")));
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ((std::vector<std::string>{"b"}), AnchorNames(*room));
    EXPECT_EQ((std::vector<std::string>{"b"}), AnchorNames(*bob.finder.rooms.at(0)));
}

TEST_F(RoomObjectsTest, BindingToAnchorsAlreadyPresentListsEachOnce)
{
    // The room arrives at Bob with its anchors in one batch: he binds while the room's
    // addition is announced, and the anchors' additions are announced afterwards.
    const ref_ptr<ObjectElement> element = serverRoomMgr->CreateObjectElement(Str("Room6"), Str("Room"), nullptr);
    element->CreateLongElement(Str("ID"), 6);
    const ref_ptr<ObjectElement> anchors = element->CreateObjectElement(Str("Anchors"), Str("AnchorList"), nullptr);
    anchors->CreateObjectElement(Str("a"), Str("AnchorList"), nullptr);
    anchors->CreateObjectElement(Str("b"), Str("AnchorList"), nullptr);
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), AnchorNames(*bob.finder.rooms.at(0)));

    // A room object made for the element later, outside any announcement.
    ref_ptr<RoomImpl> late(new RoomImpl(ann.listeners));
    late->BindRemote(Child(ann.roomMgr, "Room6"));
    EXPECT_EQ(6, late->GetID());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), AnchorNames(*late));
}

TEST_F(RoomObjectsTest, ClearRemovesTheAnchorElementsWhileBoundAndOnlyEmptiesOtherwise)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(4, false);
    const ref_ptr<ObjectElement> anchors = ServerAnchors(4);
    anchors->CreateObjectElement(Str("a"), Str("AnchorList"), nullptr);
    anchors->CreateObjectElement(Str("b"), Str("AnchorList"), nullptr);
    ASSERT_TRUE(net.Settle());

    room->ClearAnchors();
    EXPECT_EQ(0, room->GetAnchorCount());
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(0, anchors->GetElementCount());
    EXPECT_EQ(0, bob.finder.rooms.at(0)->GetAnchorCount());

    // Once the server has deleted the "Anchors" element, Bob's list is unbound but still
    // shows what it last saw; clearing it touches no tree.
    anchors->CreateObjectElement(Str("c"), Str("AnchorList"), nullptr);
    ASSERT_TRUE(net.Settle());
    const ref_ptr<RoomImpl> seen = bob.finder.rooms.at(0);
    ASSERT_EQ(1, seen->GetAnchorCount());
    Child(serverRoomMgr, "Room4")->RemoveElement(ref_ptr<Element>(anchors));
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(1, seen->GetAnchorCount());

    log.Writer().Clear();
    const size_t before = AppliedOperations(bob.participant);
    seen->ClearAnchors();
    EXPECT_EQ(0, seen->GetAnchorCount());
    EXPECT_EQ(before, AppliedOperations(bob.participant));
    EXPECT_EQ(0u, log.Writer().Count("", static_cast<int>(LogSeverity::Error)));
}

TEST_F(RoomObjectsTest, ARoomClosedByTheServerRaisesNothingAndReleasesQuietly)
{
    const ref_ptr<RoomImpl> room = AnnCreatesRoom(8, false);
    ref_ptr<RoomImpl> seen = bob.finder.rooms.at(0);

    // The server closes a room member by member, then the room element itself.
    const ref_ptr<ObjectElement> element = Child(serverRoomMgr, "Room8");
    for (const char* member : {"Anchors", "users", "keepOpen", "ID", "Name"})
    {
        element->RemoveElement(element->GetElement(Str(member)));
    }
    serverRoomMgr->RemoveElement(ref_ptr<Element>(element));
    ASSERT_TRUE(net.Settle());

    EXPECT_EQ((std::vector<std::string>{"joined 7"}), bob.events.events);
    EXPECT_EQ(8, seen->GetID()); // values stay as last seen
    EXPECT_EQ(1, seen->GetUserCount());

    log.Writer().Clear();
    const size_t before = AppliedOperations(bob.participant);
    bob.finder.rooms.clear();
    seen = nullptr;
    EXPECT_EQ(before, AppliedOperations(bob.participant));
    EXPECT_EQ(0u, log.Writer().Count("", static_cast<int>(LogSeverity::Error)));
    EXPECT_EQ(0u, log.Writer().Count("", static_cast<int>(LogSeverity::Warning)));
}

TEST_F(RoomObjectsTest, ReleasingABoundRoomRemovesItFromEveryTree)
{
    ref_ptr<RoomImpl> room = AnnCreatesRoom(9, false);
    ASSERT_TRUE(Child(serverRoomMgr, "Room9"));

    room = nullptr;
    ASSERT_TRUE(net.Settle());
    EXPECT_FALSE(Child(serverRoomMgr, "Room9"));
    EXPECT_FALSE(Child(bob.roomMgr, "Room9"));
    EXPECT_EQ(0u, log.Writer().Count("", static_cast<int>(LogSeverity::Error)));
}
