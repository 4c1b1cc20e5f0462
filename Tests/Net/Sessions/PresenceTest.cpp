// ctest: labels=net,tsan
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Transport/NetworkMessagePool.h"
#include "Private/Sessions/UserImpl.h"
#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"
#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"
#include "Public/XSocketManager.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ConnectionEnd;
using Korvix::Test::MakeRawMessage;
using Korvix::Test::PumpUntil;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::TokenHandshakeLogic;

namespace
{

typedef std::vector<unsigned char> Bytes;

const unsigned char kMarker = 151;

// A presence message body as it travels after its identifier: the name as a big-endian
// 16-bit length and its bytes, then the mute value as a big-endian signed 32-bit integer.
Bytes PresenceBody(const std::string& name, int mute)
{
    Bytes body;
    body.push_back(static_cast<unsigned char>(name.size() >> 8));
    body.push_back(static_cast<unsigned char>(name.size() & 0xFF));
    body.insert(body.end(), name.begin(), name.end());
    const unsigned int bits = static_cast<unsigned int>(mute);
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        body.push_back(static_cast<unsigned char>((bits >> shift) & 0xFF));
    }
    return body;
}

struct PresenceCall
{
    bool hasUser;
    std::string name;
    bool muted;

    bool operator==(const PresenceCall& other) const
    {
        return hasUser == other.hasUser && name == other.name && muted == other.muted;
    }
};

std::ostream& operator<<(std::ostream& out, const PresenceCall& call)
{
    return out << (call.hasUser ? "" : "<no user> ") << '"' << call.name << '"' << (call.muted ? " muted" : "");
}

PresenceCall Call(const std::string& name, bool muted)
{
    return PresenceCall{true, name, muted};
}

// Records what each call saw of the user; optionally appends its tag to a shared log of
// call order.
class RecordingPresenceListener : public UserPresenceManagerListener
{
public:
    explicit RecordingPresenceListener(char tag = 0, std::string* order = nullptr) : m_tag(tag), m_order(order) {}

    void OnUserPresenceChanged(const ref_ptr<User>& user) override
    {
        if (user != nullptr)
        {
            m_calls.push_back(PresenceCall{true, user->GetName()->GetString(), user->GetMuteState()});
        }
        else
        {
            m_calls.push_back(PresenceCall{false, "", false});
        }
        if (m_order != nullptr)
        {
            m_order->push_back(m_tag);
        }
    }

    std::vector<PresenceCall> m_calls;

private:
    char m_tag;
    std::string* m_order;
};

// The bodies of the presence messages a tap recorded, in arrival order.
std::vector<Bytes> PresenceBodies(const RecordingConnectionListener& tap)
{
    std::vector<Bytes> result;
    const std::vector<Bytes> bodies = tap.Bodies();
    const std::vector<unsigned char> ids = tap.Identifiers();
    for (size_t i = 0; i < ids.size(); ++i)
    {
        if (ids[i] == MessageID::UserPresence)
        {
            result.push_back(bodies[i]);
        }
    }
    return result;
}

ref_ptr<NetworkConnection> UnpairedConnection()
{
    return new NetworkConnectionImpl(ref_ptr_ts<NetworkMessagePool>(new NetworkMessagePool(4)));
}

// A primary and its secondary, each with its own socket manager and paired connection
// over loopback, both users filled as a pairing handshake leaves them. A tap on each
// connection records every presence message that arrives there.
class PairedPresence : public ::testing::Test
{
protected:
    PairedPresence()
        : primaryManager(XSocketManager::Create()),
          secondaryManager(XSocketManager::Create()),
          primaryEnd(new TokenHandshakeLogic(18, 18)),
          secondaryEnd(new TokenHandshakeLogic(18, 18)),
          leaderUser(new UserImpl("Alice", 42, false)),
          followerUser(new UserImpl("Alice", 42, false))
    {
    }

    void SetUp() override
    {
        port = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(port, 0);

        leader = new UserPresenceManagerLeaderImpl(primaryEnd.Connection(), leaderUser);
        follower = new UserPresenceManagerFollowerImpl(secondaryEnd.Connection());
        follower->SetUser(followerUser);
        leader->AddListener(&atLeader);
        follower->AddListener(&atFollower);

        for (unsigned char id : {static_cast<unsigned char>(MessageID::UserPresence), kMarker})
        {
            primaryEnd.Connection()->AddListener(id, &primaryTap);
            secondaryEnd.Connection()->AddListener(id, &secondaryTap);
        }

        primaryEnd.Listen(primaryManager, port);
        secondaryEnd.Open(secondaryManager, port);
        ASSERT_TRUE(Pump([&] { return primaryEnd.Succeeded() && secondaryEnd.Succeeded(); }));
    }

    void TearDown() override
    {
        leader = nullptr;
        follower = nullptr;
        primaryEnd.Close();
        secondaryEnd.Close();
    }

    template <typename Predicate>
    bool Pump(Predicate done)
    {
        return PumpUntil({primaryManager.get(), secondaryManager.get()}, done);
    }

    static int MarkerCount(const RecordingConnectionListener& tap)
    {
        int n = 0;
        for (unsigned char id : tap.Identifiers())
        {
            n += id == kMarker ? 1 : 0;
        }
        return n;
    }

    // Sends a marker behind everything already sent on the ordered channel, in both
    // directions, and waits for both: whatever was sent before has been handled.
    bool Flush()
    {
        const int toPrimary = MarkerCount(primaryTap) + 1;
        const int toSecondary = MarkerCount(secondaryTap) + 1;
        secondaryEnd.Connection()->Send(MakeRawMessage(secondaryEnd.Connection(), kMarker, {}));
        primaryEnd.Connection()->Send(MakeRawMessage(primaryEnd.Connection(), kMarker, {}));
        // A push answers a request only when the primary handles it, so flush twice.
        if (!Pump([&] { return MarkerCount(primaryTap) == toPrimary && MarkerCount(secondaryTap) == toSecondary; }))
        {
            return false;
        }
        primaryEnd.Connection()->Send(MakeRawMessage(primaryEnd.Connection(), kMarker, {}));
        return Pump([&] { return MarkerCount(secondaryTap) == toSecondary + 1; });
    }

    void SendRaw(ConnectionEnd& from, const Bytes& body)
    {
        from.Connection()->Send(MakeRawMessage(from.Connection(), MessageID::UserPresence, body));
    }

    Korvix::Test::ScopedTestLogger log;
    unsigned short port = 0;
    ref_ptr<XSocketManager> primaryManager;
    ref_ptr<XSocketManager> secondaryManager;
    ConnectionEnd primaryEnd;
    ConnectionEnd secondaryEnd;
    ref_ptr<User> leaderUser;
    ref_ptr<User> followerUser;
    ref_ptr<UserPresenceManager> leader;
    ref_ptr<UserPresenceManager> follower;
    RecordingPresenceListener atLeader;
    RecordingPresenceListener atFollower;
    RecordingConnectionListener primaryTap;
    RecordingConnectionListener secondaryTap;
};

TEST_F(PairedPresence, FollowerAsksAndTheLeaderAnswersEachRequestWithTwoPushes)
{
    follower->SetMuteState(true);
    follower->SetName(new XString("Bob"));

    // Only asked for: the follower's user waits for the leader.
    EXPECT_FALSE(follower->GetMuteState());
    EXPECT_EQ(follower->GetName()->GetString(), "Alice");
    EXPECT_TRUE(atFollower.m_calls.empty());

    ASSERT_TRUE(Pump([&] { return atFollower.m_calls.size() == 4; }));
    ASSERT_TRUE(Flush());

    // Each request carries both requested values.
    EXPECT_EQ(PresenceBodies(primaryTap), (std::vector<Bytes>{PresenceBody("Alice", 1), PresenceBody("Bob", 1)}));
    // Per request: the name first (with the mute state then held), then the mute state.
    const std::vector<Bytes> pushes = {PresenceBody("Alice", 0), PresenceBody("Alice", 1), PresenceBody("Bob", 1),
                                       PresenceBody("Bob", 1)};
    EXPECT_EQ(PresenceBodies(secondaryTap), pushes);
    const std::vector<PresenceCall> calls = {Call("Alice", false), Call("Alice", true), Call("Bob", true),
                                             Call("Bob", true)};
    EXPECT_EQ(atLeader.m_calls, calls);
    EXPECT_EQ(atFollower.m_calls, calls);

    EXPECT_TRUE(follower->GetMuteState());
    EXPECT_EQ(follower->GetName()->GetString(), "Bob");
    EXPECT_EQ(leaderUser->GetName()->GetString(), "Bob");
    EXPECT_TRUE(leaderUser->GetMuteState());
}

TEST_F(PairedPresence, MuteValueOnTheWireIsMutedOnlyWhenPositive)
{
    struct Case
    {
        int wire;
        bool muted;
    } const cases[] = {{1, true}, {2, true}, {INT_MAX, true}, {0, false}, {-1, false}, {INT_MIN, false}};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.wire);
        leader->SetMuteState(false);
        ASSERT_TRUE(Flush());
        atLeader.m_calls.clear();
        const size_t pushesBefore = PresenceBodies(secondaryTap).size();

        const std::string name = "N" + std::to_string(c.wire);
        SendRaw(secondaryEnd, PresenceBody(name, c.wire));
        ASSERT_TRUE(Pump([&] { return atLeader.m_calls.size() == 2; }));
        ASSERT_TRUE(Flush());

        EXPECT_EQ(leader->GetMuteState(), c.muted);
        EXPECT_EQ(followerUser->GetMuteState(), c.muted);
        EXPECT_EQ(followerUser->GetName()->GetString(), name);
        // Pushes always carry 1 or 0.
        const std::vector<Bytes> all = PresenceBodies(secondaryTap);
        EXPECT_EQ(std::vector<Bytes>(all.begin() + pushesBefore, all.end()),
                  (std::vector<Bytes>{PresenceBody(name, 0), PresenceBody(name, c.muted ? 1 : 0)}));
    }
}

TEST_F(PairedPresence, EveryChangeOnTheLeaderPushesOnceAndNotifiesNewestListenerFirst)
{
    std::string order;
    RecordingPresenceListener a('A', &order);
    RecordingPresenceListener b('B', &order);
    leader->AddListener(&a);
    leader->AddListener(&b);
    leader->AddListener(&a); // already there: ignored

    leader->SetName(new XString("Carol"));
    leader->SetMuteState(false); // the value it already holds: still pushed and told
    ASSERT_TRUE(Pump([&] { return atFollower.m_calls.size() == 2; }));
    ASSERT_TRUE(Flush());

    EXPECT_EQ(PresenceBodies(secondaryTap), (std::vector<Bytes>{PresenceBody("Carol", 0), PresenceBody("Carol", 0)}));
    EXPECT_TRUE(PresenceBodies(primaryTap).empty());
    EXPECT_EQ(order, "BABA");
    EXPECT_EQ(atFollower.m_calls, (std::vector<PresenceCall>{Call("Carol", false), Call("Carol", false)}));
    EXPECT_EQ(followerUser->GetName()->GetString(), "Carol");

    leader->RemoveListener(&b);
    leader->SetMuteState(true);
    EXPECT_EQ(order, "BABAA");
}

// The primary renames the user, then the secondary changes the mute state: the request
// must carry the name the leader pushed, or the secondary would undo the rename on both
// devices (and on the session server).
TEST_F(PairedPresence, FollowerRequestCarriesTheLeadersLatestValues)
{
    leader->SetName(new XString("Carol"));
    ASSERT_TRUE(Pump([&] { return atFollower.m_calls.size() == 1; }));

    follower->SetMuteState(true);
    ASSERT_TRUE(Pump([&] { return atFollower.m_calls.size() == 3; }));
    ASSERT_TRUE(Flush());

    EXPECT_EQ(PresenceBodies(primaryTap), (std::vector<Bytes>{PresenceBody("Carol", 1)}));
    EXPECT_EQ(leaderUser->GetName()->GetString(), "Carol");
    EXPECT_TRUE(leaderUser->GetMuteState());
    EXPECT_EQ(followerUser->GetName()->GetString(), "Carol");

    // The same the other way round: a mute set on the primary survives a rename on the
    // secondary.
    leader->SetMuteState(false);
    ASSERT_TRUE(Flush());
    follower->SetName(new XString("Dana"));
    ASSERT_TRUE(Flush());
    EXPECT_EQ(PresenceBodies(primaryTap).back(), PresenceBody("Dana", 0));
    EXPECT_FALSE(leaderUser->GetMuteState());
    EXPECT_FALSE(followerUser->GetMuteState());
}

TEST_F(PairedPresence, MalformedPresenceIsDroppedOnBothSides)
{
    const Bytes bad[] = {
        {},                       // nothing at all
        {0},                      // cut in the name's length
        {0, 5, 'a', 'b'},         // name shorter than its length
        {0, 1, 'a', 0, 0},        // cut in the mute value
        {0xFF, 0xFF, 0, 0, 0, 1}, // a length far beyond the message
    };
    for (const Bytes& body : bad)
    {
        SendRaw(secondaryEnd, body); // to the leader
        SendRaw(primaryEnd, body);   // to the follower
    }
    ASSERT_TRUE(Flush());

    const size_t n = sizeof(bad) / sizeof(bad[0]);
    EXPECT_EQ(log.Writer().Count("Dropping a malformed user presence message", 1), 2 * n);
    EXPECT_TRUE(atLeader.m_calls.empty());
    EXPECT_TRUE(atFollower.m_calls.empty());
    EXPECT_EQ(PresenceBodies(secondaryTap).size(), n) << "the leader pushed nothing back";
    EXPECT_EQ(leaderUser->GetName()->GetString(), "Alice");
    EXPECT_EQ(followerUser->GetName()->GetString(), "Alice");

    // Both ends carry on.
    follower->SetName(new XString("Bob"));
    ASSERT_TRUE(Pump([&] { return atFollower.m_calls.size() == 2; }));
    EXPECT_EQ(followerUser->GetName()->GetString(), "Bob");
}

TEST_F(PairedPresence, WhileUnpairedChangesStayLocalAndAreNeverSent)
{
    secondaryEnd.Close();
    ASSERT_TRUE(Pump([&] { return !primaryEnd.Connection()->IsConnected(); }));

    follower->SetName(new XString("Dave"));
    follower->SetMuteState(true);
    EXPECT_EQ(followerUser->GetName()->GetString(), "Dave");
    EXPECT_TRUE(follower->GetMuteState());
    EXPECT_EQ(atFollower.m_calls, (std::vector<PresenceCall>{Call("Dave", false), Call("Dave", true)}));

    leader->SetMuteState(true);
    EXPECT_TRUE(leaderUser->GetMuteState());
    EXPECT_EQ(atLeader.m_calls, (std::vector<PresenceCall>{Call("Alice", true)}));

    // Neither side tried to send on the dead connection, and pairing again sends nothing:
    // the pairing handshake brings the primary's values back.
    EXPECT_EQ(log.Writer().Count("not connected"), 0u);
    secondaryEnd.Open(secondaryManager, port);
    ASSERT_TRUE(Pump([&] { return secondaryEnd.Results().size() == 2 && primaryEnd.Connection()->IsConnected(); }));
    ASSERT_TRUE(Flush());
    EXPECT_TRUE(PresenceBodies(primaryTap).empty());
    EXPECT_TRUE(PresenceBodies(secondaryTap).empty());
}

TEST(PresenceWithoutPeer, FollowerWithoutUserTellsListenersAnEmptyUser)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<UserPresenceManager> follower = new UserPresenceManagerFollowerImpl(UnpairedConnection());
    RecordingPresenceListener listener;
    follower->AddListener(&listener);

    follower->SetName(new XString("Eve"));
    follower->SetMuteState(true);
    EXPECT_EQ(follower->GetName()->GetString(), "");
    EXPECT_FALSE(follower->GetMuteState());
    EXPECT_EQ(listener.m_calls, (std::vector<PresenceCall>(2, PresenceCall{false, "", false})));

    // Pairing hands it a user: its values become the requested ones, told to nobody.
    ref_ptr<User> user = new UserImpl("Frank", 7, true);
    follower->SetUser(user);
    EXPECT_EQ(follower->GetName()->GetString(), "Frank");
    EXPECT_TRUE(follower->GetMuteState());
    follower->SetMuteState(false);
    EXPECT_EQ(user->GetName()->GetString(), "Frank") << "the requested name came from the user, not from before";
    EXPECT_EQ(listener.m_calls.size(), 3u);

    // An empty user returns it to the unpaired state.
    follower->SetUser(nullptr);
    EXPECT_EQ(follower->GetName()->GetString(), "");
    EXPECT_FALSE(follower->GetMuteState());
}

TEST(PresenceWithoutPeer, NullNameIsRefusedOnBothSides)
{
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<User> user = new UserImpl("Grace", 9, false);
    ref_ptr<UserPresenceManager> followerPresence = new UserPresenceManagerFollowerImpl(UnpairedConnection());
    followerPresence->SetUser(user);

    struct Case
    {
        ref_ptr<UserPresenceManager> presence;
        const char* error;
    } const cases[] = {
        {new UserPresenceManagerLeaderImpl(UnpairedConnection(), user),
         "Null name passed to UserPresenceManagerLeaderImpl::SetName"},
        {followerPresence, "Null name passed to UserPresenceManager::SetName"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.error);
        RecordingPresenceListener listener;
        c.presence->AddListener(&listener);
        c.presence->SetName(nullptr);
        EXPECT_EQ(log.Writer().Count(c.error, 2), 1u);
        EXPECT_TRUE(listener.m_calls.empty());
        EXPECT_EQ(user->GetName()->GetString(), "Grace");
    }
}

} // namespace
