// ctest: labels=unit,tsan
//
// Typed objects and their members: which elements a local bind creates and in which
// order, remote binds now and as children arrive, peers' changes reaching the members
// and their callbacks, unbinding, what destruction removes, and the members' own rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Private/Sync/SyncManagerImpl.h"
#include "Public/SyncArray.h"
#include "Public/SyncObject.h"
#include "Public/SyncPrimitiveBase.h"
#include "Support/SyncTestNetwork.h"
#include "Support/SyncTreeBuilders.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Sync::AuthorityLevel;
using Korvix::Test::SyncParticipant;
using Korvix::Test::SyncTestNetwork;

namespace
{

// Each alias pairs the value a member keeps with the element kind that carries it in the tree.
// Binding the bool one to an int element is refused, as a test below checks.
typedef SyncPrimitiveBase<bool, BoolElement> SyncBoolMember;
typedef SyncPrimitiveBase<long long, LongElement> SyncLongMember;
typedef SyncPrimitiveBase<ref_ptr<XString>, StringElement> SyncStringMember;

using Korvix::Test::Str;

// Has no members of its own, so inside a Room it accounts for exactly one Create when bound and
// one Delete when destroyed.
class AnchorList : public SyncObject
{
public:
    AnchorList() : SyncObject("AnchorList") {}
};

// The layout of a room object: members registered out of name order.
class Room : public SyncObject
{
public:
    // The name given to SyncObject is what a remote bind checks the element's type against: "Room"
    // is accepted, "NotARoom" is refused. The initial values are what a peer receives if nothing
    // is assigned before the bind, as happens with "UnnamedRoom".
    Room() : SyncObject("Room"), m_name(Str("UnnamedRoom")), m_id(-1), m_keepOpen(false)
    {
        // This order does not decide the order of creation. A bind sorts by name with capitals
        // before lower case: Anchors, ID, Name, keepOpen, users.
        AddMember(&m_users, "users");
        AddMember(&m_name, "Name");
        AddMember(&m_id, "ID");
        AddMember(&m_keepOpen, "keepOpen", Callback<long long>(this, &Room::OnKeepOpenChanged));
        AddMember(&m_anchors, "Anchors");
    }

    // Reads the member while the callback runs, so a test can tell whether the new value was
    // stored before the notification. The argument is the GUID of the changed member's element.
    void OnKeepOpenChanged(long long guid)
    {
        changedGuids.push_back(guid);
        keepOpenSeenInCallback.push_back(m_keepOpen.Get());
    }

    // As fields of the derived class these are destroyed before the SyncObject base. That is why
    // the members' elements are deleted first and the object's own element last.
    SyncArray m_users;
    SyncStringMember m_name;
    SyncLongMember m_id;
    SyncBoolMember m_keepOpen;
    AnchorList m_anchors;

    std::vector<long long> changedGuids;
    std::vector<bool> keepOpenSeenInCallback;
};

// Turns each notification into text such as "inserted 0,5", so one vector comparison checks kind,
// index, value and order together.
class RecordingArrayListener : public IntArrayListener
{
public:
    void OnValueChanged(int index, int value) override { events.push_back("changed " + Pair(index, value)); }
    void OnValueInserted(int index, int value) override { events.push_back("inserted " + Pair(index, value)); }
    void OnValueRemoved(int index, int value) override { events.push_back("removed " + Pair(index, value)); }
    static std::string Pair(int index, int value) { return std::to_string(index) + "," + std::to_string(value); }
    std::vector<std::string> events;
};

// Binds remotely every Room a peer creates under the root.
class RoomFinder : public ObjectElementListener
{
public:
    void OnElementAdded(const ref_ptr<Element>& element) override
    {
        // Once the room holds an element, later additions under the root are ignored. The bind
        // itself runs inside the announcement, before the rest of the peer's batch has necessarily
        // been applied.
        if (!room.GetElement())
        {
            room.BindRemote(element);
        }
    }
    Room room;
};

// Local edits gather in this list until the manager's Update, after which it is empty. Tests
// therefore call Update before the step whose operations they want to count.
const std::vector<ref_ptr<Sync::Operation>>& Recorded(const SyncParticipant& p)
{
    return p.Impl().GetContext()->GetAppliedOperations();
}

// Renders operations as "Create room" or "Insert users". The name is looked up at the time of the
// call, so a target the context no longer finds prints as "?"; the deletion test compares GUIDs
// instead.
std::vector<std::string> Describe(const SyncParticipant& p)
{
    std::vector<std::string> out;
    for (const ref_ptr<Sync::Operation>& op : Recorded(p))
    {
        const ref_ptr<Element> element = p.Impl().GetContext()->GetElement(op->GetTargetGuid());
        out.push_back(std::string(op->GetTypeName()) + " " + (element ? element->GetName()->GetString() : "?"));
    }
    return out;
}

class SyncObjectTest : public ::testing::Test
{
protected:
    // Links a server and one client, whose user has the id 7, and settles the network so that each
    // test starts from joined participants.
    SyncObjectTest()
        : server(MessageID::InternalSyncData, AuthorityLevel::Server, "SessionServer", -1)
        , client(MessageID::InternalSyncData, AuthorityLevel::PrimaryClient, "Ann", 7)
    {
        net.Add(server);
        net.Add(client);
        net.Link(server, client);
        net.Settle();
    }

    // Declaration order matters here: the log is built first and destroyed last, and the network
    // is destroyed before the participants that were added to it.
    Korvix::Test::ScopedTestLogger log;
    SyncParticipant server;
    SyncParticipant client;
    SyncTestNetwork net;
};

} // namespace

TEST_F(SyncObjectTest, ALocalBindCreatesTheObjectThenItsMembersInNameOrder)
{
    Room room;
    // An unbound list accepts entries and keeps them locally. The bind then publishes this one as
    // an Insert of its own, after all the Creates.
    room.m_users.Insert(0, 5);
    ASSERT_TRUE(room.BindLocal(client.Root(), "room", client.user));

    const ref_ptr<ObjectElement> element = room.GetObjectElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(7, element->GetOwnerID());
    EXPECT_EQ(7, room.m_anchors.GetObjectElement()->GetOwnerID()); // nested objects share the owner
    EXPECT_EQ((std::vector<std::string>{"Create room", "Create Anchors", "Create ID", "Create Name", "Create keepOpen",
                                        "Create users", "Insert users"}),
              Describe(client));
    EXPECT_EQ(element->GetGUID(), room.GetGUID());
    EXPECT_NE(kInvalidXGuid, room.m_keepOpen.GetGUID());

    // A second object of that name cannot be made.
    Room twin;
    // The name is already taken under this root, so the bind returns false, logs once and leaves
    // the twin without a GUID.
    EXPECT_FALSE(twin.BindLocal(client.Root(), "room", client.user));
    EXPECT_EQ(1u, log.Writer().Count("Failed to create sync element for object room", 2));
    EXPECT_EQ(kInvalidXGuid, twin.GetGUID());
}

TEST_F(SyncObjectTest, ARemoteBindFollowsThePeersObjectAndItsChanges)
{
    RoomFinder finder;
    // The listeners must be in place before the peer binds its room, otherwise the creation and
    // the two insertions would pass unseen.
    client.Root()->AddListener(&finder);
    RecordingArrayListener users;
    finder.room.m_users.AddListener(&users);

    Room room;
    room.m_users.Insert(0, 5);
    room.m_users.Insert(1, 9);
    // Assigned before the bind, so 42 replaces the initial -1 and is the value the peer sees
    // first.
    room.m_id = 42;
    ASSERT_TRUE(room.BindLocal(server.Root(), "room", nullptr));
    ASSERT_TRUE(net.Settle());

    // Bound while the batch that created it was announced: the members hold the values,
    // and the list was filled by the insertions that followed.
    Room& remote = finder.room;
    EXPECT_EQ(room.GetGUID(), remote.GetGUID());
    EXPECT_EQ(42, remote.m_id.Get());
    EXPECT_EQ("UnnamedRoom", remote.m_name.Get()->GetString());
    ASSERT_EQ(2, remote.m_users.GetCount());
    EXPECT_EQ(5, remote.m_users[0]);
    EXPECT_EQ(9, remote.m_users[1]);
    EXPECT_EQ((std::vector<std::string>{"inserted 0,5", "inserted 1,9"}), users.events);

    // A peer's change: the member holds it when its callback runs.
    room.m_keepOpen = true;
    room.m_users.Remove(0);
    ASSERT_TRUE(net.Settle());
    EXPECT_TRUE(remote.m_keepOpen.Get());
    // Both sides use the same GUID for an element, so the server's member can be compared with
    // what the client's callback received. The single entry also shows that the initial bind did
    // not run the callback.
    EXPECT_EQ((std::vector<long long>{room.m_keepOpen.GetGUID()}), remote.changedGuids);
    EXPECT_EQ((std::vector<bool>{true}), remote.keepOpenSeenInCallback);
    ASSERT_EQ(1, remote.m_users.GetCount());
    // Removing index 0 moves 9 from index 1 to 0, while the event still reports the removed value
    // 5.
    EXPECT_EQ(9, remote.m_users[0]);
    EXPECT_EQ("removed 0,5", users.events.back());

    // After Unbind nothing is forwarded and destroying the object removes nothing.
    remote.Unbind();
    // Unbinding the object also unbinds its members. They keep their last values, so keepOpen
    // stays true here although the peer then sets it to false.
    EXPECT_EQ(kInvalidXGuid, remote.GetGUID());
    EXPECT_EQ(kInvalidXGuid, remote.m_keepOpen.GetGUID());
    EXPECT_EQ(kInvalidXGuid, remote.m_users.GetGUID());
    room.m_keepOpen = false;
    ASSERT_TRUE(net.Settle());
    EXPECT_TRUE(remote.m_keepOpen.Get());
    EXPECT_EQ(1u, remote.changedGuids.size());
}

TEST_F(SyncObjectTest, MembersBindAsTheirChildrenArrive)
{
    // The peer builds the object by hand: one member's child at first, another later,
    // and one child that matches no member.
    const ref_ptr<ObjectElement> element = server.Root()->CreateObjectElement(Str("room"), Str("Room"));
    element->CreateLongElement(Str("ID"), 3);
    element->CreateBoolElement(Str("other"), true);
    ASSERT_TRUE(net.Settle());

    Room room;
    // The element already has children, so the bind has to pick up existing ones: ID is matched
    // and takes the value 3, while keepOpen has no child yet and stays unbound.
    room.BindRemote(client.Root()->GetElement(Str("room")));
    EXPECT_EQ(3, room.m_id.Get());
    EXPECT_EQ(kInvalidXGuid, room.m_keepOpen.GetGUID());

    element->CreateBoolElement(Str("keepOpen"), true);
    // The object goes on following its element after the bind, so a child that arrives later is
    // matched by name and its value taken over.
    ASSERT_TRUE(net.Settle());
    EXPECT_NE(kInvalidXGuid, room.m_keepOpen.GetGUID());
    EXPECT_TRUE(room.m_keepOpen.Get());

    // Another child announced under a bound member's name leaves the first binding.
    const long long bound = room.m_id.GetGUID();
    room.OnElementAdded(ObjectElement::Cast(server.Root()->GetElement(Str("room")))->GetElement(Str("ID")));
    EXPECT_EQ(bound, room.m_id.GetGUID());

    // A peer deletes one member's element and makes it anew: the member follows.
    element->RemoveElement(element->GetElement(Str("ID")));
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(kInvalidXGuid, room.m_id.GetGUID());
    element->CreateLongElement(Str("ID"), 8);
    ASSERT_TRUE(net.Settle());
    // An element made anew under the same name gets the same GUID as before, so it is the value 8
    // that tells the new binding from the old one.
    EXPECT_EQ(bound, room.m_id.GetGUID());
    EXPECT_EQ(8, room.m_id.Get());
}

TEST_F(SyncObjectTest, BindsToElementsOfTheWrongKindAreRefused)
{
    const ref_ptr<ObjectElement> root = client.Root();
    const ref_ptr<Element> number = root->CreateIntElement(Str("n"), 1);
    const ref_ptr<Element> stranger = root->CreateObjectElement(Str("stranger"), Str("NotARoom"));
    client.manager->Update();

    Room room;
    // Two different refusals: the first element is not an object at all, the second is an object
    // of another type. Neither changes the room, and each is logged under the element's name.
    room.BindRemote(number);
    room.BindRemote(stranger);
    EXPECT_EQ(kInvalidXGuid, room.GetGUID());
    EXPECT_EQ(1u, log.Writer().Count("Failed to use remotely created sync element for object n", 2));
    EXPECT_EQ(1u, log.Writer().Count("Failed to use remotely created sync element for object stranger", 2));

    // Starts as true so that the check below can show a refused bind leaves the stored value
    // alone.
    SyncBoolMember flag(true);
    flag.BindRemote(number);
    EXPECT_EQ(kInvalidXGuid, flag.GetGUID());
    EXPECT_TRUE(flag.Get());
    EXPECT_EQ(1u, log.Writer().Count("Failed to bind sync element", 2));

    SyncArray list;
    list.BindRemote(number);
    EXPECT_EQ(kInvalidXGuid, list.GetGUID());
    EXPECT_EQ(1u, log.Writer().Count("Failed to use remotely created sync element for array n", 2));
    // The int element already occupies the name "n", so this fails at creation and logs a
    // different message from the remote bind above.
    EXPECT_FALSE(list.BindLocal(root, "n", nullptr));
    EXPECT_EQ(1u, log.Writer().Count("Failed to create sync element for array n", 2));
}

TEST_F(SyncObjectTest, DestroyingABoundObjectRemovesMembersThenTheObject)
{
    long long roomGuid = kInvalidXGuid;
    std::vector<long long> memberGuids;
    {
        Room room;
        ASSERT_TRUE(room.BindLocal(client.Root(), "room", nullptr));
        roomGuid = room.GetGUID();
        // Clears the operations recorded by the bind, so that only those caused by the destructor
        // are left to examine.
        client.manager->Update();
        ASSERT_TRUE(Recorded(client).empty());
    }
    std::vector<Sync::Operation::Type> types;
    std::vector<long long> targets;
    for (const ref_ptr<Sync::Operation>& op : Recorded(client))
    {
        types.push_back(op->GetType());
        targets.push_back(op->GetTargetGuid());
    }
    // Five member elements (the nested object removes its own), then the object.
    ASSERT_EQ(6u, types.size());
    for (Sync::Operation::Type type : types)
    {
        EXPECT_EQ(Sync::Operation::Delete, type);
    }
    EXPECT_EQ(roomGuid, targets.back());
    EXPECT_FALSE(client.Root()->GetElement(Str("room")));
    ASSERT_TRUE(net.Settle());
    EXPECT_EQ(0, server.Root()->GetElementCount());

    // Unbound objects and members remove nothing.
    {
        Room room;
        // The name is free again because the first room's destructor deleted its element.
        ASSERT_TRUE(room.BindLocal(client.Root(), "room", nullptr));
        client.manager->Update();
        // Gives up the elements without deleting them: the room's destructor then records nothing
        // and "room" stays in the tree.
        room.Unbind();
    }
    EXPECT_TRUE(Recorded(client).empty());
    EXPECT_TRUE(client.Root()->GetElement(Str("room")));
}

TEST_F(SyncObjectTest, AddingTwoMembersUnderOneNameKeepsTheSecond)
{
    SyncObject object("Thing");
    SyncBoolMember first(false);
    SyncBoolMember second(true);
    object.AddMember(&first, "flag");
    // Takes over the name from the first registration, so the bind creates an element for the
    // second member only and the first stays unbound.
    object.AddMember(&second, "flag");
    ASSERT_TRUE(object.BindLocal(client.Root(), "thing", nullptr));
    EXPECT_EQ(kInvalidXGuid, first.GetGUID());
    EXPECT_NE(kInvalidXGuid, second.GetGUID());
}

TEST_F(SyncObjectTest, PrimitiveMembersRecordOnlyRealChanges)
{
    SyncBoolMember flag(false);
    flag = true; // unbound: only the copy changes
    SyncObject object("Thing");
    object.AddMember(&flag, "flag");
    ASSERT_TRUE(object.BindLocal(client.Root(), "thing", nullptr));
    // The bind publishes the value held at that moment, true, rather than the false given to the
    // constructor.
    EXPECT_TRUE(BoolElement::Cast(flag.GetElement())->GetValue());
    client.manager->Update();

    // Setting the value already held records nothing, while the change to false below records
    // exactly one Modify.
    flag.Set(true);
    EXPECT_TRUE(Recorded(client).empty());
    flag.Set(false);
    EXPECT_FALSE(flag.Get());
    ASSERT_EQ(1u, Recorded(client).size());
    EXPECT_EQ(Sync::Operation::Modify, Recorded(client)[0]->GetType());

    // The string member compares by text.
    SyncStringMember label(Str("a"));
    // A member can also be bound directly under an object's element, without being registered
    // through AddMember.
    ASSERT_TRUE(label.BindLocal(object.GetObjectElement(), "label", nullptr));
    client.manager->Update();
    label.Set(Str("a"));
    EXPECT_TRUE(Recorded(client).empty());
    label = Str("b");
    EXPECT_EQ(1u, Recorded(client).size());
}

TEST_F(SyncObjectTest, ALocallyBoundListPublishesItsEntriesAndGoesWithItsMember)
{
    const ref_ptr<ObjectElement> root = client.Root();
    {
        SyncArray list;
        list.Insert(0, 9);
        // Inserting at 0 pushes 9 to index 1, so the list reads 5, 9, and the element must show
        // the same order after the bind.
        list.Insert(0, 5);
        ASSERT_TRUE(list.BindLocal(root, "list", nullptr));
        EXPECT_EQ((std::vector<std::string>{"Create list", "Insert list", "Insert list"}), Describe(client));
        const ref_ptr<IntArrayElement> element = IntArrayElement::Cast(list.GetElement());
        ASSERT_EQ(2, element->GetCount());
        EXPECT_EQ(5, element->GetValue(0));
        EXPECT_EQ(9, element->GetValue(1));
        client.manager->Update();
    }
    // The list's destructor records one Delete for the whole element and no separate removal for
    // its two entries.
    ASSERT_EQ(1u, Recorded(client).size());
    EXPECT_EQ(Sync::Operation::Delete, Recorded(client)[0]->GetType());
    EXPECT_FALSE(root->GetElement(Str("list")));
}
