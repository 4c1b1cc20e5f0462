// ctest: labels=slow,tsan lock=fixed-ports
//
// Two client processes against the real GatherwellServer on loopback, each with its own
// sharing manager as a primary: this test's process, and the test program run again as
// a child that takes commands on its standard input and prints every listener event it
// hears. Together they connect, list, create and join sessions, share a tree, create,
// join and leave rooms, move an anchor from one to the other, and come through a server
// restart.
//
// The child waits between frames on its client's wake-up alone (up to a minute at a
// time), so every step it takes shows that a message, not a poll, woke it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Harness/ServerTestDriver.h"
#include "Support/SharingClientAgent.h"
#include "Support/SharingClientChild.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ServerProcess;
using Korvix::Test::SharingClientAgent;
using Korvix::Test::SharingClientChild;

namespace
{

typedef std::vector<std::string> Events;
const char kChildVariable[] = "GW_SHARING_CLIENT_CHILD";
const std::chrono::milliseconds kWait(20000);

ref_ptr<ClientConfig> ServerConfig()
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress("127.0.0.1");
    config->SetServerPort(20602);
    // One profiler per machine role and port; neither client needs one here.
    config->SetProfilerEnabled(false);
    return config;
}

// The events among `events` that begin with `prefix`.
Events WithPrefix(const Events& events, const std::string& prefix)
{
    Events found;
    for (const std::string& event : events)
    {
        if (event.compare(0, prefix.size(), prefix) == 0)
        {
            found.push_back(event);
        }
    }
    return found;
}

bool Contains(const Events& events, const std::string& text)
{
    return std::find(events.begin(), events.end(), text) != events.end();
}

size_t CountOf(const Events& events, const std::string& text)
{
    return static_cast<size_t>(std::count(events.begin(), events.end(), text));
}

// The child's side: commands from standard input, events to standard output.
TEST(SharingManagerEndToEndChild, Run)
{
    if (std::getenv(kChildVariable) == nullptr)
    {
        GTEST_SKIP() << "runs only as the second client of SharingManagerEndToEndTest";
    }
    Korvix::Test::RunSharingClientChild(ServerConfig());
}

class SharingManagerEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(GW_SERVER_PROGRAM)) << m_server.Output();
        m_child.reset(new SharingClientChild("SharingManagerEndToEndChild.Run", {std::string(kChildVariable) + "=1"}));
        ASSERT_TRUE(m_child->IsStarted());
        m_parent.reset(new SharingClientAgent(ServerConfig()));
    }

    void TearDown() override
    {
        if (m_child)
        {
            EXPECT_EQ(m_child->Quit(), "");
            EXPECT_TRUE(Contains(m_child->Events(), "timeouts:0"));
        }
        m_parent.reset();
        EXPECT_EQ(m_server.QuitAndCheck(), "");
        if (HasFailure())
        {
            std::cout << "---- server output ----\n" << m_server.Output() << "---- child output ----\n"
                      << (m_child ? m_child->Output() : std::string()) << "----------------------\n";
        }
    }

    // Advances this client until `done`, which may look at the child's events.
    bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait)
    {
        return m_parent->PumpUntil(done, timeout, {}, std::chrono::milliseconds(10));
    }

    bool ChildHas(const std::string& event) { return m_child->Has(event); }

    // Both clients connected to the session list, which holds "Default".
    void ConnectBoth()
    {
        ASSERT_TRUE(Until([&] {
            return m_parent->HasEvent("added:Default") && ChildHas("serverConnected") && ChildHas("added:Default");
        }));
        m_child->Send("report-user");
        ASSERT_TRUE(Until([&] { return !WithPrefix(m_child->Events(), "user:").empty(); }));
        m_childID = std::stoi(WithPrefix(m_child->Events(), "user:").back().substr(5));
        m_parentID = m_parent->LocalUserID();
        ASSERT_NE(m_childID, m_parentID);
    }

    // The parent creates the session, the child joins it; both hear of each other.
    void ShareSession(const std::string& name)
    {
        ASSERT_TRUE(m_parent->Execute("create-session " + name));
        ASSERT_TRUE(Until([&] { return m_parent->HasEvent(name + ":joinSucceeded") && ChildHas("added:" + name); }));
        EXPECT_TRUE(m_parent->HasEvent("createSucceeded:" + name));
        m_child->Send("join " + name);
        ASSERT_TRUE(Until([&] {
            return ChildHas(name + ":joinSucceeded") &&
                   m_parent->HasEvent("userJoined:" + name + ":" + std::to_string(m_childID)) &&
                   ChildHas("userJoined:" + name + ":" + std::to_string(m_parentID));
        }));
        const Events childSession = WithPrefix(m_child->Events(), name + ":");
        EXPECT_EQ(childSession, (Events{name + ":joining", name + ":joinSucceeded"}));
    }

    Korvix::Test::ScopedTestLogger m_log;
    ServerProcess m_server;
    std::unique_ptr<SharingClientChild> m_child;
    std::unique_ptr<SharingClientAgent> m_parent;
    int m_parentID = 0;
    int m_childID = 0;
};

TEST_F(SharingManagerEndToEndTest, TwoClientsShareASessionItsTreeItsRoomsAndAnAnchor)
{
    ConnectBoth();
    ShareSession("Shared");
    const std::string parent = std::to_string(m_parentID);
    const std::string child = std::to_string(m_childID);

    // The tree: each hears the other's changes through its listeners.
    ASSERT_TRUE(m_parent->Execute("set-int score 1"));
    ASSERT_TRUE(Until([&] { return ChildHas("tree:added:score"); }));
    m_child->Send("set-int score 2");
    m_child->Send("set-int lives 3");
    ASSERT_TRUE(
        Until([&] { return m_parent->HasEvent("tree:int:score=2") && m_parent->HasEvent("tree:added:lives"); }));

    // Rooms: the creator's own events come from its call, the other's through the tree.
    ASSERT_TRUE(m_parent->Execute("create-room 7 0"));
    ASSERT_TRUE(Until([&] { return ChildHas("room:joined:7:" + parent); }));
    m_child->Send("join-room 7");
    ASSERT_TRUE(Until([&] { return m_parent->HasEvent("room:joined:7:" + child); }));
    m_child->Send("leave-room");
    ASSERT_TRUE(Until([&] { return m_parent->HasEvent("room:left:7:" + child); }));
    const Events roomSoFar = {"room:added:7", "room:joined:7:" + parent, "room:joined:7:" + child,
                              "room:left:7:" + child};
    EXPECT_EQ(m_parent->EventsWithPrefix("room:"), roomSoFar);
    EXPECT_EQ(WithPrefix(m_child->Events(), "room:"), roomSoFar);

    // An anchor from the parent to the child. Only the child hears that the room's
    // anchors changed.
    const size_t kAnchorSize = 300000;
    const std::vector<unsigned char> anchor = Korvix::Test::AgentAnchorBytes(kAnchorSize, 5);
    const std::string hash = std::to_string(Korvix::Test::AgentHash(anchor.data(), anchor.size()));
    ASSERT_TRUE(m_parent->Execute("upload 7 table " + std::to_string(kAnchorSize) + " 5"));
    ASSERT_TRUE(Until([&] { return m_parent->HasEvent("room:uploaded:1:-") && ChildHas("room:anchorsChanged:7"); }));
    m_child->Send("download 7 table");
    ASSERT_TRUE(Until([&] { return ChildHas("room:anchorHash:table:" + hash); }));
    EXPECT_TRUE(ChildHas("room:downloaded:1:table:" + std::to_string(kAnchorSize) + ":-"));
    // The parent's own download travels on the rooms' ordered channel after anything the
    // server sent it about its upload.
    ASSERT_TRUE(m_parent->Execute("download 7 table"));
    ASSERT_TRUE(Until([&] { return m_parent->HasEvent("room:anchorHash:table:" + hash); }));
    EXPECT_TRUE(m_parent->EventsWithPrefix("room:anchorsChanged").empty());
    ASSERT_TRUE(Until([&] {
        const ref_ptr<Room> room = m_parent->Manager()->GetRoomManager()->GetCurrentRoom();
        return room && room->GetAnchorCount() == 1;
    }));
    EXPECT_EQ(m_parent->Manager()->GetRoomManager()->GetCurrentRoom()->GetAnchorName(0)->GetString(), "table");

    // The last user leaves: the server closes the room, everywhere. (The other client may
    // get the removal of the user and the room's deletion in one batch: the room is then
    // closed without a word about the user.)
    ASSERT_TRUE(m_parent->Execute("leave-room"));
    ASSERT_TRUE(Until([&] { return m_parent->HasEvent("room:closed:7") && ChildHas("room:closed:7"); }));
    const Events parentRooms = m_parent->EventsWithPrefix("room:");
    EXPECT_EQ(Events(parentRooms.end() - 2, parentRooms.end()), (Events{"room:left:7:" + parent, "room:closed:7"}));
    EXPECT_EQ(WithPrefix(m_child->Events(), "room:").back(), "room:closed:7");
    EXPECT_EQ(m_parent->Manager()->GetRoomManager()->GetRoomCount(), 0);
}

TEST_F(SharingManagerEndToEndTest, BothClientsComeThroughAServerRestart)
{
    ConnectBoth();
    ShareSession("Before");

    // The server goes away mid-session, and a new one takes its place.
    ASSERT_EQ(m_server.QuitAndCheck(), "");
    ASSERT_TRUE(Until([&] {
        return m_parent->HasEvent("serverDisconnected") && m_parent->HasEvent("Before:disconnected") &&
               ChildHas("serverDisconnected") && ChildHas("Before:disconnected");
    }));
    ServerProcess restarted;
    ASSERT_TRUE(restarted.Start(GW_SERVER_PROGRAM)) << restarted.Output();

    // Both come back to the session list by themselves and go on working.
    ASSERT_TRUE(Until(
        [&] {
            return CountOf(m_parent->Events(), "serverConnected") == 2 &&
                   CountOf(m_child->Events(), "serverConnected") == 2 &&
                   CountOf(m_parent->Events(), "added:Default") == 2 &&
                   CountOf(m_child->Events(), "added:Default") == 2;
        },
        std::chrono::milliseconds(40000)));
    ShareSession("After");
    ASSERT_TRUE(m_parent->Execute("set-int after 5"));
    ASSERT_TRUE(Until([&] { return ChildHas("tree:added:after"); }));

    EXPECT_EQ(m_child->Quit(), "");
    EXPECT_TRUE(Contains(m_child->Events(), "timeouts:0"));
    m_child.reset();
    m_parent.reset();
    EXPECT_EQ(restarted.QuitAndCheck(), "");
}

} // namespace
