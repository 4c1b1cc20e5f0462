// ctest: labels=slow,tsan lock=fixed-ports
// End-to-end tests of how sessions on the real server empty, close, lose clients and stop.
// Some wait for the server's timers (5 s for a session nobody joins, 15 s for a lost
// connection). The lost-client tests run this program again as the clients they kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Private/Rooms/RoomMessage.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Public/BoolElement.h"
#include "Public/IntArrayElement.h"
#include "Public/LongElement.h"
#include "Public/StringElement.h"
#include "Public/ObjectElement.h"
#include "Public/User.h"
#include "Public/XSocket.h"
#include "Support/ServerFixture.h"
#include "Harness/ServerTestDriver.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ChildProcess;
using Korvix::Test::ClientHost;
using Korvix::Test::ClientRooms;
using Korvix::Test::Clock;
using Korvix::Test::HasChild;
using Korvix::Test::ListClient;
using Korvix::Test::SendRoomMessage;
using Korvix::Test::ServerProcess;
using Korvix::Test::SessionClient;

namespace
{

const std::chrono::milliseconds kWait(10000);
const char kChildVariable[] = "GW_SERVER_TEST_CHILD";
// The command line of this program run as one of the clients that the tests kill.
const std::vector<std::string> kChildArguments = {"--gtest_filter=ServerLifecycleChild.DISABLED_Run",
                                                  "--gtest_also_run_disabled_tests"};

class ServerLifecycleTest : public Korvix::Test::ServerFixture
{
protected:
    // Each test starts the server when it needs it.
    void SetUp() override {}

    // The IDs of the sessions announced as closed, in order.
    std::vector<unsigned int> ClosedSessions() const
    {
        std::vector<unsigned int> ids;
        for (const ref_ptr<JSONMessage>& json : m_list.OfType(SessionClosedMsg::GetMessageType()))
        {
            ids.push_back(SessionClosedMsg(json).GetSessionID());
        }
        return ids;
    }

    std::vector<std::string> ListedNames()
    {
        std::vector<std::string> names;
        ListSessionsReply* list = nullptr;
        if (m_list.FetchList(list))
        {
            for (int i = 0; i < list->GetSessionCount(); ++i)
            {
                names.push_back(list->GetSessionDescriptor(i)->GetName());
            }
        }
        return names;
    }

    // Passes a marker through the thread of each session on `ports` (a client joins and
    // sends itself a marker through the session), then through the list server (a list
    // request). Once they are all back, each session has finished what it was doing when
    // this began, and whatever it announced on the list connection has arrived. The new
    // clients stay joined until the caller lets them go: a last user leaving would empty
    // a session again.
    std::vector<std::unique_ptr<SessionClient>> PassMarkers(const std::vector<unsigned short>& ports)
    {
        std::vector<std::unique_ptr<SessionClient>> clients;
        for (unsigned short port : ports)
        {
            const int userID = 100 + static_cast<int>(clients.size());
            clients.emplace_back(new SessionClient(m_host, "marker" + std::to_string(userID), userID));
            EXPECT_TRUE(clients.back()->ConnectAndJoin(port)) << "port " << port;
            EXPECT_TRUE(clients.back()->MarkerRoundTrip()) << "port " << port;
        }
        ListSessionsReply* list = nullptr;
        EXPECT_TRUE(m_list.FetchList(list));
        return clients;
    }

    Korvix::Test::ScopedTestLogger m_log;
};

TEST_F(ServerLifecycleTest, PersistentSessionLosesItsApplicationTreeButKeepsItsInternalTree)
{
    StartServer();
    const Korvix::Test::CreatedSession studio = CreateSession("Studio", SessionType::PERSISTENT);
    ASSERT_TRUE(studio.m_result);

    {
        SessionClient alice(m_host, "alice", 1);
        ASSERT_TRUE(alice.ConnectAndJoin(studio.m_port));
        // Unowned objects: only the emptying of the session can take them away.
        alice.AppRoot()->CreateObjectElement(new XString("scenery"), new XString("Prop"), nullptr);
        alice.InternalSync()->GetRootObject()->CreateObjectElement(new XString("marker"), new XString("Prop"),
                                                                   nullptr);
        ASSERT_TRUE(m_host.PumpUntil(
            [&] { return alice.AppSync()->IsFullySynced() && alice.InternalSync()->IsFullySynced(); }, kWait));
        alice.Disconnect();
        ASSERT_TRUE(
            m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));
    }

    SessionClient bob(m_host, "bob", 2);
    ASSERT_TRUE(bob.ConnectAndJoin(studio.m_port)) << "a persistent session keeps listening";
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            return HasChild(bob.InternalSync()->GetRootObject(), "marker") && bob.AppSync()->IsFullySynced() &&
                   bob.InternalSync()->IsFullySynced();
        },
        kWait));
    EXPECT_FALSE(HasChild(bob.AppRoot(), "scenery"));
    EXPECT_EQ(bob.AppRoot()->GetElementCount(), 0);
    EXPECT_TRUE(ClosedSessions().empty());
}

// The messages 150 a client received, parsed.
std::vector<RoomMessage> RoomMessages(const SessionClient& client)
{
    std::vector<RoomMessage> messages;
    for (const Korvix::Test::ReceivedRoomMessage& received : Korvix::Test::ReceivedRoomMessages(client))
    {
        messages.push_back(received.m_message);
    }
    return messages;
}

ref_ptr<ObjectElement> FindObject(const ref_ptr<ObjectElement>& parent, const std::vector<std::string>& path)
{
    ref_ptr<ObjectElement> current = parent;
    for (const std::string& name : path)
    {
        if (!current)
        {
            break;
        }
        current = ObjectElement::Cast(current->GetElement(new XString(name)));
    }
    return current;
}

TEST_F(ServerLifecycleTest, RoomsAndAnchorsOutliveTheUsersOfAPersistentSession)
{
    StartServer();
    const Korvix::Test::CreatedSession gallery = CreateSession("Gallery", SessionType::PERSISTENT);
    ASSERT_TRUE(gallery.m_result);
    const long long kRoomID = 4;
    const std::vector<unsigned char> anchor = {1, 2, 3};

    {
        SessionClient alice(m_host, "alice", 1);
        SessionClient bob(m_host, "bob", 2);
        for (SessionClient* client : {&alice, &bob})
        {
            ASSERT_TRUE(client->ConnectAndJoin(gallery.m_port));
            client->ListenFor(MessageID::RoomAnchors);
        }

        // Alice opens a room that is kept open, in the layout every room has.
        ASSERT_TRUE(m_host.PumpUntil([&] { return FindObject(alice.InternalSync()->GetRootObject(), {"RoomMgr"}); },
                                     kWait));
        const ref_ptr<ObjectElement> roomManager = FindObject(alice.InternalSync()->GetRootObject(), {"RoomMgr"});
        const ref_ptr<ObjectElement> room =
            roomManager->CreateObjectElement(new XString("Room4"), new XString("Room"), nullptr);
        room->CreateStringElement(new XString("Name"), new XString("Lobby"));
        room->CreateLongElement(new XString("ID"), kRoomID);
        room->CreateBoolElement(new XString("keepOpen"), true);
        room->CreateIntArrayElement(new XString("users"))->InsertValue(0, 1);
        room->CreateObjectElement(new XString("Anchors"), new XString("AnchorList"), nullptr);
        ASSERT_TRUE(m_host.PumpUntil([&] { return alice.InternalSync()->IsFullySynced(); }, kWait));

        SendRoomMessage(alice, [&](NetworkOutMessage& message) {
            WriteUploadRequest(message, kRoomID, new XString("a"), anchor.data(), static_cast<int>(anchor.size()));
        });
        ASSERT_TRUE(m_host.PumpUntil(
            [&] {
                return !RoomMessages(alice).empty() && !RoomMessages(bob).empty() &&
                       FindObject(bob.InternalSync()->GetRootObject(), {"RoomMgr", "Room4", "Anchors", "a"});
            },
            kWait));
        EXPECT_EQ(RoomMessages(alice)[0].m_type, RoomMessageType::UploadResponse);
        EXPECT_TRUE(RoomMessages(alice)[0].m_success);
        EXPECT_EQ(RoomMessages(bob)[0].m_type, RoomMessageType::AnchorsChanged);
        EXPECT_EQ(RoomMessages(bob)[0].m_roomID, kRoomID);

        alice.Disconnect();
        bob.Disconnect();
        ASSERT_TRUE(
            m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 2; }, kWait));
    }

    // Everyone has gone: the application tree went with them, the room and its anchor stay.
    SessionClient carol(m_host, "carol", 3);
    ASSERT_TRUE(carol.ConnectAndJoin(gallery.m_port));
    carol.ListenFor(MessageID::RoomAnchors);
    ASSERT_TRUE(m_host.PumpUntil(
        [&] { return FindObject(carol.InternalSync()->GetRootObject(), {"RoomMgr", "Room4", "Anchors", "a"}); },
        kWait));
    SendRoomMessage(carol, [&](NetworkOutMessage& message) {
        WriteDownloadRequest(message, kRoomID, new XString("a"));
    });
    ASSERT_TRUE(m_host.PumpUntil([&] { return !carol.AppMessages().empty(); }, kWait));
    const SessionClient::AppMessage& reply = carol.AppMessages().back();
    // [3][success][count: 3][1][2][3]
    EXPECT_EQ(reply.m_body, (std::vector<unsigned char>{RoomMessageType::DownloadResponse, 1, 0, 0, 0, 3, 1, 2, 3}));
    EXPECT_TRUE(ClosedSessions().empty());
}

TEST_F(ServerLifecycleTest, AdHocSessionClosesOnceWhenItsLastUserLeaves)
{
    StartServer();
    const Korvix::Test::CreatedSession huddle = CreateSession("Huddle", SessionType::TRANSIENT);
    ASSERT_TRUE(huddle.m_result);
    ASSERT_EQ(huddle.m_port, kDefaultPort - 1);

    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    ASSERT_TRUE(alice.ConnectAndJoin(huddle.m_port));
    ASSERT_TRUE(bob.ConnectAndJoin(huddle.m_port));

    alice.Disconnect();
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));
    // The session announces a departure and then, were it empty now, its closing, in one
    // step of its thread: bob's marker comes back after that step, and a list reply
    // asked for after the marker comes behind a closing notice on the list connection.
    ASSERT_TRUE(bob.MarkerRoundTrip());
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"Default", "Huddle"}));
    EXPECT_TRUE(ClosedSessions().empty()) << "bob is still there";

    bob.Disconnect();
    ASSERT_TRUE(m_host.PumpUntil([&] { return !ClosedSessions().empty(); }, kWait));
    EXPECT_EQ(ListedNames(), std::vector<std::string>{"Default"});
    EXPECT_EQ(ClosedSessions(), std::vector<unsigned int>{huddle.m_id}) << "closed once";

    // Its port went to the end of the pool.
    const Korvix::Test::CreatedSession next = CreateSession("Next", SessionType::PERSISTENT);
    ASSERT_TRUE(next.m_result);
    EXPECT_EQ(next.m_port, kDefaultPort - 2);
}

TEST_F(ServerLifecycleTest, SessionsNobodyJoinsAreHandledOnceAfterFiveSeconds)
{
    StartServer();
    const Clock::time_point created = Clock::now();
    const Korvix::Test::CreatedSession idle = CreateSession("Idle", SessionType::TRANSIENT);
    const Korvix::Test::CreatedSession visited = CreateSession("Visited", SessionType::TRANSIENT);
    const Korvix::Test::CreatedSession kept = CreateSession("Kept", SessionType::PERSISTENT);
    ASSERT_TRUE(idle.m_result && visited.m_result && kept.m_result);

    // Outsiders that never join do not close a session before its creator could join:
    // one that only shakes hands and goes, and one whose join is refused.
    {
        SessionClient outsider(m_host, "outsider", 5);
        outsider.Connect(visited.m_port);
        ASSERT_TRUE(m_host.PumpUntil([&] { return outsider.IsConnected(); }, kWait));
        outsider.Disconnect();
        SessionClient invalid(m_host, "invalid", User::kInvalidUserID);
        EXPECT_FALSE(invalid.ConnectAndJoin(visited.m_port));
        ASSERT_TRUE(m_host.PumpUntil([&] { return invalid.DisconnectCount() > 0; }, kWait));
    }

    // Neither outsider closed a session early: every close comes after the five seconds.
    ASSERT_TRUE(m_host.PumpUntil([&] { return ClosedSessions().size() >= 2; }, std::chrono::milliseconds(20000)));
    for (const ListClient::Received& received : m_list.Messages())
    {
        if (received.m_type == SessionClosedMsg::GetMessageType())
        {
            EXPECT_GE(received.m_time - created, std::chrono::milliseconds(4900))
                << "session " << SessionClosedMsg(received.m_json).GetSessionID() << " closed early";
        }
    }

    // "Default" and the three new sessions were each handled once: once all four have
    // been, a marker through each that stays open shows that none handled it again, and
    // the list shows no further close.
    ASSERT_TRUE(m_server.WaitForLines("Gatherwell Service session empty", 4, kWait));
    const std::vector<std::unique_ptr<SessionClient>> markers = PassMarkers({kDefaultPort, kept.m_port});
    EXPECT_EQ(m_server.CountLines("Gatherwell Service session empty"), 4u);
    std::vector<unsigned int> closed = ClosedSessions();
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<unsigned int>{idle.m_id, visited.m_id}));
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"Default", "Kept"}));

    SessionClient late(m_host, "late", 7);
    EXPECT_TRUE(late.ConnectAndJoin(kept.m_port)) << "a persistent session stays open";
}

TEST_F(ServerLifecycleTest, TrafficFromAnOutsiderDoesNotStopTheEmptyTimer)
{
    StartServer();
    const Clock::time_point created = Clock::now();
    const Korvix::Test::CreatedSession target = CreateSession("Target", SessionType::TRANSIENT);
    ASSERT_TRUE(target.m_result);

    // A client that never joins keeps the session's thread busy with messages that are
    // ignored (a user change from a client that has not joined), each sent at once, so
    // that the thread wakes far more often than once a millisecond.
    SessionClient outsider(m_host, "outsider", 9);
    outsider.Connect(target.m_port);
    ASSERT_TRUE(m_host.PumpUntil([&] { return outsider.IsConnected(); }, kWait));
    const std::string text = UserChangedSessionMsg(target.m_id, "outsider", 9, false).ToJSONString();
    std::vector<unsigned char> body = {static_cast<unsigned char>(text.size() >> 8),
                                       static_cast<unsigned char>(text.size())};
    body.insert(body.end(), text.begin(), text.end());

    // A timer that lost the time between wake-ups would never fire; the deadline is
    // generous for a loaded machine, not a measure of the five seconds.
    bool closed = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(30000);
    while (!closed && Clock::now() < deadline)
    {
        outsider.SendRaw(MessageID::SessionControl, body, MessageChannel::Default, MessagePriority::Immediate);
        m_host.Update();
        closed = !ClosedSessions().empty();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(closed) << "the session was never handled as empty";
    EXPECT_GE(Clock::now() - created, std::chrono::milliseconds(4900));
}

TEST_F(ServerLifecycleTest, SigtermWithClientsJoinedEndsTheServerCleanly)
{
    StartServer();
    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    ASSERT_TRUE(alice.ConnectAndJoin(kDefaultPort));
    ASSERT_TRUE(bob.ConnectAndJoin(kDefaultPort));
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_list.Count(UserJoinedSessionMsg::GetMessageType()) == 2; }, kWait));

    // The server ends without waiting for its clients to time out (15 s); the deadline
    // leaves a loaded machine plenty of room below that.
    m_server.Process().Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(m_server.Process().WaitForExit(std::chrono::milliseconds(10000), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(m_server.CountLines("****** Gatherwell Service OnStop ******"), 1u);
    EXPECT_EQ(m_server.CountLines("Session Default closed"), 1u);

    // The clients were told, rather than left to time out (15 s).
    EXPECT_TRUE(m_host.PumpUntil(
        [&] { return alice.DisconnectCount() > 0 && bob.DisconnectCount() > 0 && m_list.DisconnectCount() > 0; },
        std::chrono::milliseconds(10000)));
}

// ---------------------------------------------------------------------------------------
// Clients that are killed: this program, run again with kChildVariable set.

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The child's part, one of:
//   "join <port> <userID> <ready file>": joins, creates an object of its own and reports
//     ready once the server has it;
//   "handshake <port> <ready file>": only opens a connection to the session's port and
//     never answers the session handshake;
//   "upload <port> <userID> <room ID> <byte count> <ready file>": joins, enters the room,
//     creates an object of its own in each tree and reports ready once the server has
//     them; when "<ready file>.go" appears it hands an upload of that many bytes to the
//     transport, reports "<ready file>.sent" while the bytes are on the way and stops
//     itself (SIGSTOP) until it is killed.
// The others keep their connection alive until they are killed.
// Disabled, so that ctest does not list it as a test of its own that always skips; the
// killed-client tests run it by name (kChildArguments).
TEST(ServerLifecycleChild, DISABLED_Run)
{
    const char* role = std::getenv(kChildVariable);
    if (role == nullptr)
    {
        GTEST_SKIP() << "runs only as a client process of the killed-client tests";
    }
    std::istringstream words(role);
    std::string kind, readyFile;
    int port = 0;
    int userID = 0;
    long long roomID = 0;
    size_t byteCount = 0;
    words >> kind >> port;
    if (kind == "join" || kind == "upload")
    {
        words >> userID;
    }
    if (kind == "upload")
    {
        words >> roomID >> byteCount;
    }
    words >> readyFile;

    ClientHost host;
    std::unique_ptr<SessionClient> client;
    std::unique_ptr<ClientRooms> rooms;
    ref_ptr<XSocket> socket;
    if (kind == "join" || kind == "upload")
    {
        client.reset(new SessionClient(host, "child", userID));
        if (kind == "upload")
        {
            rooms.reset(new ClientRooms(*client));
        }
        ASSERT_TRUE(client->ConnectAndJoin(static_cast<unsigned short>(port)));
        ref_ptr<ObjectElement> object = client->AppRoot()->CreateObjectElement(
            new XString("child-object"), new XString("Thing"), client->GetUser().get());
        object->CreateIntElement(new XString("value"), 7);
    }
    if (kind == "upload")
    {
        client->InternalSync()->GetRootObject()->CreateObjectElement(new XString("child-marker"),
                                                                     new XString("Thing"), client->GetUser().get());
        ASSERT_TRUE(host.PumpUntil([&] { return rooms->Find(roomID) != nullptr; }, kWait));
        SyncArray& users = rooms->Find(roomID)->GetUserArray();
        users.Insert(users.GetCount(), userID);
    }
    if (client)
    {
        ASSERT_TRUE(host.PumpUntil(
            [&] { return client->AppSync()->IsFullySynced() && client->InternalSync()->IsFullySynced(); }, kWait));
    }
    else
    {
        socket = host.GetSocketManager()->OpenConnection("127.0.0.1", static_cast<unsigned short>(port));
        ASSERT_TRUE(host.PumpUntil([&] { return socket->IsConnected(); }, kWait));
    }
    std::ofstream(readyFile) << "ready\n";

    if (kind == "upload")
    {
        ASSERT_TRUE(host.PumpUntil([&] { return FileExists(readyFile + ".go"); }, std::chrono::minutes(2)));
        const std::vector<unsigned char> anchor = Korvix::Test::AnchorBytes(byteCount, 9);
        SendRoomMessage(*client, [&](NetworkOutMessage& message) {
            WriteUploadRequest(message, roomID, new XString("scan"), anchor.data(), static_cast<int>(anchor.size()));
        });
        // The network thread puts the first part of the message on the wire meanwhile;
        // the whole of it takes far longer. Stopping freezes that thread too, so the
        // transfer stays cut however late the test gets round to the kill.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ofstream(readyFile + ".sent") << "sent\n";
        raise(SIGSTOP);
    }
    host.PumpFor(std::chrono::minutes(2));
}

TEST_F(ServerLifecycleTest, KilledClientsAreDetectedAfterTheTimeout)
{
    StartServer();
    const Korvix::Test::CreatedSession doomed = CreateSession("Doomed", SessionType::TRANSIENT);
    ASSERT_TRUE(doomed.m_result);
    SessionClient carol(m_host, "carol", 3);
    ASSERT_TRUE(carol.ConnectAndJoin(doomed.m_port));

    const std::string joinerReady = m_server.GetWorkDir() + "/joiner.ready";
    const std::string shakerReady = m_server.GetWorkDir() + "/shaker.ready";
    ChildProcess joiner;
    ChildProcess shaker;
    ASSERT_TRUE(joiner.Start("/proc/self/exe", kChildArguments, m_server.GetWorkDir(),
                             m_server.GetWorkDir() + "/joiner.txt",
                             {std::string(kChildVariable) + "=join " + std::to_string(doomed.m_port) + " 2 " +
                              joinerReady}));
    ASSERT_TRUE(shaker.Start("/proc/self/exe", kChildArguments, m_server.GetWorkDir(),
                             m_server.GetWorkDir() + "/shaker.txt",
                             {std::string(kChildVariable) + "=handshake " + std::to_string(doomed.m_port) + " " +
                              shakerReady}));

    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            return FileExists(joinerReady) && FileExists(shakerReady) && HasChild(carol.AppRoot(), "child-object");
        },
        std::chrono::milliseconds(20000)));
    // The join notices travel on the list connection, apart from the session traffic above.
    ASSERT_TRUE(
        m_host.PumpUntil([&] { return m_list.Count(UserJoinedSessionMsg::GetMessageType()) == 2u; }, kWait));

    // Gone without a word: only the connection timeout can tell the server.
    const Clock::time_point killed = Clock::now();
    joiner.Kill();
    shaker.Kill();

    ASSERT_TRUE(m_host.PumpUntil(
        [&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, std::chrono::milliseconds(30000)));
    EXPECT_GE(Clock::now() - killed, std::chrono::milliseconds(5000));
    const UserLeftSessionMsg left(m_list.OfType(UserLeftSessionMsg::GetMessageType()).back());
    EXPECT_EQ(left.GetSessionID(), doomed.m_id);
    EXPECT_EQ(left.GetUserID(), 2);
    // The departed user's objects are deleted for those who stay.
    EXPECT_TRUE(m_host.PumpUntil([&] { return !HasChild(carol.AppRoot(), "child-object"); }, kWait));
    // The silent handshake ends at its deadline, before the loss of its connection shows.
    EXPECT_TRUE(m_server.WaitForLines(
        "Session Doomed: closing a connection from 127.0.0.1 that did not complete its handshake within 10 s", 1,
        kWait));
    EXPECT_TRUE(ClosedSessions().empty()) << "carol is still there";

    carol.Disconnect();
    ASSERT_TRUE(m_host.PumpUntil([&] { return !ClosedSessions().empty(); }, kWait));
    EXPECT_EQ(ListedNames(), std::vector<std::string>{"Default"});
    EXPECT_EQ(ClosedSessions(), std::vector<unsigned int>{doomed.m_id}) << "closed once";

    // The server goes on serving the others.
    SessionClient dave(m_host, "dave", 4);
    SessionClient erin(m_host, "erin", 5);
    ASSERT_TRUE(dave.ConnectAndJoin(kDefaultPort));
    ASSERT_TRUE(erin.ConnectAndJoin(kDefaultPort));
    dave.AppRoot()->CreateObjectElement(new XString("hello"), new XString("Thing"), dave.GetUser().get());
    EXPECT_TRUE(m_host.PumpUntil([&] { return HasChild(erin.AppRoot(), "hello"); }, kWait));
}

std::vector<int> RoomUsers(const RoomImpl* room)
{
    std::vector<int> users;
    for (int i = 0; room != nullptr && i < room->GetUserCount(); ++i)
    {
        users.push_back(room->GetUserID(i));
    }
    return users;
}

TEST_F(ServerLifecycleTest, AClientKilledMidUploadLeavesNoPartialAnchorAndTheServerServesOn)
{
    const char* const kEmptyLine = "Gatherwell Service session empty";
    const long long kRoomID = 9;
    // Far more than the transport moves in the moments between the hand-over and the
    // uploader's stop (a whole upload takes some 250 ms in a debug build), so that the
    // server holds part of the message when its sender dies.
    const size_t kAnchorSize = 24 * 1024 * 1024;

    StartServer();
    const Korvix::Test::CreatedSession workbench = CreateSession("Workbench", SessionType::PERSISTENT);
    ASSERT_TRUE(workbench.m_result);
    SessionClient carol(m_host, "carol", 3);
    ClientRooms carolRooms(carol);
    ASSERT_TRUE(carol.ConnectAndJoin(workbench.m_port));
    carol.ListenFor(MessageID::RoomAnchors);
    // Kept open, so that the room stays however its users come and go.
    ASSERT_TRUE(carolRooms.CreateRoom("Bench", kRoomID, true));
    ASSERT_TRUE(m_host.PumpUntil([&] { return carol.InternalSync()->IsFullySynced(); }, kWait));

    const std::string ready = m_server.GetWorkDir() + "/uploader.ready";
    const std::string childOutput = m_server.GetWorkDir() + "/uploader.txt";
    ChildProcess uploader;
    ASSERT_TRUE(uploader.Start("/proc/self/exe", kChildArguments, m_server.GetWorkDir(),
                               childOutput,
                               {std::string(kChildVariable) + "=upload " + std::to_string(workbench.m_port) + " 2 " +
                                std::to_string(kRoomID) + " " + std::to_string(kAnchorSize) + " " + ready}));
    const ref_ptr<ObjectElement> carolInternal = carol.InternalSync()->GetRootObject();
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            return FileExists(ready) && HasChild(carol.AppRoot(), "child-object") &&
                   HasChild(carolInternal, "child-marker") &&
                   RoomUsers(carolRooms.Find(kRoomID)) == std::vector<int>{3, 2};
        },
        std::chrono::milliseconds(20000)))
        << "ready " << FileExists(ready) << ", object " << HasChild(carol.AppRoot(), "child-object") << ", marker "
        << HasChild(carolInternal, "child-marker") << ", room users "
        << testing::PrintToString(RoomUsers(carolRooms.Find(kRoomID))) << "\n"
        << ReadFile(childOutput);
    ASSERT_TRUE(
        m_host.PumpUntil([&] { return m_list.Count(UserJoinedSessionMsg::GetMessageType()) == 2u; }, kWait));

    // Frozen by itself while the upload is on its way, then killed: gone without a word,
    // mid-message.
    std::ofstream(ready + ".go") << "go\n";
    ASSERT_TRUE(m_host.PumpUntil([&] { return FileExists(ready + ".sent"); }, kWait)) << ReadFile(childOutput);
    uploader.Kill();
    const Clock::time_point killed = Clock::now();

    ASSERT_TRUE(m_host.PumpUntil(
        [&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, std::chrono::milliseconds(30000)));
    EXPECT_GE(Clock::now() - killed, std::chrono::milliseconds(5000));
    const UserLeftSessionMsg left(m_list.OfType(UserLeftSessionMsg::GetMessageType()).back());
    EXPECT_EQ(left.GetSessionID(), workbench.m_id);
    EXPECT_EQ(left.GetUserID(), 2);
    // Its objects go from both trees, and it leaves the room, which is kept.
    EXPECT_TRUE(m_host.PumpUntil(
        [&] {
            return !HasChild(carol.AppRoot(), "child-object") && !HasChild(carolInternal, "child-marker") &&
                   RoomUsers(carolRooms.Find(kRoomID)) == std::vector<int>{3};
        },
        kWait));
    // Carol is still there: the loss did not empty the session ("Default", which nobody
    // joined, was handled once after 5 s).
    EXPECT_EQ(m_server.CountLines(kEmptyLine), 1u);

    // Nothing of the cut upload was stored: no name in the room, no notice, no bytes.
    SendRoomMessage(carol, [&](NetworkOutMessage& message) {
        WriteDownloadRequest(message, kRoomID, new XString("scan"));
    });
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            const std::vector<RoomMessage> received = RoomMessages(carol);
            return !received.empty() && received.back().m_type == RoomMessageType::DownloadResponse;
        },
        kWait));
    ASSERT_EQ(RoomMessages(carol).size(), 1u) << "carol was told of an anchor change";
    EXPECT_FALSE(RoomMessages(carol)[0].m_success);
    EXPECT_EQ(RoomMessages(carol)[0].m_reason, "Anchor name not found");
    ASSERT_NE(carolRooms.Find(kRoomID), nullptr);
    EXPECT_EQ(carolRooms.Find(kRoomID)->GetAnchorCount(), 0);

    // The server takes the same upload whole from a client that stays, and serves it.
    SessionClient dave(m_host, "dave", 4);
    ASSERT_TRUE(dave.ConnectAndJoin(workbench.m_port));
    dave.ListenFor(MessageID::RoomAnchors);
    const std::vector<unsigned char> anchor = Korvix::Test::AnchorBytes(kAnchorSize, 9);
    SendRoomMessage(carol, [&](NetworkOutMessage& message) {
        WriteUploadRequest(message, kRoomID, new XString("scan"), anchor.data(), static_cast<int>(anchor.size()));
    });
    ASSERT_TRUE(m_host.PumpUntil([&] { return RoomMessages(carol).size() == 2 && RoomMessages(dave).size() == 1; },
                                 std::chrono::milliseconds(60000)));
    EXPECT_TRUE(RoomMessages(carol)[1].m_success);
    EXPECT_EQ(RoomMessages(dave)[0].m_type, RoomMessageType::AnchorsChanged);
    SendRoomMessage(dave, [&](NetworkOutMessage& message) {
        WriteDownloadRequest(message, kRoomID, new XString("scan"));
    });
    ASSERT_TRUE(m_host.PumpUntil([&] { return RoomMessages(dave).size() == 2; }, std::chrono::milliseconds(60000)));
    const Korvix::Test::ReceivedRoomMessage download = Korvix::Test::ReceivedRoomMessages(dave).back();
    EXPECT_TRUE(download.m_message.m_success);
    EXPECT_TRUE(download.m_data == anchor) << download.m_data.size() << " bytes came back";

    // The last two leaving empty the session, which is handled once.
    carol.Disconnect();
    dave.Disconnect();
    ASSERT_TRUE(m_server.WaitForLines(kEmptyLine, 2, kWait));
    const std::vector<std::unique_ptr<SessionClient>> markers = PassMarkers({workbench.m_port});
    EXPECT_EQ(m_server.CountLines(kEmptyLine), 2u);
    EXPECT_TRUE(ClosedSessions().empty());
}

} // namespace
