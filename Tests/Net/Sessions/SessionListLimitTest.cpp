// ctest: labels=slow

// The bounds of a client's session list against a scripted session-list server over
// loopback: whatever the server sends, the list keeps one session per ID, at most 1,024
// sessions and 1,024 users in each, and says so with one warning per kind.

#include <algorithm>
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
using Test::ListReplyText;
using Test::MakeDescriptor;
using Test::SessionAddedText;
using Test::SessionClientRig;

// Texts of the server's notices and lists for the limit tests.
std::vector<int> Range(int first, int last)
{
    // Both ends are included, so Range(2001, 3024) gives 1,024 IDs; a first above last gives an
    // empty list.
    std::vector<int> ids;
    for (int id = first; id <= last; ++id)
    {
        ids.push_back(id);
    }
    return ids;
}

// All users share the name "u" and are unmuted, so only the ID tells one from another in the
// expectations.
std::vector<ListedUser> UsersWithIDs(const std::vector<int>& ids)
{
    std::vector<ListedUser> users;
    for (const int id : ids)
    {
        users.push_back({id, "u", false});
    }
    return users;
}

// IDs and names both count from 1, so when the list keeps the first 1,024 in order, index 0 holds
// "S1" and index 1023 holds "S1024".
std::vector<std::string> NewSessionNotices(int count, unsigned short port)
{
    std::vector<std::string> texts;
    for (int i = 1; i <= count; ++i)
    {
        texts.push_back(SessionAddedText(MakeDescriptor(static_cast<unsigned int>(i), "S" + std::to_string(i), port)));
    }
    return texts;
}

// compare() clamps the length to the event's own, so an event shorter than the prefix simply
// counts as no match.
size_t CountStartingWith(const EventTexts& events, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& event : events)
    {
        n += event.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

// Both are fragments of log lines. They differ only in the counted word, which keeps session
// warnings out of the user count and the other way round.
const char kSessionLimitLine[] = "is full (1024 sessions)";
const char kUserLimitLine[] = "is full (1024 users)";

// Sends the texts a few thousand at a time, each batch handled before the next goes.
bool SendInBatches(SessionClientRig& rig, const std::vector<std::string>& texts)
{
    // 100,000 texts go out as 50 batches and 5,000 as 2,000, 2,000 and 1,000. An empty vector
    // sends nothing and still returns true.
    const size_t kBatch = 2000;
    for (size_t i = 0; i < texts.size(); i += kBatch)
    {
        // The min() keeps the end iterator inside the vector on the last batch: for 1,024 texts
        // the range is 0 to 1,024, not 0 to 2,000.
        const std::vector<std::string> batch(texts.begin() + i, texts.begin() + std::min(texts.size(), i + kBatch));
        // A failed batch ends the sending at once; the callers wrap the result in ASSERT_TRUE, so
        // no expectation runs on a half-sent input.
        if (!rig.SendListTexts(batch))
        {
            return false;
        }
    }
    return true;
}

// Each case runs on a client of its own: whatever a server sends, the list keeps one
// session per ID, at most 1,024 sessions and 1,024 users in each, and says so once per kind.
TEST(SessionListLimitTest, TheListStaysWithinItsLimitsWithOneWarningPerKind)
{
    struct Case
    {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture. The port comes in as an
        // argument because it is asked of the case's own rig once that has started.
        std::vector<std::string> (*texts)(unsigned short port);
        // Compared with index 0 and index sessionCount - 1, so a case with one session names it
        // twice.
        std::vector<std::string> sessions; // the names of the first and the last listed session
        int sessionCount;
        std::vector<int> usersOfFirst;
        size_t sessionWarnings;
        size_t userWarnings;
        size_t added;  // OnSessionAdded notices
        size_t joined; // OnUserJoinedSession notices
        size_t left;   // OnUserLeftSession notices
        // Defaulted so that only the two cases with repeated entries in a reply need to give it.
        size_t repeatWarnings = 0; // replies that repeat a session ID
    };
    // The numbers after the user list are session warnings, user warnings, added, joined and left.
    // In the first case 98,976 notices are over the limit, yet they leave one warning and no
    // "added" event.
    const Case cases[] = {
        {"100,000 new sessions by notice keep the first 1,024",
         [](unsigned short port) { return NewSessionNotices(100000, port); }, {"S1", "S1024"}, 1024, {}, 1, 0, 1024,
         0, 0},
        {"exactly 1,024 new sessions by notice warn nothing",
         [](unsigned short port) { return NewSessionNotices(1024, port); }, {"S1", "S1024"}, 1024, {}, 0, 0, 1024,
         0, 0},
        {"100,000 users joining one session keep the first 1,024",
         [](unsigned short port) {
             // The session is listed empty first, so each user arrives by its own notice: 1,024
             // are announced as joined, and the other 98,976 cause one warning and no event.
             std::vector<std::string> texts = {ListReplyText({MakeDescriptor(1, "A", port)})};
             for (int id = 1; id <= 100000; ++id)
             {
                 texts.push_back(UserJoinedSessionMsg(1, "u", id, false).ToJSONString());
             }
             return texts;
         },
         {"A", "A"}, 1, Range(1, 1024), 0, 1, 1, 1024, 0},
        {"5,000 notices for one session ID, each with a new user, keep one session and its last user",
         [](unsigned short port) {
             // Every notice for the known ID is announced again, hence 5,000 "added" events. The
             // users are replaced without join or leave events, which leaves only user 5000.
             std::vector<std::string> texts;
             for (int id = 1; id <= 5000; ++id)
             {
                 texts.push_back(SessionAddedText(MakeDescriptor(1, "A", port, {{id, "u", false}})));
             }
             return texts;
         },
         {"A", "A"}, 1, {5000}, 0, 0, 5000, 0, 0},
        {"a reply with 300 entries of one new ID keeps one session made from the last entry",
         [](unsigned short port) {
             std::vector<ref_ptr<SessionDescriptorImpl>> entries;
             for (int k = 0; k < 300; ++k)
             {
                 // The user ID runs one ahead of the name's number, so the last entry, k = 299, is
                 // "E299" with user 300.
                 entries.push_back(MakeDescriptor(5, "E" + std::to_string(k), port, {{k + 1, "u", false}}));
             }
             return std::vector<std::string>{ListReplyText(entries)};
         },
         {"E299", "E299"}, 1, {300}, 0, 0, 1, 0, 0, 1},
        {"a reply with 300 entries of a known ID replaces it by the last entry",
         [](unsigned short port) {
             // The first reply lists "Old" with user 1, which gives the one "added". The second is
             // reconciled against it once, not 300 times: user 300 joins, user 1 leaves, and one
             // warning covers all the repeats.
             std::vector<ref_ptr<SessionDescriptorImpl>> entries;
             for (int k = 0; k < 300; ++k)
             {
                 entries.push_back(MakeDescriptor(5, "E" + std::to_string(k), port, {{k + 1, "u", false}}));
             }
             return std::vector<std::string>{ListReplyText({MakeDescriptor(5, "Old", port, {{1, "u", false}})}),
                                             ListReplyText(entries)};
         },
         {"E299", "E299"}, 1, {300}, 0, 0, 1, 1, 1, 1},
        {"a reply listing 1,100 users of one session keeps the first 1,024",
         [](unsigned short port) {
             // The last 76 users are dropped with one warning. Users that come with a new session
             // raise no join events.
             return std::vector<std::string>{
                 ListReplyText({MakeDescriptor(1, "A", port, UsersWithIDs(Range(1, 1100)))})};
         },
         {"A", "A"}, 1, Range(1, 1024), 0, 1, 1, 0, 0},
        {"a reply listing exactly 1,024 users warns nothing",
         [](unsigned short port) {
             return std::vector<std::string>{
                 ListReplyText({MakeDescriptor(1, "A", port, UsersWithIDs(Range(1, 1024)))})};
         },
         {"A", "A"}, 1, Range(1, 1024), 0, 0, 1, 0, 0},
        {"a reply that replaces all 1,024 users of a full session lists the new ones",
         [](unsigned short port) {
             // The two ID ranges do not overlap, so all 1,024 old users leave and 1,024 new ones
             // join. No warning is expected: the limit applies to the resulting list, not to the
             // 2,048 users of both lists together.
             return std::vector<std::string>{
                 ListReplyText({MakeDescriptor(1, "A", port, UsersWithIDs(Range(1, 1024)))}),
                 ListReplyText({MakeDescriptor(1, "A", port, UsersWithIDs(Range(2001, 3024)))})};
         },
         {"A", "A"}, 1, Range(2001, 3024), 0, 0, 1, 1024, 1024},
        {"a notice that replaces all 1,024 users of a full session lists the new ones",
         [](unsigned short port) {
             // The same replacement by notice shows up as two "added" events and no joins or
             // leaves, unlike the reply above.
             return std::vector<std::string>{
                 SessionAddedText(MakeDescriptor(1, "A", port, UsersWithIDs(Range(1, 1024)))),
                 SessionAddedText(MakeDescriptor(1, "A", port, UsersWithIDs(Range(2001, 3024))))};
         },
         {"A", "A"}, 1, Range(2001, 3024), 0, 0, 2, 0, 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new rig per case gives each an empty list, an empty log and a connection that has not
        // warned yet.
        SessionClientRig rig;
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.ConnectList());
        // Connecting raises events of its own, so they are dropped before the case's input is
        // sent.
        rig.m_events.clear();

        ASSERT_TRUE(SendInBatches(rig, c.texts(rig.m_server.GetSessionPort())));

        // Fatal on a mismatch, because the next lines dereference the first and the last session.
        ASSERT_EQ(c.sessionCount, rig.m_manager->GetSessionCount());
        EXPECT_EQ(c.sessions.front(), rig.m_manager->GetSession(0)->GetName()->GetString());
        EXPECT_EQ(c.sessions.back(), rig.m_manager->GetSession(c.sessionCount - 1)->GetName()->GetString());
        EXPECT_EQ(c.usersOfFirst, SessionClientRig::UserIDs(rig.m_manager->GetSession(0)));
        EXPECT_EQ(c.sessionWarnings,
                  rig.m_log.Writer().Count(kSessionLimitLine, static_cast<int>(LogSeverity::Warning)));
        EXPECT_EQ(c.userWarnings, rig.m_log.Writer().Count(kUserLimitLine, static_cast<int>(LogSeverity::Warning)));
        EXPECT_EQ(c.repeatWarnings,
                  rig.m_log.Writer().Count("repeats session IDs", static_cast<int>(LogSeverity::Warning)));
        EXPECT_EQ(c.added, CountStartingWith(rig.m_events, "added:"));
        EXPECT_EQ(c.joined, CountStartingWith(rig.m_events, "userJoined:"));
        EXPECT_EQ(c.left, CountStartingWith(rig.m_events, "userLeft:"));
        // The list refuses what comes too late; it does not close older sessions to make room.
        EXPECT_EQ(0u, CountStartingWith(rig.m_events, "closed:"));
        // Limits are never a reason to drop the connection.
        EXPECT_TRUE(rig.m_manager->IsServerConnected());
    }
}

// The limit's warning comes once per session-list connection: a session closed in a full
// list makes room for one more without a second line, and the next connection's list
// reports its own limit.
TEST(SessionListLimitTest, AFullListWarnsOncePerConnection)
{
    SessionClientRig rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.ConnectList());
    const unsigned short port = rig.m_server.GetSessionPort();
    // One more than the limit: session 1025 is refused and causes the connection's single warning.
    ASSERT_TRUE(SendInBatches(rig, NewSessionNotices(1025, port)));
    ASSERT_EQ(1024, rig.m_manager->GetSessionCount());
    EXPECT_EQ(1u, rig.m_log.Writer().Count(kSessionLimitLine, static_cast<int>(LogSeverity::Warning)));

    // Room for one.
    ASSERT_TRUE(rig.SendListTexts({SessionClosedMsg(1).ToJSONString(),
                                     SessionAddedText(MakeDescriptor(2000, "late", port)),
                                     SessionAddedText(MakeDescriptor(2001, "later", port))}));
    // Closing session 1 leaves 1,023, session 2000 fills the list again, and session 2001 is
    // refused.
    ASSERT_EQ(1024, rig.m_manager->GetSessionCount());
    // New sessions are appended, so "late" is at the last index and the former second session is
    // now first.
    EXPECT_EQ("late", rig.m_manager->GetSession(1023)->GetName()->GetString());
    EXPECT_EQ(1u, rig.m_log.Writer().Count(kSessionLimitLine, static_cast<int>(LogSeverity::Warning)));

    // This client's own new session finds the list full: the create fails, and nothing
    // is joined.
    rig.m_events.clear();
    // The create has to be pending before the reply arrives, since a reply nobody asked for is
    // ignored.
    ASSERT_TRUE(rig.m_manager->CreateSession(new XString("mine")));
    // The notice comes first and is refused by the full list, so the successful reply names a
    // session that is not listed.
    ASSERT_TRUE(rig.SendListTexts(
        {SessionAddedText(MakeDescriptor(3000, "mine", port)),
         NewSessionReply(3000, SessionType::TRANSIENT, "mine", "127.0.0.1", port).ToJSONString()}));
    EXPECT_EQ((EventTexts{"createFailed:The session list is full"}), rig.m_events);
    EXPECT_EQ(nullptr, rig.m_manager->GetCurrentSession());
    // The failure comes before any connection to the session's own port is made.
    EXPECT_EQ(0, rig.m_server.SessionPort().AcceptedCount());
    EXPECT_EQ(1u, rig.m_log.Writer().Count("Cannot join the new session 3000: the session list is full",
                                             static_cast<int>(LogSeverity::Error)));

    // The client must have noticed the loss before it connects again. The loss empties its list,
    // so the same IDs 1 to 1025 can be sent once more.
    rig.m_server.List().DropClient();
    ASSERT_TRUE(rig.Pump([&] { return !rig.m_manager->IsServerConnected(); }));
    ASSERT_TRUE(rig.ConnectList());
    ASSERT_TRUE(SendInBatches(rig, NewSessionNotices(1025, port)));
    ASSERT_EQ(1024, rig.m_manager->GetSessionCount());
    // The log was not cleared in between, so 2 means one warning for each connection.
    EXPECT_EQ(2u, rig.m_log.Writer().Count(kSessionLimitLine, static_cast<int>(LogSeverity::Warning)));
}

} // namespace
} // namespace Korvix
