// ctest: labels=net,tsan

// Joining, leaving and losing sessions against a scripted session server over loopback,
// and the session side of creating a session: the session's and the manager's listener
// events in order, the session connection as a peer of both sync managers, and the tunnel
// bridge to the paired device while joined.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Private/Sessions/SessionHandshakeLogic.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/SessionClientRig.h"

namespace Korvix
{
namespace
{

using Korvix::Test::EventTexts;
using Test::ListReplyText;
using Test::MakeDescriptor;
using Test::ScriptedServerPort;
using Test::SessionAddedText;
using Test::SessionClientRig;

// The client's own user ID. It has to differ from 11, the user that A lists, because the expected
// user lists tell the two apart, as in {11, kLocal}.
const int kLocal = SessionClientRig::kLocalUserID;
// The same ID as event texts carry it, for example at the end of "userJoined:A:" once A is joined.
const std::string kLocalText = std::to_string(kLocal);

// A client connected to the scripted server's list, which lists A(11) (ID 1) and B() (ID 2),
// both reached at the scripted session port.
class SessionJoinTest : public ::testing::Test
{
protected:
    // The order matters: the list reply can only arrive over a connected list, and a session can
    // only be found and watched once it has been listed. A is watched before B, so
    // m_sessionRecorders[0] is A's recorder, which AcceptedJoinAttachesTheConnection relies on.
    void SetUp() override
    {
        ASSERT_TRUE(m_rig.Start());
        ASSERT_TRUE(m_rig.ConnectList());
        const unsigned short port = m_rig.m_server.GetSessionPort();
        ASSERT_TRUE(m_rig.SendListTexts(
            {ListReplyText({MakeDescriptor(1, "A", port, {{11, "a1", false}}), MakeDescriptor(2, "B", port)})}));
        m_a = m_rig.FindSession("A");
        m_b = m_rig.FindSession("B");
        ASSERT_TRUE(m_a && m_b);
        m_rig.Watch(m_a);
        m_rig.Watch(m_b);
        // Connecting and listing may leave events behind; each test is to start from an empty log
        // because most expectations compare the whole log.
        m_rig.m_events.clear();
    }

    // Searches everything logged since the last clear, so an event from an earlier step counts as
    // well. Clear m_events before waiting for a text that may already be there.
    bool HasEvent(const std::string& event) const
    {
        for (const std::string& e : m_rig.m_events)
        {
            if (e == event)
            {
                return true;
            }
        }
        return false;
    }

    // Returns at once when the event is already in the log; otherwise pumps until it shows up. The
    // result has to be checked, since false means the event did not come.
    bool PumpUntilEvent(const std::string& event)
    {
        return m_rig.Pump([&] { return HasEvent(event); });
    }

    // Joins A and waits for the server's acceptance.
    void JoinA()
    {
        // Join only starts the attempt and returns true; the acceptance arrives through pumping.
        // Afterwards the log holds the join's events, so callers that compare the log clear it
        // first.
        ASSERT_TRUE(m_a->Join());
        ASSERT_TRUE(PumpUntilEvent("A:joinSucceeded"));
    }

    ScriptedServerPort& SessionPort() { return m_rig.m_server.SessionPort(); }
    // Asks the context each time. The connection object is there before, during and after a join,
    // so tests can also check that it is no longer connected after a leave.
    const ref_ptr<NetworkConnection>& SessionConnection() { return m_rig.m_context->GetSessionConnection(); }

    // Declared before the session references, so it is destroyed after them: members go in reverse
    // order.
    SessionClientRig m_rig;
    ref_ptr<Session> m_a;
    ref_ptr<Session> m_b;
};

// Follows one join from the call to the attached connection: the events raised inside Join, those
// raised on acceptance, the request the server saw and the first sync messages.
TEST_F(SessionJoinTest, AcceptedJoinAttachesTheConnection)
{
    // A listed entry for the local user must not make it appear twice once joined.
    ASSERT_TRUE(m_rig.SendListTexts({SessionAddedText(
        MakeDescriptor(1, "A", m_rig.m_server.GetSessionPort(), {{11, "a1", false}, {kLocal, "me", false}}))}));
    // Drops the events of the fresh announcement, so the log below holds only those of the join.
    m_rig.m_events.clear();

    // Inside both success notices the session already counts as joined.
    std::vector<bool> joinedInside;
    // Both hooks append to the same vector, so it keeps the order of the calls across the
    // manager's and the session's listeners: false from "joining", true from "userJoined", true
    // from "joinSucceeded".
    m_rig.m_managerEvents.m_hook = [&](const std::string&) { joinedInside.push_back(m_a->IsJoined()); };
    m_rig.m_sessionRecorders[0]->m_hook = [&](const std::string&) { joinedInside.push_back(m_a->IsJoined()); };

    ASSERT_TRUE(m_a->Join());
    // Raised inside Join.
    EXPECT_EQ((EventTexts{"A:joining"}), m_rig.m_events);
    EXPECT_EQ(MachineSessionState::JOINING, m_a->GetMachineSessionState());
    // The session is already the current one while the server has yet to answer; a failed join has
    // to take that back, as the refusal test checks.
    EXPECT_EQ(m_a.get(), m_rig.m_manager->GetCurrentSession().get());

    ASSERT_TRUE(PumpUntilEvent("A:joinSucceeded"));
    // The manager tells of the new user before the session reports its success.
    EXPECT_EQ((EventTexts{"A:joining", "userJoined:A:" + kLocalText, "A:joinSucceeded"}), m_rig.m_events);
    EXPECT_EQ((std::vector<bool>{false, true, true}), joinedInside);
    EXPECT_EQ(m_rig.m_context->GetLocalUser().get(), m_rig.m_managerEvents.m_lastUser.get());
    EXPECT_EQ((std::vector<int>{11, kLocal}), SessionClientRig::UserIDs(m_a));
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Session Join Succeeded"));

    // The join request named the local user.
    const std::vector<std::string> requests = SessionPort().TextsOfType("JoinSessionRequest");
    ASSERT_EQ(1u, requests.size());
    // The server records requests as text, so the text is parsed back with the client's own
    // message class to read its fields.
    const JoinSessionRequest request(JSONMessage::CreateFromMessage(requests[0]));
    EXPECT_EQ("UnknownUser", request.GetUserName());
    EXPECT_EQ(kLocal, request.GetUserID());
    EXPECT_FALSE(request.GetMuteState());

    // Both sync managers took the connection as a peer: their identity messages arrive.
    ASSERT_TRUE(m_rig.Pump([&] {
        // One message of each kind is enough; how many each sync manager sends is not part of this
        // test. The list is read anew on each round of the pump.
        const std::vector<unsigned char>& ids = SessionPort().MessageIDs();
        return std::count(ids.begin(), ids.end(), MessageID::SyncData) > 0 &&
               std::count(ids.begin(), ids.end(), MessageID::InternalSyncData) > 0;
    }));
    EXPECT_EQ(SessionConnection().get(), m_a->GetSessionNetworkConnection().get());
    EXPECT_TRUE(SessionConnection()->IsConnected());
}

// A refusal has to undo what Join set up: the current session is cleared, the state returns to
// DISCONNECTED and the local user never enters the user list.
TEST_F(SessionJoinTest, RefusedJoinClosesTheConnection)
{
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::Refuse;

    ASSERT_TRUE(m_a->Join());
    ASSERT_TRUE(PumpUntilEvent("A:joinFailed"));

    EXPECT_EQ((EventTexts{"A:joining", "A:joinFailed"}), m_rig.m_events);
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Session Join Failed!"));
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
    EXPECT_EQ((std::vector<int>{11}), SessionClientRig::UserIDs(m_a));
    // The client closes its end first; the server only counts the disconnect when it is pumped,
    // hence the wait instead of a plain check.
    EXPECT_TRUE(m_rig.Pump([&] { return SessionPort().DisconnectCount() == 1; }));
}

// Leave works without pumping: the event, the state and the closed connection are all visible as
// soon as it returns. Only the server's view of it needs the pump.
TEST_F(SessionJoinTest, LeaveTellsOnceAndTheSessionCanBeJoinedAgain)
{
    JoinA();
    m_rig.m_events.clear();

    m_a->Leave();
    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
    EXPECT_FALSE(SessionConnection()->IsConnected());
    // The user list is the manager's business: leaving keeps it.
    EXPECT_EQ((std::vector<int>{11, kLocal}), SessionClientRig::UserIDs(m_a));
    ASSERT_TRUE(m_rig.Pump([&] { return SessionPort().DisconnectCount() == 1; }));

    // Leaving a session that is not joined only logs.
    const std::string line = "Leaving session A at 127.0.0.1:" + std::to_string(m_rig.m_server.GetSessionPort());
    m_a->Leave();
    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
    // Both calls of Leave log the line, the first while joined and the second while not, but only
    // the first raised an event.
    EXPECT_EQ(2u, m_rig.m_log.Writer().Count(line));

    ASSERT_TRUE(m_a->Join());
    // The log still holds "A:disconnected", so the three events of the new join bring it to four.
    ASSERT_TRUE(m_rig.Pump([&] { return m_rig.m_events.size() == 4; }));
    EXPECT_EQ((EventTexts{"A:disconnected", "A:joining", "userJoined:A:" + kLocalText, "A:joinSucceeded"}),
              m_rig.m_events);
}

TEST_F(SessionJoinTest, JoinIsRefusedUnlessDisconnected)
{
    // With no answer from the server the session stays in JOINING, which gives the second Join a
    // state to be refused in.
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::None;
    ASSERT_TRUE(m_a->Join());
    EXPECT_FALSE(m_a->Join());
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Join failed because the current state is JOINING instead of DISCONNECTED"));

    // The reply is sent by hand, and only after the request has arrived: by then the handshake is
    // over and the session is waiting for an answer.
    ASSERT_TRUE(m_rig.Pump([&] { return !SessionPort().TextsOfType("JoinSessionRequest").empty(); }));
    SessionPort().SendText(JoinSessionReply(true).ToJSONString());
    ASSERT_TRUE(PumpUntilEvent("A:joinSucceeded"));
    EXPECT_FALSE(m_a->Join());
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Join failed because the current state is JOINED instead of DISCONNECTED"));
    // Neither refused call added an event or disturbed the join that was under way.
    EXPECT_EQ((EventTexts{"A:joining", "userJoined:A:" + kLocalText, "A:joinSucceeded"}), m_rig.m_events);
}

// A joined session gives way to the new one. Compare JoinWhileAnotherIsJoiningAbandonsBoth, where
// the first session has not finished joining and both attempts end.
TEST_F(SessionJoinTest, JoiningAnotherSessionLeavesTheJoinedOne)
{
    JoinA();
    m_rig.m_events.clear();

    EXPECT_TRUE(m_b->Join());
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Automatically leaving existing session A"));
    // Nothing has been pumped yet: A is left and B starts joining within the one call, in this
    // order.
    EXPECT_EQ((EventTexts{"A:disconnected", "B:joining"}), m_rig.m_events);
    EXPECT_EQ(m_b.get(), m_rig.m_manager->GetCurrentSession().get());

    ASSERT_TRUE(PumpUntilEvent("B:joinSucceeded"));
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
    EXPECT_TRUE(m_b->IsJoined());
}

// The call on B fails and also ends A's attempt, so the client is left with no current session
// instead of two half-finished joins.
TEST_F(SessionJoinTest, JoinWhileAnotherIsJoiningAbandonsBoth)
{
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::None;
    ASSERT_TRUE(m_a->Join());
    m_rig.m_events.clear();

    EXPECT_FALSE(m_b->Join());
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("SessionImpl::Join called while another session A was in a joining state",
                                             static_cast<int>(LogSeverity::Error)));
    // A had announced "joining" and so has to report a failure. B never got that far and raises
    // nothing; its caller learns of it from the return value.
    EXPECT_EQ((EventTexts{"A:joinFailed"}), m_rig.m_events);
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_b->GetMachineSessionState());
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());

    // Nothing is left in the way of a second attempt.
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::Accept;
    // The earlier failure is still in the log, so the expected list below starts with it.
    EXPECT_TRUE(m_b->Join());
    ASSERT_TRUE(PumpUntilEvent("B:joinSucceeded"));
    EXPECT_EQ((EventTexts{"A:joinFailed", "B:joining", "userJoined:B:" + kLocalText, "B:joinSucceeded"}),
              m_rig.m_events);
}

// Each case gets a rig of its own, so neither the server's settings nor the counted log lines
// carry over from one case to the next.
TEST(SessionHandshakeFailureTest, FailedHandshakeEndsTheJoin)
{
    struct Case
    {
        const char* name;
        unsigned int serverSchemaVersion;
        bool serverDropsSockets;
        // The error number expected at the end of the log line: 2 for the differing schema
        // version, 1 for the dropped socket.
        unsigned int code;
    };
    const Case cases[] = {
        {"server of another schema version", kSessionSchemaVersion - 1, false, 2},
        {"server that drops the socket", kSessionSchemaVersion, true, 1},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        // Set before Join, since the session connection's handshake is what these settings are to
        // disturb. The list is already connected and is not the target.
        rig.m_server.SessionPort().m_schemaVersion = c.serverSchemaVersion;
        rig.m_server.SessionPort().m_dropSocketsOnArrival = c.serverDropsSockets;
        ASSERT_TRUE(rig.SendListTexts({ListReplyText({MakeDescriptor(1, "A", rig.m_server.GetSessionPort())})}));
        const ref_ptr<Session> a = rig.FindSession("A");
        rig.Watch(a);
        rig.m_events.clear();

        ASSERT_TRUE(a->Join());
        // Waits for the count instead of a text: "A:joining" is logged inside Join, and whichever
        // event comes second is then checked by the comparison.
        ASSERT_TRUE(rig.Pump([&] { return rig.m_events.size() == 2; }));

        EXPECT_EQ((EventTexts{"A:joining", "A:joinFailed"}), rig.m_events);
        EXPECT_EQ(1u, rig.m_log.Writer().Count("Session: Handshake for session A failed with error " +
                                                std::to_string(c.code)));
        EXPECT_EQ(MachineSessionState::DISCONNECTED, a->GetMachineSessionState());
        EXPECT_EQ(nullptr, rig.m_manager->GetCurrentSession());
        // The join request is sent only after a successful handshake, so the server must not have
        // seen one.
        EXPECT_TRUE(rig.m_server.SessionPort().TextsOfType("JoinSessionRequest").empty());
    }
}

TEST_F(SessionJoinTest, LeaveDuringTheHandshakeAbandonsIt)
{
    ASSERT_TRUE(m_a->Join());
    // No pump runs between Join and Leave, so the handshake cannot have finished. The session was
    // never joined, which is why it reports "joinFailed" and not "disconnected".
    m_a->Leave();
    EXPECT_EQ((EventTexts{"A:joining", "A:joinFailed"}), m_rig.m_events);
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());

    // A second join runs to the end; the first one's completion never shows up.
    ASSERT_TRUE(m_a->Join());
    // The log was not cleared, but the first attempt never succeeded, so this text can only come
    // from the second.
    ASSERT_TRUE(PumpUntilEvent("A:joinSucceeded"));
    EXPECT_EQ((EventTexts{"A:joining", "A:joinFailed", "A:joining", "userJoined:A:" + kLocalText, "A:joinSucceeded"}),
              m_rig.m_events);
    // The abandoned handshake is dropped silently: it neither raises an event nor logs a failure.
    EXPECT_EQ(0u, m_rig.m_log.Writer().Count("Session: Handshake for session A failed"));
}

// A session-control message that the session cannot handle ends the session without
// closing the connection.
TEST(SessionRefusedMessageTest, UnhandledMessageTearsTheSessionDown)
{
    struct Case
    {
        const char* name;
        // Chooses the moment the message arrives: true once the session is joined, false while its
        // join request is still unanswered.
        bool joinedFirst;
        std::string text;
        // The one event the message is to cause. It depends on the state: a pending join fails, a
        // joined session is disconnected.
        const char* expectedLast;
    };
    // The first two replies differ only in "result": it is absent in one and the number 1 in the
    // other, and a number is not taken for true. The third is a well-formed message that does not
    // belong on this connection, and the last cannot be parsed.
    const Case cases[] = {
        {"a join reply without a result", false, "{\"MsgType\":\"NewSessionReply\"}", "A:joinFailed"},
        {"a join reply whose result is not a boolean", false, "{\"MsgType\":\"NewSessionReply\",\"result\":1}",
         "A:joinFailed"},
        {"a message of another type", false, SessionClosedMsg(1).ToJSONString(), "A:joinFailed"},
        {"text that is not JSON while joined", true, "{{", "A:disconnected"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        ScriptedServerPort& sessionPort = rig.m_server.SessionPort();
        if (!c.joinedFirst)
        {
            // Keeps the session in JOINING, so the case's text is the first answer it gets.
            sessionPort.m_joinAnswer = ScriptedServerPort::JoinAnswer::None;
        }
        ASSERT_TRUE(rig.SendListTexts({ListReplyText({MakeDescriptor(1, "A", rig.m_server.GetSessionPort())})}));
        const ref_ptr<Session> a = rig.FindSession("A");
        rig.Watch(a);
        ASSERT_TRUE(a->Join());
        // In the cases that are not joined, the arrived request shows that the handshake is over,
        // so the text reaches the session and not the handshake.
        ASSERT_TRUE(rig.Pump([&] {
            return c.joinedFirst ? a->IsJoined() : !sessionPort.TextsOfType("JoinSessionRequest").empty();
        }));
        // From here on, any event means that the message has been handled, which is what the next
        // wait looks for.
        rig.m_events.clear();

        sessionPort.SendText(c.text);
        ASSERT_TRUE(rig.Pump([&] { return !rig.m_events.empty(); }));

        EXPECT_EQ((EventTexts{c.expectedLast}), rig.m_events);
        EXPECT_EQ(MachineSessionState::DISCONNECTED, a->GetMachineSessionState());
        EXPECT_EQ(nullptr, rig.m_manager->GetCurrentSession());
        // This differs from a refusal and from Leave, which close the connection: here only the
        // session lets go of it, and the server sees no disconnect.
        EXPECT_TRUE(rig.m_context->GetSessionConnection()->IsConnected());
        EXPECT_EQ(0, sessionPort.DisconnectCount());
        // The session-list connection is not affected.
        EXPECT_TRUE(rig.m_manager->IsServerConnected());
    }
}

// The server ends the connection here, yet the session raises the same event and reaches the same
// state as after a Leave of its own.
TEST_F(SessionJoinTest, LostConnectionEndsTheJoinedSession)
{
    JoinA();
    m_rig.m_events.clear();

    SessionPort().DropClient();
    ASSERT_TRUE(PumpUntilEvent("A:disconnected"));

    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
}

TEST_F(SessionJoinTest, ClosedNoticeForTheJoinedSessionLeavesItFirst)
{
    JoinA();
    m_rig.m_events.clear();
    // Starts out as A, not null, so the null expected at the end also proves that the hook ran.
    ref_ptr<Session> currentWhenClosed(m_a);
    // Runs on the manager's events only, so it looks at the current session at the moment
    // "closed:A" is raised and not at "A:disconnected", which comes from the session.
    m_rig.m_managerEvents.m_hook = [&](const std::string&) {
        currentWhenClosed = m_rig.m_manager->GetCurrentSession();
    };

    ASSERT_TRUE(m_rig.SendListTexts({SessionClosedMsg(1).ToJSONString()}));

    EXPECT_EQ((EventTexts{"A:disconnected", "closed:A"}), m_rig.m_events);
    EXPECT_EQ(nullptr, currentWhenClosed);
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
    // Only B is left in the list.
    EXPECT_EQ(1, m_rig.m_manager->GetSessionCount());
    EXPECT_TRUE(m_rig.Pump([&] { return SessionPort().DisconnectCount() == 1; }));
}

// The list and the session use separate connections: losing the first empties the list but leaves
// the joined session alone.
TEST_F(SessionJoinTest, LostListConnectionKeepsTheCurrentSession)
{
    JoinA();
    m_rig.m_events.clear();

    m_rig.m_server.List().DropClient();
    ASSERT_TRUE(PumpUntilEvent("serverDisconnected"));
    EXPECT_EQ(0, m_rig.m_manager->GetSessionCount());
    EXPECT_EQ(m_a.get(), m_rig.m_manager->GetCurrentSession().get());
    EXPECT_TRUE(m_a->IsJoined());

    // After reconnecting the list holds a new object for the same session; the current
    // session stays the old one.
    ASSERT_TRUE(m_rig.ConnectList());
    ASSERT_TRUE(m_rig.SendListTexts({ListReplyText({MakeDescriptor(1, "A", m_rig.m_server.GetSessionPort())})}));
    ASSERT_EQ(1, m_rig.m_manager->GetSessionCount());
    // The two objects stand for the same session, so code must not expect the current session to
    // be among the listed ones by comparing pointers.
    EXPECT_NE(m_a.get(), m_rig.m_manager->GetSession(0).get());
    EXPECT_EQ(m_a.get(), m_rig.m_manager->GetCurrentSession().get());
}

TEST_F(SessionJoinTest, PresenceChangesReachOnlyAJoinedSession)
{
    const ref_ptr<UserPresenceManager>& presence = m_rig.m_context->GetUserPresenceManager();
    // Reads the server's record anew on each call, so it can serve both as a wait condition and to
    // fetch a message afterwards.
    auto changes = [&] { return SessionPort().TextsOfType("UserChangedSessionMsg"); };

    // No current session: nothing to tell.
    presence->SetName(new XString("Alone"));

    // A change during the join is sent once the join has been accepted.
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::None;
    // Without an answer the join stays pending, which leaves time to change the name in the middle
    // of it.
    ASSERT_TRUE(m_a->Join());
    ASSERT_TRUE(m_rig.Pump([&] { return !SessionPort().TextsOfType("JoinSessionRequest").empty(); }));
    presence->SetName(new XString("During"));
    SessionPort().SendText(JoinSessionReply(true).ToJSONString());
    // A count of one, with "During" as its name, also shows that the earlier change to "Alone" was
    // not sent late.
    ASSERT_TRUE(m_rig.Pump([&] { return changes().size() == 1; }));
    const UserChangedSessionMsg during(JSONMessage::CreateFromMessage(changes()[0]));
    EXPECT_EQ(1u, during.GetSessionID());
    EXPECT_EQ("During", during.GetSessionUserName());
    EXPECT_EQ(kLocal, during.GetSessionUserID());
    EXPECT_FALSE(during.GetSessionUserMuteState());

    // Joined: one message per change.
    presence->SetMuteState(true);
    ASSERT_TRUE(m_rig.Pump([&] { return changes().size() == 2; }));
    const UserChangedSessionMsg muted(JSONMessage::CreateFromMessage(changes()[1]));
    EXPECT_EQ("During", muted.GetSessionUserName());
    EXPECT_TRUE(muted.GetSessionUserMuteState());

    // The join request carried the name of its moment; nothing went to the session list.
    const JoinSessionRequest request(JSONMessage::CreateFromMessage(SessionPort().TextsOfType("JoinSessionRequest")[0]));
    // The name set before the join still reached the server, through the request itself; "During"
    // came too late for it and needed a message of its own.
    EXPECT_EQ("Alone", request.GetUserName());
    EXPECT_TRUE(m_rig.m_server.List().TextsOfType("UserChangedSessionMsg").empty());
}

TEST_F(SessionJoinTest, TheEchoOfAnEarlierChangeDoesNotUndoALaterOne)
{
    // The server tells every list client of a change, its sender too, and on the list's
    // connection, not the session's: the echo of one change can come after the next one
    // has been made.
    JoinA();
    const ref_ptr<UserPresenceManager>& presence = m_rig.m_context->GetUserPresenceManager();
    const ref_ptr<User>& local = m_rig.m_context->GetLocalUser();
    auto changes = [&] { return SessionPort().TextsOfType("UserChangedSessionMsg"); };
    // Gives a sent change as name and mute state, for example "Cy:1": std::to_string turns the
    // bool into 0 or 1. The index counts from the first change sent.
    auto sent = [&](size_t index) {
        const UserChangedSessionMsg message(JSONMessage::CreateFromMessage(changes()[index]));
        return message.GetSessionUserName() + ":" + std::to_string(message.GetSessionUserMuteState());
    };
    // Plays the server's notice about the local user in session 1, which is A, over the list
    // connection.
    auto notice = [&](const char* name, bool muted) {
        return m_rig.SendListTexts({UserChangedSessionMsg(1, name, kLocal, muted).ToJSONString()});
    };
    auto localText = [&] { return local->GetName()->GetString() + ":" + std::to_string(local->GetMuteState()); };

    presence->SetName(new XString("Bea"));
    presence->SetMuteState(true);
    ASSERT_TRUE(m_rig.Pump([&] { return changes().size() == 2; }));

    // The first change comes back late: the local user keeps the later mute state, and the
    // next change carries it on.
    ASSERT_TRUE(notice("Bea", false));
    // Two changes were sent, "Bea:0" and then "Bea:1". The notice repeats the first, so taking it
    // over would have unmuted the user.
    EXPECT_EQ("Bea:1", localText());
    presence->SetName(new XString("Cy"));
    ASSERT_TRUE(m_rig.Pump([&] { return changes().size() == 3; }));
    // Had the late echo been applied, this message would have carried 0 and spread the lost mute
    // state to the server.
    EXPECT_EQ("Cy:1", sent(2));

    // The echoes of the later ones leave it as it is; each listing still tells the listeners.
    ASSERT_TRUE(notice("Bea", true));
    EXPECT_EQ("Cy:1", localText());
    ASSERT_TRUE(notice("Cy", true));
    EXPECT_EQ("Cy:1", localText());
    // Both notices, "Bea:1" and "Cy:1", raise this event, and both times it carries the local
    // user's present values instead of those in the notice.
    EXPECT_EQ(2, std::count(m_rig.m_events.begin(), m_rig.m_events.end(), "userChanged:A:" + kLocalText + ":Cy:1"));

    // A notice that echoes nothing sent is the server's word.
    ASSERT_TRUE(notice("Dee", false));
    // "Dee:0" matches none of the three changes sent, so both its name and its mute state are
    // taken over.
    EXPECT_EQ("Dee:0", localText());
}

TEST_F(SessionJoinTest, TunnelBridgeJoinsThePairedDeviceWhileJoined)
{
    // A paired device on a socket manager of its own, connected to the client's paired
    // connection.
    const ref_ptr<XSocketManager> pairedManager = XSocketManager::Create();
    // The two token values are swapped between the ends: (2, 1) here and (1, 2) for the client's
    // side below.
    Korvix::Test::ConnectionEnd pairedDevice(new Korvix::Test::TokenHandshakeLogic(2, 1));
    Korvix::Test::RecordingConnectionListener pairedTunnel;
    // Registered before the device listens, so the first control message cannot slip past it.
    pairedDevice.Connection()->AddListener(MessageID::TunnelControl, &pairedTunnel);
    const unsigned short pairedPort = Korvix::Test::FindFreeUdpPort();
    pairedDevice.Listen(pairedManager, pairedPort);
    Korvix::Test::SessionListDialer pairing(m_rig.m_context->GetXSocketManager(), m_rig.m_context->GetPairedConnection());
    pairing.DialWith(pairedPort, new Korvix::Test::TokenHandshakeLogic(1, 2));
    // The paired device has its own socket manager, so it has to be driven along with the client's
    // and the server. With any of them left out, the waits below would not see its traffic.
    auto pump = [&](auto done) {
        return Korvix::Test::PumpUntil({m_rig.m_context->GetXSocketManager().get(), &m_rig.m_server, pairedManager.get()},
                               done);
    };
    // The pairing has to be up before the session is joined, since the test expects exactly one
    // control message at each end as a result of the join.
    ASSERT_TRUE(pump([&] { return m_rig.m_context->GetPairedConnection()->IsConnected() && pairedDevice.Succeeded(); }));

    ASSERT_TRUE(m_a->Join());
    ASSERT_TRUE(pump([&] { return HasEvent("A:joinSucceeded"); }));

    // Both ends hear that the other is there.
    ASSERT_TRUE(pump([&] { return pairedTunnel.MessageCount() == 1 && !SessionPort().TunnelControlBytes().empty(); }));
    // A control message has a one-byte body: 0 says that the other end is there, 1 that it is
    // gone, as the leave below shows.
    EXPECT_EQ((std::vector<unsigned char>{0}), pairedTunnel.Bodies()[0]);
    EXPECT_EQ((std::vector<unsigned char>{0}), SessionPort().TunnelControlBytes());

    // A tunnel frame from the paired device reaches the session.
    pairedDevice.Connection()->Send(Korvix::Test::MakeRawMessage(pairedDevice.Connection(), MessageID::TunnelData,
                                                         {MessagePriority::Medium, MessageReliability::ReliableOrdered,
                                                          MessageChannel::Default, 200, 7}));
    ASSERT_TRUE(pump([&] {
        const std::vector<unsigned char>& ids = SessionPort().MessageIDs();
        return std::count(ids.begin(), ids.end(), MessageID::TunnelData) == 1;
    }));

    // Once the session is left, the paired device hears that the session is gone.
    m_a->Leave();
    ASSERT_TRUE(pump([&] { return pairedTunnel.MessageCount() == 2; }));
    EXPECT_EQ((std::vector<unsigned char>{1}), pairedTunnel.Bodies()[1]);

    // The paired connection belongs to the context and outlives this test's device, so both ends
    // are taken down before the locals go.
    m_rig.m_context->GetPairedConnection()->SetSocket(nullptr);
    pairedDevice.Close();
}

TEST_F(SessionJoinTest, CreateLeavesJoinedSessionsFirst)
{
    JoinA();
    m_rig.m_events.clear();

    // A is left inside this call, before the server has said whether the new session can be
    // created.
    ASSERT_TRUE(m_rig.m_manager->CreateSession(new XString("N")));
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Leaving session A before creating a new session."));
    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());

    // Refused by the server: A stays left.
    ASSERT_TRUE(m_rig.SendListTexts({NewSessionReply(std::string("full")).ToJSONString()}));
    EXPECT_EQ((EventTexts{"A:disconnected", "createFailed:full"}), m_rig.m_events);
    EXPECT_EQ(MachineSessionState::DISCONNECTED, m_a->GetMachineSessionState());
}

TEST_F(SessionJoinTest, CreatedSessionIsJoined)
{
    struct Case
    {
        const char* name;
        // With true the session is listed before the reply arrives, so the reply has to find the
        // listed object instead of adding a second one.
        bool announcedFirst; // SessionAddedMsg before the reply
    };
    const Case cases[] = {{"reply first", false}, {"announcement first", true}};
    const unsigned short port = m_rig.m_server.GetSessionPort();

    unsigned int id = 10;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string name = "N" + std::to_string(id);
        // Also removes what the previous case's join logged after its own comparison.
        m_rig.m_events.clear();
        const int countBefore = m_rig.m_manager->GetSessionCount();

        ASSERT_TRUE(m_rig.m_manager->CreateSession(new XString(name)));
        std::vector<std::string> texts;
        if (c.announcedFirst)
        {
            texts.push_back(SessionAddedText(MakeDescriptor(id, name, port)));
        }
        texts.push_back(NewSessionReply(id, SessionType::TRANSIENT, name, "127.0.0.1", port).ToJSONString());
        texts.push_back(SessionAddedText(MakeDescriptor(id, name, port)));
        ASSERT_TRUE(m_rig.SendListTexts(texts));

        // One object for the session, joining; the announcements name that object.
        ASSERT_EQ(countBefore + 1, m_rig.m_manager->GetSessionCount());
        const ref_ptr<Session> created = m_rig.FindSession(name);
        EXPECT_EQ(created.get(), m_rig.m_manager->GetCurrentSession().get());
        // The created session is not watched, so its own "joining" does not appear; only the
        // manager's events do. The last announcement raises "added" again although the session is
        // already listed.
        EXPECT_EQ(c.announcedFirst ? (EventTexts{"added:" + name, "createSucceeded:" + name, "added:" + name})
                                   : (EventTexts{"createSucceeded:" + name, "added:" + name}),
                  m_rig.m_events);
        // The log runs through both cases, so the count grows with the ID: 10 - 9 = 1 line after
        // the first, 11 - 9 = 2 after the second.
        EXPECT_EQ(static_cast<size_t>(id - 9),
                  m_rig.m_log.Writer().Count("New Session created at 127.0.0.1|" + std::to_string(port)));
        // The next case therefore begins with a joined session, which its CreateSession has to
        // leave first.
        ASSERT_TRUE(m_rig.Pump([&] { return created->IsJoined(); }));
        ++id;
    }
}

TEST_F(SessionJoinTest, CreatedSessionThatCannotBeJoinedIsReportedAsFailure)
{
    // Keeps A in JOINING, so the automatic join of the new session runs into the rule that
    // JoinWhileAnotherIsJoiningAbandonsBoth checks.
    SessionPort().m_joinAnswer = ScriptedServerPort::JoinAnswer::None;
    ASSERT_TRUE(m_rig.m_manager->CreateSession(new XString("N")));
    // While the request is pending, the application starts joining A.
    ASSERT_TRUE(m_a->Join());
    m_rig.m_events.clear();

    ASSERT_TRUE(m_rig.SendListTexts(
        {NewSessionReply(9, SessionType::TRANSIENT, "N", "127.0.0.1", m_rig.m_server.GetSessionPort()).ToJSONString()}));

    // A's attempt is given up first, and then the creation is reported as failed, although the
    // server did create the session.
    EXPECT_EQ((EventTexts{"A:joinFailed", "createFailed:Failed to join newly created session N"}), m_rig.m_events);
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Failed to join newly created session N",
                                             static_cast<int>(LogSeverity::Error)));
    // The new session stays in the list, so it can still be found after the failure.
    const ref_ptr<Session> created = m_rig.FindSession("N");
    ASSERT_TRUE(created);
    EXPECT_EQ(MachineSessionState::DISCONNECTED, created->GetMachineSessionState());
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
}

TEST_F(SessionJoinTest, SessionOutlivingItsManagerCanStillBeLeft)
{
    JoinA();
    m_rig.m_events.clear();
    // The listener is taken off while the rig still has a manager to take it off from.
    m_rig.m_manager->RemoveListener(&m_rig.m_managerEvents);
    m_rig.m_manager = nullptr;

    // The session is still joined and still attached to the connection.
    EXPECT_TRUE(m_a->IsJoined());
    m_a->Leave();
    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
    EXPECT_FALSE(m_rig.m_context->GetSessionConnection()->IsConnected());

    // Leaving works without the manager, but joining does not: the call returns false and raises
    // no event.
    EXPECT_FALSE(m_a->Join());
    EXPECT_EQ((EventTexts{"A:disconnected"}), m_rig.m_events);
}

} // namespace
} // namespace Korvix
