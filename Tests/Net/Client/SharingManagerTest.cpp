// ctest: labels=slow,tsan
//
// The sharing manager against scripted session servers on free loopback ports: the
// session-list connection and its reconnection (at once, but not sooner than 3 s after
// the last attempt began), the handshake that a server rejects, one that never finishes,
// the settings file over the configuration, a session list with one unreadable session,
// switching servers, renaming the user, and a secondary client.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Support/ScopedWorkingDirectory.h"
#include "Support/ScriptedSessionServer.h"
#include "Support/SessionClientRig.h"
#include "Support/SharingClientAgent.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ScriptedSessionServer;
using Korvix::Test::SharingClientAgent;

namespace
{

// A steady clock, so a change of the system time during a test cannot stretch or shrink a measured
// interval.
typedef std::chrono::steady_clock Clock;
// Count takes the severity as a plain int; checks on information lines pass a literal 0 instead.
const int kError = static_cast<int>(LogSeverity::Error);
const int kWarning = static_cast<int>(LogSeverity::Warning);

// Address and port are passed on unchecked, so a test can also name a server that cannot be
// reached: an empty address, or a port that never answers.
ref_ptr<ClientConfig> PrimaryConfig(const std::string& address, int port)
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress(address);
    config->SetServerPort(port);
    // The profiler's port is a fixed one; these tests keep to free ports.
    config->SetProfilerEnabled(false);
    return config;
}

// Each test creates its client as a local after SetUp has started the server. The client therefore
// goes before the server, the log and the directory it was using.
class SharingManagerTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so tests may take the server's ports
    // as valid.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // Reads the port from the running server, so it must be called after SetUp, not while the
    // fixture is being constructed.
    ref_ptr<ClientConfig> ConfigForServer() const
    {
        return PrimaryConfig("127.0.0.1", m_server.GetSessionListPort());
    }

    // Pumps the client and the scripted server.
    bool Pump(SharingClientAgent& client, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
    {
        // The scripted server has to be handed over to get its turns in the loop. A test with a
        // second server or its own socket manager calls PumpUntil directly with its own list.
        return client.PumpUntil(done, timeout, {&m_server});
    }

    // Counts over all of the server's connections, not just the current one: 1 after the first
    // connection, 2 once a reconnected client has asked again.
    size_t ListRequests() { return m_server.List().TextsOfType(ListSessionsRequest::GetMessageType()).size(); }

    // Sends texts to the client and waits until it has handled them: an unknown session's
    // notice follows, and its error line marks the end.
    bool SendListTexts(SharingClientAgent& client, const std::vector<std::string>& texts)
    {
        for (const std::string& text : texts)
        {
            m_server.List().SendText(text);
        }
        // A new ID for each call. With a fixed one, the error line of an earlier call would
        // already be in the log and end the next wait before its texts were handled.
        const unsigned int marker = m_marker++;
        // This must be sent after the texts: the client handles them in order, so the marker's
        // error line implies that everything before it has been dealt with. The ID must not belong
        // to a listed session, or no error would be logged.
        m_server.List().SendText(UserLeftSessionMsg(marker, 1).ToJSONString());
        const std::string line = "OnUserLeftSession: failed to find session " + std::to_string(marker);
        return Pump(client, [&] { return m_log.Writer().Contains(line); });
    }

    // Constructed first and destroyed last of the fixture's members, so the log and the server
    // live entirely within it.
    Korvix::Test::ScopedWorkingDirectory m_directory;
    Korvix::Test::ScopedTestLogger m_log;
    ScriptedSessionServer m_server;
    // Far above the small IDs the tests give their sessions (1 to 3), and 256 values away from
    // wrapping round to 0.
    unsigned int m_marker = 0xFFFFFF00u;
};

TEST_F(SharingManagerTest, APrimaryConnectsListsAndReconnectsAfterALoss)
{
    SharingClientAgent client(ConfigForServer());
    const std::string port = std::to_string(m_server.GetSessionListPort());
    // No frame has run yet, so this line shows that the first attempt is made while the client is
    // being constructed.
    EXPECT_EQ(m_log.Writer().Count("Connecting to Server at 127.0.0.1:" + port, 0), 1u);
    // Waits for both ends: the client's event tells that it is connected, the server's count that
    // the list request has arrived.
    ASSERT_TRUE(Pump(client, [&] { return client.HasEvent("serverConnected") && ListRequests() == 1; }));
    EXPECT_EQ(m_log.Writer().Count("Connected to Session List Server", 0), 1u);
    EXPECT_TRUE(client.Manager()->GetSessionManager()->IsServerConnected());

    // Lost: reconnected (the last attempt is under 3 s old, so 3 s after it) and listed anew.
    m_server.List().DropClient();
    ASSERT_TRUE(Pump(client, [&] { return ListRequests() == 2; }));
    // The whole sequence is compared, so a second loss or a repeated notice would fail here as
    // well.
    EXPECT_EQ(client.EventsWithPrefix("server"),
              (std::vector<std::string>{"serverConnected", "serverDisconnected", "serverConnected"}));
    EXPECT_EQ(m_log.Writer().Count("Disconnected from Session List Server.  Reconnecting...", 0), 1u);
    // One attempt from the start and one after the loss; the server's handshake count confirms
    // that both got through.
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 2u);
    EXPECT_EQ(m_server.List().HandshakeCount(), 2);
}

TEST_F(SharingManagerTest, AnUpdateIsDueAtOnceWhileALocalChangeWaitsToGo)
{
    SharingClientAgent client(ConfigForServer());
    ASSERT_TRUE(Pump(client, [&] { return client.HasEvent("serverConnected") && ListRequests() == 1; }));
    // Nothing is updated between this change and the check below, so the change is still waiting
    // when the client is asked. The zero timeout leaves no time for anything else to make an
    // update due.
    client.Manager()->GetRootSyncObject()->CreateIntElement(new XString("x"), 1);
    // Due now, without a message or a timer: the change goes with the next Update.
    EXPECT_TRUE(client.Manager()->WaitUntilUpdateDue(0));
    client.Update();
}

TEST_F(SharingManagerTest, TheSettingsFileOverridesTheConfiguration)
{
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the client is constructed. The lines end in CR LF, and the exact comparisons below
    // would fail if a carriage return stayed in a value.
    std::ofstream(Settings::kSettingsFileName) << "ServerAddress 127.0.0.1\r\nServerPort "
                                               << m_server.GetSessionListPort() << "\r\nUserNameOverride Filed\r\n";
    // A configured server that does not exist: only the file's is ever dialled.
    SharingClientAgent client(PrimaryConfig("192.0.2.1", 9));
    ASSERT_TRUE(Pump(client, [&] { return ListRequests() == 1; }));
    EXPECT_EQ(client.Manager()->GetSettings()->GetServerAddress()->GetString(), "127.0.0.1");
    // The name from the file has to reach both the user object and the presence manager.
    EXPECT_EQ(client.Manager()->GetLocalUser()->GetName()->GetString(), "Filed");
    EXPECT_EQ(client.Manager()->GetUserPresenceManager()->GetName()->GetString(), "Filed");
    // A single attempt shows that the configured address was not tried first and then replaced.
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 1u);
}

TEST_F(SharingManagerTest, ARejectedHandshakeEndsTheAttemptsUntilANewServerIsNamed)
{
    // A server of another protocol version.
    m_server.List().m_schemaVersion = 17;
    SharingClientAgent client(ConfigForServer());
    ASSERT_TRUE(Pump(client, [&] { return client.Impl().HasGivenUp(); }));
    EXPECT_EQ(m_log.Writer().Count("Server handshake failed with a fatal error. Aborting connection.", 0), 1u);

    // Longer than the retry interval: nothing more is tried.
    Pump(client, [] { return false; }, std::chrono::milliseconds(3500));
    // The client's count and the server's must agree: the client began nothing new, and nothing
    // new arrived.
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 1u);
    EXPECT_EQ(m_server.List().AcceptedCount(), 1);
    EXPECT_FALSE(client.Impl().IsRetryPending());

    // Naming a server starts again at once, within the call.
    m_server.List().m_schemaVersion = 18;
    // Address and port are the same as before, so naming a server lifts the giving-up even when it
    // is no new one. The accepted version is set first because the call dials at once.
    client.Manager()->SetServerConnectionInfo(new XString("127.0.0.1"), m_server.GetSessionListPort());
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 2u);
    ASSERT_TRUE(Pump(client, [&] { return client.HasEvent("serverConnected"); }));
    EXPECT_FALSE(client.Impl().HasGivenUp());
}

TEST_F(SharingManagerTest, AnAttemptThatFailsAtOnceIsRetriedThreeSecondsAfterItBegan)
{
    // An empty address cannot be dialled: every attempt fails at once.
    const Clock::time_point start = Clock::now();
    // The first attempt falls within this constructor, which is why the start time is taken before
    // it.
    SharingClientAgent client(PrimaryConfig("", 20602));
    // A long wait between frames: the client wakes for the retry on its own.
    ASSERT_TRUE(client.PumpUntil([&] { return client.Impl().GetConnectionAttemptCount() == 3; },
                                 std::chrono::milliseconds(20000), {}, std::chrono::milliseconds(60000)));
    // Attempts begin at about 0, 3 and 6 s, so the third cannot come earlier than 6 s after the
    // start.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(6));
    EXPECT_FALSE(client.Impl().HasGivenUp());
    // Three attempts have failed but the error stands in the log once: the same failure is not
    // reported at every retry.
    EXPECT_EQ(m_log.Writer().Count("Cannot connect to the session list server \"\" port 20602", kError), 1u);
}

TEST_F(SharingManagerTest, AHandshakeThatNeverCompletesIsGivenUpAndRetried)
{
    // A port that takes connections and never answers the handshake.
    class Silent : public IncomingXSocketListener
    {
    public:
        // Keeping the reference keeps the connection open. If it were released, the client would
        // see a disconnection instead of a handshake that runs out of time.
        void OnNewConnection(const ref_ptr<XSocket>& socket) override { m_sockets.push_back(socket); }
        std::vector<ref_ptr<XSocket>> m_sockets;
    };
    const ref_ptr<XSocketManager> manager = XSocketManager::Create();
    Silent silent;
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    // Declared after the manager and the listener, so it is released before either of them at the
    // end of the test.
    const ref_ptr<Receipt> receipt = manager->AcceptConnections(port, 4, &silent);

    SharingClientAgent client(PrimaryConfig("127.0.0.1", port));
    // The 10 s allowed for the handshake already exceed the 3 s between attempts, so the second
    // attempt needs no further wait once the first is given up.
    ASSERT_TRUE(client.PumpUntil([&] { return client.Impl().GetConnectionAttemptCount() == 2; },
                                 std::chrono::milliseconds(30000), {manager.get()}));
    EXPECT_EQ(m_log.Writer().Count("did not complete the handshake within 10 s", kWarning), 1u);
    // Pumping stops as soon as the second attempt begins, so only the first connection has reached
    // the listener.
    EXPECT_EQ(silent.m_sockets.size(), 1u);
}

TEST_F(SharingManagerTest, OneUnreadableSessionIsSkippedAndTheRestOfTheListKept)
{
    SharingClientAgent client(ConfigForServer());
    ASSERT_TRUE(Pump(client, [&] { return ListRequests() == 1; }));

    // B is unreadable because of its port 0; in form it is otherwise like its neighbours. It
    // stands in the middle, so C shows that reading goes on after it.
    const std::string list =
        "{\"MsgType\":\"ListSessionsReply\",\"sessionList\":["
        "{\"name\":\"A\",\"id\":1,\"type\":1,\"member count\":0,\"address\":\"127.0.0.1\",\"port\":5000,"
        "\"member list\":[]},"
        "{\"name\":\"B\",\"id\":2,\"type\":1,\"member count\":0,\"address\":\"127.0.0.1\",\"port\":0,"
        "\"member list\":[]},"
        "{\"name\":\"C\",\"id\":3,\"type\":1,\"member count\":0,\"address\":\"127.0.0.1\",\"port\":5001,"
        "\"member list\":[]}]}";
    // Returns only after the marker behind the list was handled, so a missing "added:B" below
    // means it was skipped, not that it is still to come.
    ASSERT_TRUE(SendListTexts(client, {list}));

    EXPECT_EQ(client.EventsWithPrefix("added:"), (std::vector<std::string>{"added:A", "added:C"}));
    EXPECT_EQ(m_log.Writer().Count("Skipping a session in the session list that cannot be read", kWarning), 1u);
    // The connection stayed: no reconnection, no second list request.
    EXPECT_FALSE(client.HasEvent("serverDisconnected"));
    EXPECT_EQ(m_server.List().HandshakeCount(), 1);
    EXPECT_EQ(ListRequests(), 1u);
}

TEST_F(SharingManagerTest, SwitchingServersLeavesTheSessionAndDialsTheNewServerAtOnce)
{
    SharingClientAgent client(ConfigForServer());
    ASSERT_TRUE(Pump(client, [&] { return ListRequests() == 1; }));
    // The descriptor carries the scripted server's own session port, so the join that follows has
    // something to connect to.
    ASSERT_TRUE(SendListTexts(client, {Korvix::Test::ListReplyText(
                                          {Korvix::Test::MakeDescriptor(1, "Old", m_server.GetSessionPort())})}));
    ASSERT_TRUE(client.Execute("join Old"));
    ASSERT_TRUE(Pump(client, [&] { return client.HasEvent("Old:joinSucceeded"); }));

    ScriptedSessionServer other;
    ASSERT_TRUE(other.Start());
    // Remembers where the events stand, so that the check after the switch sees only what the call
    // itself raised.
    const size_t before = client.Events().size();
    client.Manager()->SetServerConnectionInfo(new XString("127.0.0.1"), other.GetSessionListPort());

    // Within the call: the session is left, the old list connection closed, a new
    // attempt made.
    EXPECT_EQ(client.EventsSince(before), (std::vector<std::string>{"Old:disconnected", "serverDisconnected"}));
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 2u);
    EXPECT_EQ(m_log.Writer().Count("Changing Server to 127.0.0.1:" + std::to_string(other.GetSessionListPort()), 0),
              1u);
    // Pump drives only the fixture's server, so the new one is listed here to get its turns; the
    // old one is still pumped beside it.
    ASSERT_TRUE(client.PumpUntil(
        [&] { return other.List().TextsOfType(ListSessionsRequest::GetMessageType()).size() == 1; },
        std::chrono::milliseconds(15000), {&m_server, &other}));
    EXPECT_EQ(client.Manager()->GetSettings()->GetServerPort(), other.GetSessionListPort());

    // Ports keep 16 bits; one that comes out as 0, and a null address, change nothing.
    client.Manager()->SetServerConnectionInfo(nullptr, 20602);
    EXPECT_EQ(m_log.Writer().Count("Null address passed to SetServerConnectionInfo", kError), 1u);
    // 65536 is 0x10000, whose low 16 bits are 0, so it is refused.
    client.Manager()->SetServerConnectionInfo(new XString("127.0.0.1"), 65536);
    EXPECT_EQ(m_log.Writer().Count("Refusing server port 65536", kError), 1u);
    EXPECT_EQ(client.Manager()->GetSettings()->GetServerPort(), other.GetSessionListPort());
    // Still 2: neither refused call dialled or dropped anything.
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 2u);
    // 70000 - 65536 = 4464, which is not 0, so this port is accepted in its shortened form and
    // dialled, making the third attempt.
    client.Manager()->SetServerConnectionInfo(new XString("127.0.0.1"), 70000);
    EXPECT_EQ(client.Manager()->GetSettings()->GetServerPort(), 4464);
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 3u);
}

TEST_F(SharingManagerTest, AUserNameIsOneToThirtyBytes)
{
    SharingClientAgent client(ConfigForServer());
    // The same object is read throughout, so a rename has to change it in place. No frame is run
    // in this test: each result is that of the call alone.
    const ref_ptr<User> user = client.Manager()->GetLocalUser();
    const std::string thirty(30, 'n');

    struct Case
    {
        const char* what;
        ref_ptr<XString> name;
        const char* errorLine; // null when accepted
    };
    // Both limits are tested from either side: 0 and 31 bytes are refused, 1 and 30 accepted. Each
    // refused case has an error line of its own, so a count of 1 cannot come from another case.
    const Case cases[] = {
        {"null", nullptr, "Null name passed to SetUserName"},
        {"empty", new XString(""), "Cannot change user's name: new name must be at least 1 letters"},
        {"31 bytes", new XString(thirty + "n"), "Cannot change user's name: new name must be less than 30 letters"},
        {"30 bytes", new XString(thirty), nullptr},
        {"1 byte", new XString("z"), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Read anew for each case, because an accepted name stays in force for the next one.
        const std::string before = user->GetName()->GetString();
        client.Manager()->SetUserName(c.name);
        if (c.errorLine != nullptr)
        {
            EXPECT_EQ(m_log.Writer().Count(c.errorLine, kError), 1u);
            EXPECT_EQ(user->GetName()->GetString(), before);
        }
        else
        {
            EXPECT_EQ(user->GetName()->GetString(), c.name->GetString());
            // An accepted name is also written to the settings, not just to the user.
            EXPECT_EQ(client.Manager()->GetSettings()->GetLocalUserName()->GetString(), c.name->GetString());
        }
    }
}

TEST_F(SharingManagerTest, ASecondaryHasNoServerAndNoUserUntilPaired)
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Secondary));
    config->SetProfilerEnabled(false);
    SharingClientAgent client(config);
    // A few frames give a wrongly started connection attempt the chance to show before the counts
    // are checked.
    for (int frame = 0; frame < 5; ++frame)
    {
        client.Update();
    }

    // Only the session manager is null on a secondary; the server connection and the room manager
    // exist even before pairing, as checked below.
    EXPECT_EQ(client.Manager()->GetSessionManager(), nullptr);
    EXPECT_EQ(client.Manager()->GetLocalUser()->GetID(), User::kInvalidUserID);
    EXPECT_FALSE(client.Manager()->GetLocalUser()->IsValid());
    EXPECT_EQ(client.Manager()->GetUserPresenceManager()->GetName()->GetString(), "");
    EXPECT_TRUE(client.Manager()->GetServerConnection());
    EXPECT_TRUE(client.Manager()->GetRoomManager());
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 0u);
    EXPECT_FALSE(m_log.Writer().Contains("Connecting to Server"));

    // A running server is named here, so the refusal comes from the role and not from the address.
    client.Manager()->SetServerConnectionInfo(new XString("127.0.0.1"), m_server.GetSessionListPort());
    EXPECT_EQ(m_log.Writer().Count("Cannot set the server connection on a client with a secondary role", kWarning), 1u);
    EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 0u);
}

TEST_F(SharingManagerTest, ASecondaryThatLosesItsPrimaryHasNoUserAgain)
{
    // A stand-in primary: it takes the connection and later drops it.
    class Primary : public IncomingXSocketListener
    {
    public:
        void OnNewConnection(const ref_ptr<XSocket>& socket) override { m_socket = socket; }
        // The reference that keeps the connection up; the test drops the connection by clearing
        // it.
        ref_ptr<XSocket> m_socket;
    };
    const ref_ptr<XSocketManager> manager = XSocketManager::Create();
    Primary primary;
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    // Not const, unlike the receipt of the silent listener above, because this one is released in
    // the middle of the test.
    ref_ptr<Receipt> receipt = manager->AcceptConnections(port, 1, &primary);

    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Secondary));
    config->SetProfilerEnabled(false);
    SharingClientAgent client(config);
    // What pairing does to the connection and the user, done by hand.
    const ref_ptr<XSocketManager>& socketManager = client.Impl().GetClientContext()->GetXSocketManager();
    client.Manager()->GetPairedConnection()->SetSocket(socketManager->OpenConnection("127.0.0.1", port));
    const ref_ptr<User> user = client.Manager()->GetLocalUser();
    // Recognisable values, so that the reset at the end can be told from a user that was never
    // set.
    user->SetID(77);
    user->SetName(new XString("paired"));
    // Both ends must be ready: without the accepted socket there would be nothing to drop, and the
    // client must have noticed the connection before it can report its loss.
    ASSERT_TRUE(client.PumpUntil(
        [&] { return primary.m_socket && m_log.Writer().Contains("Connected to Paired Client"); },
        std::chrono::milliseconds(15000), {manager.get()}));

    primary.m_socket = nullptr;
    receipt = nullptr;
    // The manager is still pumped after its socket is released, and the client's log line marks
    // the moment from which the user can be checked.
    ASSERT_TRUE(client.PumpUntil([&] { return m_log.Writer().Contains("Disconnected from Paired Client"); },
                                 std::chrono::milliseconds(30000), {manager.get()}));
    // Checked through the reference taken before the loss: the existing user is reset, not merely
    // replaced by another.
    EXPECT_EQ(user->GetID(), User::kInvalidUserID);
    EXPECT_EQ(user->GetName()->GetString(), "");
}

} // namespace
