// ctest: labels=net,tsan

// The session manager against a scripted session-list server over loopback: listing,
// reconciliation of successive full lists, the server's notices, session creation, the
// loss of the session-list connection, and input from the server that must be refused
// without harm.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/SessionClientRig.h"

namespace Korvix
{
namespace
{

using Korvix::Test::EventTexts;
using Test::ListedUser;
using Test::MakeDescriptor;
using Test::SessionClientRig;
using Test::ListReplyText;
using Test::SessionAddedText;

// The rig's ID for the client's own user; listing it next to other users tests how the local user
// is treated.
const int kLocal = SessionClientRig::kLocalUserID;

// A rig whose client is connected to the scripted server's session list.
class SessionManagerTest : public ::testing::Test
{
protected:
    // Runs before each test of the fixture, and a fatal failure here keeps the test body from
    // running. The events of connecting are cleared so that tests can compare the whole event
    // list.
    void SetUp() override
    {
        ASSERT_TRUE(m_rig.Start());
        ASSERT_TRUE(m_rig.ConnectList());
        m_rig.m_events.clear();
    }

    // The full list A(11, 12, 13), B(21), C().
    void SendBaseList()
    {
        // Leaves A, B and C at indexes 0, 1 and 2, with user 12 as the only muted one. The "added"
        // events are cleared, so a test sees only what its own input causes.
        const unsigned short port = m_rig.m_server.GetSessionPort();
        ASSERT_TRUE(m_rig.SendListTexts({ListReplyText({
            MakeDescriptor(1, "A", port, {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}}),
            MakeDescriptor(2, "B", port, {{21, "b1", false}}),
            MakeDescriptor(3, "C", port),
        })}));
        m_rig.m_events.clear();
    }

    // Names come in list order, so comparing the result checks positions as well as contents.
    std::vector<std::string> SessionNames()
    {
        std::vector<std::string> names;
        for (int i = 0; i < m_rig.m_manager->GetSessionCount(); ++i)
        {
            names.push_back(m_rig.m_manager->GetSession(i)->GetName()->GetString());
        }
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so no list, log or connection carries
    // over between them.
    SessionClientRig m_rig;
};

TEST_F(SessionManagerTest, ListingCreatesSessionsInReplyOrder)
{
    // Holding the reference keeps the object alive, so the pointer comparison at the end cannot
    // match a new object at a reused address.
    const ref_ptr<User> userBefore = m_rig.m_manager->GetCurrentUser();
    const unsigned short port = m_rig.m_server.GetSessionPort();

    ASSERT_TRUE(m_rig.SendListTexts({ListReplyText({
        MakeDescriptor(5, "Lobby", port, {{11, "ann", false}, {12, "bob", true}}, SessionType::PERSISTENT),
        MakeDescriptor(6, "Empty", port),
        MakeDescriptor(7, "Third", port, {{13, "cy", false}}),
    })}));

    // One event per session: the users a session arrives with are not announced one by one.
    EXPECT_EQ((EventTexts{"added:Lobby", "added:Empty", "added:Third"}), m_rig.m_events);
    EXPECT_EQ((std::vector<std::string>{"Lobby", "Empty", "Third"}), SessionNames());

    const ref_ptr<Session> lobby = m_rig.m_manager->GetSession(0);
    EXPECT_EQ((std::vector<int>{11, 12}), SessionClientRig::UserIDs(lobby));
    EXPECT_EQ("bob", lobby->GetUser(1)->GetName()->GetString());
    EXPECT_TRUE(lobby->GetUser(1)->GetMuteState());
    EXPECT_EQ(SessionType::PERSISTENT, lobby->GetSessionType());
    // Being listed does not connect the client to a session.
    EXPECT_EQ(MachineSessionState::DISCONNECTED, lobby->GetMachineSessionState());

    // An index below zero or equal to the count gives null, so callers can probe without a range
    // check.
    EXPECT_EQ(nullptr, m_rig.m_manager->GetSession(-1));
    EXPECT_EQ(nullptr, m_rig.m_manager->GetSession(3));
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
    EXPECT_EQ(userBefore.get(), m_rig.m_manager->GetCurrentUser().get());
    EXPECT_EQ(m_rig.m_context->GetLocalUser().get(), userBefore.get());
}

// Each case runs on a client of its own (one logger per process at a time), starts from
// the list A(11, 12, 13), B(21), C() and sends one more full list.
TEST(SessionListReconciliationTest, SuccessiveListsAreReconciledInOrder)
{
    struct Case
    {
        const char* name;
        // Builds the descriptors of the second list; the loop wraps them in a reply once the rig's
        // port is known.
        std::vector<ref_ptr<SessionDescriptorImpl>> (*next)(unsigned short port);
        EventTexts expected;
        std::vector<std::string> sessionsAfter;
    };
    const Case cases[] = {
        {"the same list changes nothing",
         [](unsigned short port) {
             // Repeats the starting list exactly, so even an "added" event for a session already
             // listed would fail the case.
             return std::vector<ref_ptr<SessionDescriptorImpl>>{
                 MakeDescriptor(1, "A", port, {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}}),
                 MakeDescriptor(2, "B", port, {{21, "b1", false}}),
                 MakeDescriptor(3, "C", port),
             };
         },
         {},
         {"A", "B", "C"}},
        {"a new user joins before an old one leaves",
         [](unsigned short port) {
             // User 14 takes the place of 12 in A. The join is announced first, so a listener
             // briefly counts both users.
             return std::vector<ref_ptr<SessionDescriptorImpl>>{
                 MakeDescriptor(1, "A", port, {{11, "a1", false}, {14, "a4", false}, {13, "a3", false}}),
                 MakeDescriptor(2, "B", port, {{21, "b1", false}}),
                 MakeDescriptor(3, "C", port),
             };
         },
         {"userJoined:A:14", "userLeft:A:12"},
         {"A", "B", "C"}},
        {"sessions that stay go in list order, whatever the reply's order",
         [](unsigned short port) {
             // The reply names C first, but events follow the client's own order: A's leaves come
             // before B's join. Leaves within a session go from the end, 13 before 12.
             return std::vector<ref_ptr<SessionDescriptorImpl>>{
                 MakeDescriptor(3, "C", port),
                 MakeDescriptor(2, "B", port, {{21, "b1", false}, {22, "b2", false}}),
                 MakeDescriptor(1, "A", port, {{11, "a1", false}}),
             };
         },
         {"userLeft:A:13", "userLeft:A:12", "userJoined:B:22"},
         {"A", "B", "C"}},
        {"user leaves, then closes (highest first), then additions in reply order",
         [](unsigned short port) {
             // A stays but loses its users from the last to the first. B and C are closed from the
             // highest index down, and B's user 21 gets no leave event. E and D are then appended,
             // which gives A, E, D.
             return std::vector<ref_ptr<SessionDescriptorImpl>>{
                 MakeDescriptor(9, "E", port),
                 MakeDescriptor(1, "A", port),
                 MakeDescriptor(8, "D", port, {{41, "d1", false}}),
             };
         },
         {"userLeft:A:13", "userLeft:A:12", "userLeft:A:11", "closed:C", "closed:B", "added:E", "added:D"},
         {"A", "E", "D"}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        const unsigned short port = rig.m_server.GetSessionPort();
        ASSERT_TRUE(rig.SendListTexts({ListReplyText({
            MakeDescriptor(1, "A", port, {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}}),
            MakeDescriptor(2, "B", port, {{21, "b1", false}}),
            MakeDescriptor(3, "C", port),
        })}));
        // Taken before the second list so that the object's identity can be compared afterwards.
        const ref_ptr<Session> a = rig.FindSession("A");
        rig.m_events.clear();

        // All the changes of a case come from this single reply, so the event order shows the
        // order of work inside one reconciliation.
        ASSERT_TRUE(rig.SendListTexts({ListReplyText(c.next(port))}));

        EXPECT_EQ(c.expected, rig.m_events);
        std::vector<std::string> names;
        for (int i = 0; i < rig.m_manager->GetSessionCount(); ++i)
        {
            names.push_back(rig.m_manager->GetSession(i)->GetName()->GetString());
        }
        EXPECT_EQ(c.sessionsAfter, names);
        // A session that stays keeps its object.
        EXPECT_EQ(a.get(), rig.FindSession("A").get());
    }
}

TEST_F(SessionManagerTest, ListedLocalUserIsTheLocalUserObject)
{
    // Three users are listed in A, so the local user can only appear at index 3 after the next
    // list.
    SendBaseList();
    const unsigned short port = m_rig.m_server.GetSessionPort();

    // A known session that now lists the local user gets the local user object; the notice
    // carries the server's description of it.
    ASSERT_TRUE(m_rig.SendListTexts({ListReplyText({
        MakeDescriptor(1, "A", port, {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}, {kLocal, "me", true}}),
        MakeDescriptor(2, "B", port, {{21, "b1", false}}),
        MakeDescriptor(3, "C", port),
    })}));

    EXPECT_EQ((EventTexts{"userJoined:A:" + std::to_string(kLocal)}), m_rig.m_events);
    const ref_ptr<Session> a = m_rig.FindSession("A");
    ASSERT_EQ(4, a->GetUserCount());
    // The session's list holds the context's own object, so a later change to the local user shows
    // there too.
    EXPECT_EQ(m_rig.m_context->GetLocalUser().get(), a->GetUser(3).get());
    // The event carries a separate User object with the server's name, which keeps the local
    // user's own name untouched.
    EXPECT_NE(m_rig.m_context->GetLocalUser().get(), m_rig.m_managerEvents.m_lastUser.get());
    EXPECT_EQ("me", m_rig.m_managerEvents.m_lastUser->GetName()->GetString());
    // The local user itself is not renamed by a list.
    EXPECT_EQ("UnknownUser", m_rig.m_context->GetLocalUser()->GetName()->GetString());
}

// Each case runs on a client of its own, starts from the list A(11, 12, 13), B(21), C()
// and sends the case's notices.
TEST(SessionNoticeTest, NoticesUpdateTheList)
{
    // Each line in errorLines must be logged exactly once as an error; an empty list makes no
    // check of the log.
    struct Case
    {
        const char* name;
        std::vector<std::string> (*texts)(unsigned short port);
        EventTexts expected;
        std::vector<int> usersOfA;
        std::vector<std::string> sessionsAfter;
        std::vector<std::string> errorLines;
    };
    const Case cases[] = {
        {"a new session is appended with its users",
         [](unsigned short port) {
             return std::vector<std::string>{SessionAddedText(MakeDescriptor(8, "D", port, {{41, "d", false}}))};
         },
         {"added:D"},
         {11, 12, 13},
         {"A", "B", "C", "D"},
         {}},
        {"a listed session announced again takes the notice's users and is announced again",
         [](unsigned short port) {
             // Unlike a full list, the notice swaps the users without join or leave events. User
             // 11 and user 13 are gone, 14 and the local user are in, and listeners get only a
             // second "added:A".
             return std::vector<std::string>{SessionAddedText(
                 MakeDescriptor(1, "A", port, {{12, "a2", true}, {14, "a4", false}, {kLocal, "me", false}}))};
         },
         {"added:A"},
         {12, 14, kLocal},
         {"A", "B", "C"},
         {}},
        {"a closed session leaves the list",
         [](unsigned short) { return std::vector<std::string>{SessionClosedMsg(2).ToJSONString()}; },
         {"closed:B"},
         {11, 12, 13},
         {"A", "C"},
         {}},
        {"a close of an unknown session changes nothing",
         [](unsigned short) { return std::vector<std::string>{SessionClosedMsg(99).ToJSONString()}; },
         {},
         {11, 12, 13},
         {"A", "B", "C"},
         {}},
        {"a user joins",
         [](unsigned short) {
             // The new user goes to the end, after 11, 12 and 13.
             return std::vector<std::string>{UserJoinedSessionMsg(1, "newbie", 14, false).ToJSONString()};
         },
         {"userJoined:A:14"},
         {11, 12, 13, 14},
         {"A", "B", "C"},
         {}},
        {"the local user's own join notice is ignored",
         [](unsigned short) {
             // The notice neither raises an event nor adds the local user to A.
             return std::vector<std::string>{UserJoinedSessionMsg(1, "me", kLocal, false).ToJSONString()};
         },
         {},
         {11, 12, 13},
         {"A", "B", "C"},
         {}},
        {"a join notice for a listed user is announced but not listed twice",
         [](unsigned short) {
             // Listeners hear of the join, but user 11 keeps its single place in the list.
             return std::vector<std::string>{UserJoinedSessionMsg(1, "again", 11, false).ToJSONString()};
         },
         {"userJoined:A:11"},
         {11, 12, 13},
         {"A", "B", "C"},
         {}},
        {"a join notice for an unknown session",
         [](unsigned short) {
             return std::vector<std::string>{UserJoinedSessionMsg(99, "x", 14, false).ToJSONString()};
         },
         {},
         {11, 12, 13},
         {"A", "B", "C"},
         {"OnUserJoinedSession: failed to find session 99 for user 14"}},
        {"a user leaves; an unknown user or session is only logged",
         [](unsigned short) {
             // Three notices in one go: only the first names a listed user in a listed session.
             // The other two each log their own line and do not stop the handling.
             return std::vector<std::string>{UserLeftSessionMsg(1, 12).ToJSONString(),
                                             UserLeftSessionMsg(1, 77).ToJSONString(),
                                             UserLeftSessionMsg(99, 11).ToJSONString()};
         },
         {"userLeft:A:12"},
         {11, 13},
         {"A", "B", "C"},
         {"OnUserLeftSession: failed to find user 77 for session 1",
          "OnUserLeftSession: failed to find session 99 for user 11"}},
        {"a user changes name and mute state",
         [](unsigned short) {
             // The event text holds the session, the user ID, the new name and the mute state,
             // with 1 for muted.
             return std::vector<std::string>{UserChangedSessionMsg(1, "renamed", 11, true).ToJSONString()};
         },
         {"userChanged:A:11:renamed:1"},
         {11, 12, 13},
         {"A", "B", "C"},
         {}},
        {"a change in an unknown session logs both lines",
         [](unsigned short) {
             // This one notice logs two errors: the failed session lookup is reported, and so is
             // the user that could not be found as a result.
             return std::vector<std::string>{UserChangedSessionMsg(99, "x", 11, true).ToJSONString()};
         },
         {},
         {11, 12, 13},
         {"A", "B", "C"},
         {"OnUserChanged: failed to find session 99 for user 11", "OnUserChanged: failed to find user 11 for session 99"}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        const unsigned short port = rig.m_server.GetSessionPort();
        ASSERT_TRUE(rig.SendListTexts({ListReplyText({
            MakeDescriptor(1, "A", port, {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}}),
            MakeDescriptor(2, "B", port, {{21, "b1", false}}),
            MakeDescriptor(3, "C", port),
        })}));
        const ref_ptr<Session> a = rig.FindSession("A");
        // Kept from before the notices, to tell an updated user from one that was created anew
        // under the same ID.
        const ref_ptr<User> firstUserOfA = a->GetUser(0);
        rig.m_events.clear();

        ASSERT_TRUE(rig.SendListTexts(c.texts(port)));

        EXPECT_EQ(c.expected, rig.m_events);
        // Read through the object fetched before the notices, so the check also shows that a
        // session announced again is updated in place.
        EXPECT_EQ(c.usersOfA, SessionClientRig::UserIDs(a));
        std::vector<std::string> names;
        for (int i = 0; i < rig.m_manager->GetSessionCount(); ++i)
        {
            names.push_back(rig.m_manager->GetSession(i)->GetName()->GetString());
        }
        EXPECT_EQ(c.sessionsAfter, names);
        for (const std::string& line : c.errorLines)
        {
            EXPECT_EQ(1u, rig.m_log.Writer().Count(line, static_cast<int>(LogSeverity::Error))) << line;
        }
        // Users already listed keep their objects.
        if (a->GetUserCount() > 0 && a->GetUser(0)->GetID() == 11)
        {
            EXPECT_EQ(firstUserOfA.get(), a->GetUser(0).get());
        }
        // The connection stays: notices are never a reason to drop it.
        EXPECT_TRUE(rig.m_manager->IsServerConnected());
    }
}

TEST_F(SessionManagerTest, NoticesAboutTheLocalUserChangeTheLocalUserObject)
{
    SendBaseList();
    const ref_ptr<User>& local = m_rig.m_context->GetLocalUser();

    // Lists the local user in A by notice. The change notice that follows needs this, as it names
    // a session and a user that must both be found.
    ASSERT_TRUE(m_rig.SendListTexts({SessionAddedText(MakeDescriptor(
        1, "A", m_rig.m_server.GetSessionPort(),
        {{11, "a1", false}, {12, "a2", true}, {13, "a3", false}, {kLocal, "as listed", false}}))}));
    EXPECT_EQ(local.get(), m_rig.FindSession("A")->GetUser(3).get());

    // A change notice does rename and mute the local user, while being listed under another name
    // does not.
    ASSERT_TRUE(m_rig.SendListTexts({UserChangedSessionMsg(1, "Renamed", kLocal, true).ToJSONString()}));

    EXPECT_EQ((EventTexts{"added:A", "userChanged:A:" + std::to_string(kLocal) + ":Renamed:1"}), m_rig.m_events);
    EXPECT_EQ("Renamed", local->GetName()->GetString());
    EXPECT_TRUE(local->GetMuteState());
    // Presence is not involved: nothing went to a session either.
    EXPECT_TRUE(m_rig.m_server.SessionPort().Texts().empty());
}

TEST_F(SessionManagerTest, CreateChecksItsArguments)
{
    // The cases share the fixture's connection, so each one starts by clearing the events and the
    // log. The ref_ptr keeps a name alive until it is compared with the request.
    struct Case
    {
        const char* name;
        ref_ptr<XString> sessionName;
        bool sent;
        const char* warning;
    };
    // The length limits are tested on both sides: 0 and 1,025 bytes are refused, 1 and 1,024 are
    // sent. A refused name gives the warning to look for; a sent one has none.
    const Case cases[] = {
        {"null name", nullptr, false, "Null session name passed to CreateSettion"},
        {"empty name", new XString(""), false, "Cannot create a new session: name must have at least 1 letters"},
        {"one byte", new XString("x"), true, nullptr},
        {"1024 bytes", new XString(std::string(1024, 'n')), true, nullptr},
        {"1025 bytes", new XString(std::string(1025, 'n')), false,
         "Cannot create a new session: name cannot be more than 1024 letters"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_rig.m_events.clear();
        m_rig.m_log.Writer().Clear();
        // The server keeps the requests of earlier cases, so each case counts from here: the
        // 1,024-byte name starts at 1 and waits for 2.
        const size_t requestsBefore = m_rig.m_server.List().TextsOfType("NewSessionRequest").size();

        EXPECT_EQ(c.sent, m_rig.m_manager->CreateSession(c.sessionName, SessionType::PERSISTENT));

        if (!c.sent)
        {
            EXPECT_EQ(1u, m_rig.m_log.Writer().Count(c.warning, static_cast<int>(LogSeverity::Warning)));
            // A false result alone does not show that nothing was sent. Settling first gives a
            // stray request the time to reach the server.
            ASSERT_TRUE(m_rig.Settle());
            EXPECT_EQ(requestsBefore, m_rig.m_server.List().TextsOfType("NewSessionRequest").size());
            continue;
        }

        ASSERT_TRUE(m_rig.Pump(
            [&] { return m_rig.m_server.List().TextsOfType("NewSessionRequest").size() == requestsBefore + 1; }));
        // Parses the text the server received, so the checks cover what went over the wire, not
        // what the client meant to send.
        const NewSessionRequest request(
            JSONMessage::CreateFromMessage(m_rig.m_server.List().TextsOfType("NewSessionRequest").back()));
        EXPECT_EQ(c.sessionName->GetString(), request.GetSessionName());
        EXPECT_EQ(SessionType::PERSISTENT, request.GetSessionType());

        // A refusal reaches the listeners with the server's reason and clears the request.
        ASSERT_TRUE(m_rig.SendListTexts({NewSessionReply(std::string("no room")).ToJSONString()}));
        // The refusal must also end the pending state, or the 1,024-byte case after this one would
        // be refused as a second request.
        EXPECT_EQ((EventTexts{"createFailed:no room"}), m_rig.m_events);
        EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Session Creation Failed!", static_cast<int>(LogSeverity::Error)));
    }
    EXPECT_EQ(0, m_rig.m_manager->GetSessionCount());
}

TEST_F(SessionManagerTest, OnlyOneCreateIsPendingAtATime)
{
    EXPECT_TRUE(m_rig.m_manager->CreateSession(new XString("first")));
    // No pumping happens between the two calls, so the second is refused by the client's own
    // state, before the server has answered anything.
    EXPECT_FALSE(m_rig.m_manager->CreateSession(new XString("second")));
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("Cannot create a new session: a new session request is already pending",
                                             static_cast<int>(LogSeverity::Warning)));

    ASSERT_TRUE(m_rig.Pump([&] { return !m_rig.m_server.List().TextsOfType("NewSessionRequest").empty(); }));
    // The first request has arrived by now. Settling gives a wrongly sent second one the chance to
    // show up before the count is checked.
    ASSERT_TRUE(m_rig.Settle());
    const std::vector<std::string> requests = m_rig.m_server.List().TextsOfType("NewSessionRequest");
    ASSERT_EQ(1u, requests.size());
    const NewSessionRequest request(JSONMessage::CreateFromMessage(requests[0]));
    EXPECT_EQ("first", request.GetSessionName());
    // The one-argument form asks for a session that closes when it empties.
    EXPECT_EQ(SessionType::TRANSIENT, request.GetSessionType());
}

TEST(SessionCreateTest, CreateNeedsTheSessionListServer)
{
    // Neither Start nor ConnectList is called, so the manager has no server to send the request
    // to.
    SessionClientRig unconnected;
    EXPECT_FALSE(unconnected.m_manager->CreateSession(new XString("alone")));
    EXPECT_EQ(1u, unconnected.m_log.Writer().Count("Cannot create a new session: not connected to session list server",
                                                   static_cast<int>(LogSeverity::Warning)));
    EXPECT_FALSE(unconnected.m_manager->IsServerConnected());
}

TEST_F(SessionManagerTest, UnaskedNewSessionReplyIsIgnored)
{
    // The reply is well formed and reports success; the only thing wrong with it is that no create
    // is pending.
    ASSERT_TRUE(m_rig.SendListTexts(
        {NewSessionReply(4, SessionType::TRANSIENT, "Unasked", "127.0.0.1", m_rig.m_server.GetSessionPort())
             .ToJSONString()}));

    EXPECT_TRUE(m_rig.m_events.empty());
    EXPECT_EQ(0, m_rig.m_manager->GetSessionCount());
    EXPECT_EQ(nullptr, m_rig.m_manager->GetCurrentSession());
    // The client must not connect to an address it did not ask for.
    EXPECT_EQ(0, m_rig.m_server.SessionPort().AcceptedCount());
    EXPECT_EQ(1u, m_rig.m_log.Writer().Count("no new session request is pending",
                                             static_cast<int>(LogSeverity::Warning)));
    EXPECT_TRUE(m_rig.m_manager->IsServerConnected());
}

TEST_F(SessionManagerTest, LostListConnectionEmptiesTheListAndForgetsThePendingCreate)
{
    SendBaseList();
    ASSERT_TRUE(m_rig.m_manager->CreateSession(new XString("pending")));
    // Waits until the server has the request, so the connection is lost while the client is
    // waiting for the reply.
    ASSERT_TRUE(m_rig.Pump([&] { return !m_rig.m_server.List().TextsOfType("NewSessionRequest").empty(); }));

    m_rig.m_server.List().DropClient();
    ASSERT_TRUE(m_rig.Pump([&] { return !m_rig.m_manager->IsServerConnected(); }));

    // No close per session and no failed create: just the loss.
    EXPECT_EQ((EventTexts{"serverDisconnected"}), m_rig.m_events);
    EXPECT_EQ(0, m_rig.m_manager->GetSessionCount());

    // Reconnected (as the client core would), the list is requested again and a new
    // create is accepted at once.
    ASSERT_TRUE(m_rig.ConnectList());
    EXPECT_EQ((EventTexts{"serverDisconnected", "serverConnected"}), m_rig.m_events);
    // This works only if the loss cleared the old request; otherwise it would be refused because
    // one is already pending.
    EXPECT_TRUE(m_rig.m_manager->CreateSession(new XString("again")));
}

// Input from the server that the client must refuse, or take with care, without harm.
TEST(SessionManagerBadInputTest, ServerInputIsRefusedWithoutHarm)
{
    // A descriptor of session 1 "A" with the given port, member count and member list.
    auto listWith = [](const std::string& port, const std::string& memberCount, const std::string& members) {
        return "{\"MsgType\":\"ListSessionsReply\",\"sessionList\":[{\"name\":\"A\",\"id\":1,\"type\":1,"
               "\"member count\":" +
               memberCount + ",\"address\":\"127.0.0.1\",\"port\":" + port + ",\"member list\":" + members + "}]}";
    };
    // A successful create reply in which only the port varies, so a refusal can be put down to the
    // port.
    auto createdAt = [](const std::string& port) {
        return "{\"MsgType\":\"NewSessionReply\",\"result\":true,\"sessionID\":4,\"sessionType\":1,"
               "\"name\":\"N\",\"address\":\"127.0.0.1\",\"port\":" +
               port + "}";
    };
    const std::string goodMember = "{\"name\":\"u\",\"id\":11,\"muteState\":false}";
    // 5,000 nested arrays stand where the session ID belongs. The brackets are balanced, so the
    // text is not merely cut off.
    std::string deep = "{\"MsgType\":\"SessionClosedMsg\",\"sessionID\":";
    deep += std::string(5000, '[') + std::string(5000, ']') + "}";
    std::vector<unsigned char> oversized = {0xFF, 0xFF};
    // The fixed text is 51 bytes before the padding and 2 after it. With 65,483 bytes of padding
    // that makes 65,536, one more than the resize below keeps.
    const std::string padded = "{\"MsgType\":\"SessionClosedMsg\",\"sessionID\":1,\"pad\":\"" +
                               std::string(65535 - 52, 'p') + "\"}";
    oversized.insert(oversized.end(), padded.begin(), padded.end());
    // Two leading bytes and exactly 65,535 of text remain. The 100 extra bytes added next bring
    // the body to 65,637, past what the leading 0xFF 0xFF can announce.
    oversized.resize(2 + 65535);
    oversized.insert(oversized.end(), 100, '}');

    // Each case is one input and the harm it may do: either the connection is dropped and nothing
    // is listed, or the connection stays and only the unreadable part is left out.
    struct Case
    {
        const char* name;
        // An empty text selects raw, even when raw is empty too; that is how the empty message
        // gets sent.
        std::string text;                // sent as a session-control text unless raw is set
        std::vector<unsigned char> raw;  // sent as the exact body of a message 137
        bool createFirst;                // a create is pending when the input arrives
        bool disconnects;
        std::string logLine; // the one line that reports the input
        std::vector<std::string> sessionsAfter;
        std::vector<int> usersOfFirst;
    };
    const std::string bad = "Bad JSON message received";
    const std::string skipped = "Skipping a session in the session list that cannot be read";
    // Input that is unreadable as a whole drops the connection, while one bad session or user in a
    // list is skipped. So port 0 costs a list only that session, but in a create reply it ends the
    // connection. Where the member count says 3 and the list carries 1, the list decides and user
    // 11 is kept.
    const Case cases[] = {
        {"text that is not JSON", "{\"MsgType\":", {}, false, true, bad, {}, {}},
        {"JSON that is not an object", "[1,2,3]", {}, false, true, bad, {}, {}},
        {"a bare string", "\"ListSessionsReply\"", {}, false, true, bad, {}, {}},
        {"a type without a handler", "{\"MsgType\":\"JoinSessionRequest\"}", {}, false, true,
         "Received a session message for which there is no handler registered", {}, {}},
        {"a key of the wrong type", "{\"MsgType\":\"SessionClosedMsg\",\"sessionID\":\"one\"}", {}, false, true,
         bad, {}, {}},
        {"a list that is not an array", "{\"MsgType\":\"ListSessionsReply\",\"sessionList\":{}}", {}, false, true,
         bad, {}, {}},
        {"deep nesting", deep, {}, false, true, bad, {}, {}},
        // One session that cannot be read is skipped; the list and the connection stay.
        {"port 0 in a list", listWith("0", "0", "[]"), {}, false, false, skipped, {}, {}},
        {"port 65536 in a list", listWith("65536", "0", "[]"), {}, false, false, skipped, {}, {}},
        {"port 0 in a create reply", createdAt("0"), {}, true, true, bad, {}, {}},
        {"port 65536 in a create reply", createdAt("65536"), {}, true, true, bad, {}, {}},
        {"a message cut short", "", {0x00, 0x20, '{', '"'}, false, true, bad, {}, {}},
        {"an empty message", "", {}, false, true, bad, {}, {}},
        {"a message over 65,535 bytes", "", oversized, false, true, bad, {}, {}},
        {"a member count that disagrees with the member list", listWith("5000", "3", "[" + goodMember + "]"), {},
         false, false, "lists 3 members but carries 1", {"A"}, {11}},
        {"a member without an ID",
         listWith("5000", "2", "[" + goodMember + ",{\"name\":\"x\",\"id\":-1,\"muteState\":false}]"), {}, false,
         false, "Skipping a user without an ID listed in session 1", {"A"}, {11}},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        if (c.createFirst)
        {
            // A reply without a pending create is only ignored, so the bad port has to arrive
            // while the client is waiting for one.
            ASSERT_TRUE(rig.m_manager->CreateSession(new XString("N")));
        }
        rig.m_events.clear();

        if (c.text.empty())
        {
            rig.m_server.List().SendRaw(c.raw);
        }
        else
        {
            rig.m_server.List().SendText(c.text);
        }

        if (c.disconnects)
        {
            // Waits for any event at all, so a wrong first event fails the comparison below at
            // once instead of running into a timeout.
            ASSERT_TRUE(rig.Pump([&] { return !rig.m_events.empty(); }));
            EXPECT_EQ((EventTexts{"serverDisconnected"}), rig.m_events);
            EXPECT_FALSE(rig.m_manager->IsServerConnected());
            // The server sees the close some time after the client has dropped the connection, so
            // this needs pumping of its own.
            EXPECT_TRUE(rig.Pump([&] { return rig.m_server.List().DisconnectCount() == 1; }));
            EXPECT_EQ(0, rig.m_server.SessionPort().AcceptedCount());
        }
        else
        {
            // Refusing part of a list need not raise an event to wait for, so the rig settles
            // before the state is read.
            ASSERT_TRUE(rig.Settle());
            EXPECT_TRUE(rig.m_manager->IsServerConnected());
        }

        std::vector<std::string> names;
        for (int i = 0; i < rig.m_manager->GetSessionCount(); ++i)
        {
            names.push_back(rig.m_manager->GetSession(i)->GetName()->GetString());
        }
        EXPECT_EQ(c.sessionsAfter, names);
        // With an empty list there is no first session to read users from.
        if (!names.empty())
        {
            EXPECT_EQ(c.usersOfFirst, SessionClientRig::UserIDs(rig.m_manager->GetSession(0)));
        }
        EXPECT_EQ(nullptr, rig.m_manager->GetCurrentSession());
        // No severity is given, so the line counts at whatever level it is logged; exactly one
        // means the input is reported and not repeated.
        EXPECT_EQ(1u, rig.m_log.Writer().Count(c.logLine)) << c.logLine;
    }
}

} // namespace
} // namespace Korvix
