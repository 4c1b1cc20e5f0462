// ctest: labels=unit
// The session message router: dispatch by "MsgType", and refusal (never a crash) of
// whatever else a peer sends as a session-control message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionMessageRouter.h"
#include "Public/NetworkConnectionListener.h"
#include "Support/InMemoryConnection.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

typedef std::vector<unsigned char> Bytes;

// Kept as int because the log writer's Count takes the severity as an int.
const int kWarning = static_cast<int>(LogSeverity::Warning);
const int kError = static_cast<int>(LogSeverity::Error);

// Message 137 carrying `text` in the string encoding (16-bit big-endian length).
Bytes SessionMessageBytes(const std::string& text)
{
    // A text of 300 characters gets the length bytes 1 and 44 (1 * 256 + 44). A text over 65535
    // characters would have its length cut here, so an oversized message has to be made by
    // extending the finished bytes.
    Bytes bytes = {137, static_cast<unsigned char>(text.size() >> 8), static_cast<unsigned char>(text.size() & 0xff)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// An owner as the session manager and the session are built: a router held by value,
// handlers registered in the constructor, each bound to a member function.
class RecordingOwner
{
public:
    // The callbacks hold this as a plain pointer, so an owner must stay at its address while its
    // router can still call them; copying it would leave the copy's handlers pointing at the
    // original. The message type in each proxy decides which "MsgType" reaches it.
    RecordingOwner()
    {
        m_router.RegisterHandler(new MessageHandlerProxyT<const NewSessionReply&>(
            CreateCallback2(this, &RecordingOwner::OnNewSessionReply)));
        m_router.RegisterHandler(new MessageHandlerProxyT<const UserJoinedSessionMsg&>(
            CreateCallback2(this, &RecordingOwner::OnUserJoined)));
        m_router.RegisterHandler(new MessageHandlerProxyT<const SessionAddedMsg&>(
            CreateCallback2(this, &RecordingOwner::OnSessionAdded)));
        m_router.RegisterHandler(new MessageHandlerProxyT<const UserLeftSessionMsg&>(
            CreateCallback2(this, &RecordingOwner::OnUserLeft)));
    }

    void OnNewSessionReply(const NewSessionReply& reply, const ref_ptr<NetworkConnection>& connection)
    {
        // The result is read before push_back runs, so a reply without "result" throws and leaves
        // no record. A bool prints as 0 or 1.
        m_calls.push_back("create:" + std::to_string(reply.GetResult()));
        m_connection = connection;
    }

    // Records the session before it reads the user: a malformed user leaves the first
    // change done.
    void OnUserJoined(const UserJoinedSessionMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        m_lastSession = msg.GetSessionID();
        m_calls.push_back("joined:" + msg.GetSessionUserName());
    }

    void OnSessionAdded(const SessionAddedMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        // A malformed descriptor already throws while the SessionAddedMsg is built, so this line
        // is not reached for one.
        m_calls.push_back("added:" + msg.GetSessionDescriptor()->GetName());
    }

    // A conversion that fails on the peer's data without being a JSON error.
    void OnUserLeft(const UserLeftSessionMsg& msg, const ref_ptr<NetworkConnection>&)
    {
        // Recorded before the throw, so a test can tell that the handler was really entered.
        m_calls.push_back("left");
        // Not a json_exception, so the router has to catch more than JSON errors to refuse the
        // message without a crash.
        throw std::out_of_range("no such user");
    }

    SessionMessageRouter m_router;
    std::vector<std::string> m_calls;
    ref_ptr<NetworkConnection> m_connection;
    unsigned int m_lastSession = 0;
};

class SessionRouterTest : public ::testing::Test
{
protected:
    // The receiving path of an owner's OnMessageReceived: the reader is positioned after
    // the identifier byte.
    bool Receive(const Bytes& bytes)
    {
        NetworkInMessageImpl message(bytes.data(), static_cast<unsigned int>(bytes.size()));
        // Consumes the 137. Without this the router would take the identifier for the first byte
        // of the length.
        message.ReadByte();
        return m_owner.m_router.ReceiveMessage(m_link.first, message);
    }

    // Declared first, so it is created before the link and the owner and destroyed after them.
    Korvix::Test::ScopedTestLogger m_log;
    std::pair<ref_ptr<Korvix::Test::InMemoryConnection>, ref_ptr<Korvix::Test::InMemoryConnection>> m_link =
        Korvix::Test::InMemoryConnection::CreatePair();
    RecordingOwner m_owner;
};

TEST_F(SessionRouterTest, HandlerOfTheTypeReceivesTheMessageAndConnection)
{
    // A reply that reports failure is still a handled message: true means that a handler took it,
    // not that the session was created. Its result of false is why "create:0" is expected.
    EXPECT_TRUE(Receive(SessionMessageBytes(NewSessionReply("full").ToJSONString())));
    EXPECT_TRUE(Receive(SessionMessageBytes(UserJoinedSessionMsg(4, "Ann", 2, false).ToJSONString())));
    EXPECT_EQ((std::vector<std::string>{"create:0", "joined:Ann"}), m_owner.m_calls);
    // The handler must be given the very connection the message arrived on, since an owner may
    // need to tell its connections apart.
    EXPECT_EQ(m_link.first.get(), m_owner.m_connection.get());
    EXPECT_TRUE(m_log.Writer().Lines().empty());
}

TEST_F(SessionRouterTest, WhatIsNotAHandledSessionMessageIsRefusedWithOneLine)
{
    // One kind of refused message, with the single log line it must cause.
    struct Case
    {
        const char* what;
        Bytes bytes;
        const char* line;
        int severity;
        std::string detail = std::string(); // a further fragment the line must hold
    };
    // Two outcomes are told apart: a well-formed message of a type nobody registered is a warning,
    // while one that cannot be read, or whose handler throws, is an error.
    const char* kNoHandler = "Received a session message for which there is no handler registered";
    const char* kBadJson = "Bad JSON message received: ";
    Bytes tooLong = SessionMessageBytes(R"({"MsgType":"NewSessionReply","result":true})");
    // The length and the text at the front remain valid; the added blanks take the whole message
    // one byte past the limit, so its total size is what gets it refused.
    tooLong.resize(SessionMessageRouter::kMaxMessageSize + 1, ' ');
    // Types match exactly, case included, and a type inside an array is not searched for. The
    // 60000 brackets still fit the 16-bit length, so they reach the nesting check. In the row cut
    // short the length promises 10 bytes and 2 follow. The last rows are valid JSON that fails
    // later, while the message class or the handler reads it.
    const std::vector<Case> cases = {
        {"unknown type", SessionMessageBytes(R"({"MsgType":"ListSessionsRequest"})"), kNoHandler, kWarning},
        {"type differs in case", SessionMessageBytes(R"({"MsgType":"newSessionReply","result":true})"), kNoHandler,
         kWarning},
        {"no type", SessionMessageBytes(R"({"result":true})"), kBadJson, kError},
        {"type not a string", SessionMessageBytes(R"({"MsgType":5})"), kBadJson, kError},
        {"array", SessionMessageBytes(R"([{"MsgType":"NewSessionReply","result":true}])"), kBadJson, kError},
        {"opening brace only", SessionMessageBytes("{"), kBadJson, kError},
        {"empty text", SessionMessageBytes(""), kBadJson, kError},
        {"type not UTF-8", SessionMessageBytes("{\"MsgType\":\"\xc3\x28\"}"), kNoHandler, kWarning},
        {"NUL inside the text", SessionMessageBytes(std::string("{\"MsgType\"") + '\0' + ":1}"), kBadJson, kError},
        {"too deep", SessionMessageBytes(std::string(60000, '[')), kBadJson, kError},
        {"no length", {137}, kBadJson, kError},
        {"half a length", {137, 0}, kBadJson, kError},
        {"text cut short", {137, 0, 10, '{', '}'}, kBadJson, kError},
        {"longer than a message can be", tooLong, kBadJson, kError},
        {"handler field missing", SessionMessageBytes(R"({"MsgType":"NewSessionReply"})"), kBadJson, kError},
        {"descriptor malformed", SessionMessageBytes(R"({"MsgType":"SessionAddedMsg","session":{"name":"x"}})"),
         kBadJson, kError},
        {"descriptor port 0",
         SessionMessageBytes(R"({"MsgType":"SessionAddedMsg","session":{"name":"x","id":1,"type":1,)"
                             R"("member count":0,"address":"a","port":0,"member list":[]}})"),
         kBadJson, kError, "port 0"},
        {"handler conversion fails", SessionMessageBytes(R"({"MsgType":"UserLeftSessionMsg"})"), kBadJson, kError},
    };
    for (const Case& c : cases)
    {
        // Log and calls are cleared for each row, so the single line expected below belongs to
        // this message.
        m_log.Writer().Clear();
        m_owner.m_calls.clear();
        EXPECT_FALSE(Receive(c.bytes)) << c.what;
        const std::vector<Korvix::Test::LogLine> lines = m_log.Writer().Lines();
        // ASSERT because the checks below index lines[0]. Exactly one line also means that a
        // refusal is not reported twice.
        ASSERT_EQ(1u, lines.size()) << c.what;
        EXPECT_NE(std::string::npos, lines[0].text.find(c.line)) << c.what << ": " << lines[0].text;
        EXPECT_EQ(c.severity, static_cast<int>(lines[0].severity)) << c.what;
        EXPECT_NE(std::string::npos, lines[0].text.find(c.detail)) << c.what << ": " << lines[0].text;
        for (const std::string& call : m_owner.m_calls)
        {
            EXPECT_EQ("left", call) << c.what; // only the handler that throws after recording
        }
    }
}

TEST_F(SessionRouterTest, HandlerThatFailsMidwayKeepsWhatItDidAndIsRefused)
{
    // The session ID is present but the user name is missing, so the handler fails at its second
    // read.
    EXPECT_FALSE(Receive(SessionMessageBytes(R"({"MsgType":"UserJoinedSessionMsg","sessionID":77})")));
    // The router refuses the message but does not undo what the handler had done. A handler that
    // must change all or nothing has to read its fields before it changes state.
    EXPECT_EQ(77u, m_owner.m_lastSession);
    // The missing name throws while the text is being put together, before push_back is entered.
    EXPECT_TRUE(m_owner.m_calls.empty());
    EXPECT_EQ(1u, m_log.Writer().Count("Bad JSON message received: ", kError));
}

TEST(SessionRouterRegistrationTest, LaterHandlerReplacesEarlierAndEmptyCallbackStillCounts)
{
    struct Owner
    {
        void OnFirst(const JoinSessionReply&, const ref_ptr<NetworkConnection>&) { ++first; }
        void OnSecond(const JoinSessionReply&, const ref_ptr<NetworkConnection>&) { ++second; }
        int first = 0;
        int second = 0;
    } owner;

    SessionMessageRouter router;
    // The local pointer is kept so that the reference count shows when the router lets go of the
    // handler.
    ref_ptr<MessageHandlerProxy> earlier(
        new MessageHandlerProxyT<const JoinSessionReply&>(CreateCallback2(&owner, &Owner::OnFirst)));
    router.RegisterHandler(earlier);
    // One reference here and one in the router.
    EXPECT_EQ(2, earlier->GetRefCount());
    // Registering the same message type again replaces the handler and releases the earlier one,
    // so a router holds one handler for each type text.
    router.RegisterHandler(
        new MessageHandlerProxyT<const JoinSessionReply&>(CreateCallback2(&owner, &Owner::OnSecond)));
    EXPECT_EQ(1, earlier->GetRefCount());

    const ref_ptr<JSONMessage> reply = JSONMessage::CreateFromMessage(JoinSessionReply(true).ToJSONString());
    // The handlers here ignore their connection, so null will do.
    EXPECT_TRUE(router.CallHandler(reply, nullptr));
    EXPECT_EQ(0, owner.first);
    EXPECT_EQ(1, owner.second);

    // A proxy whose callback is bound to nothing. CallHandler still returns true, because the
    // result says that a handler is registered for the type, not that any code ran; the count of 1
    // below shows that the replaced handler was not called either.
    router.RegisterHandler(new MessageHandlerProxyT<const JoinSessionReply&>(
        MessageHandlerProxyT<const JoinSessionReply&>::CallbackType()));
    EXPECT_TRUE(router.CallHandler(reply, nullptr));
    EXPECT_EQ(1, owner.second);
}

// The join reply and the create reply share their type text: each owner's router hands it
// to the handler that owner registered.
TEST(SessionRouterRegistrationTest, SharedTypeTextGoesToEachOwnersOwnHandler)
{
    struct Owner
    {
        void OnJoin(const JoinSessionReply& reply, const ref_ptr<NetworkConnection>&) { joined = reply.GetResult(); }
        void OnCreate(const NewSessionReply& reply, const ref_ptr<NetworkConnection>&) { port = reply.GetPort(); }
        bool joined = false;
        unsigned short port = 0;
    } owner;

    // Two routers are needed: in a single one the second registration would replace the first, as
    // both classes use the same type text.
    SessionMessageRouter sessionRouter;
    sessionRouter.RegisterHandler(
        new MessageHandlerProxyT<const JoinSessionReply&>(CreateCallback2(&owner, &Owner::OnJoin)));
    SessionMessageRouter managerRouter;
    managerRouter.RegisterHandler(
        new MessageHandlerProxyT<const NewSessionReply&>(CreateCallback2(&owner, &Owner::OnCreate)));

    // The text holds no port, so it suits just the join handler; which class reads a reply is
    // decided by the router it is given to.
    EXPECT_TRUE(sessionRouter.CallHandler(JSONMessage::CreateFromMessage(JoinSessionReply(true).ToJSONString()), nullptr));
    EXPECT_TRUE(owner.joined);
    EXPECT_TRUE(managerRouter.CallHandler(
        JSONMessage::CreateFromMessage(NewSessionReply(3, SessionType::TRANSIENT, "n", "a", 20599).ToJSONString()),
        nullptr));
    EXPECT_EQ(20599, owner.port);
}

// From a sender's SendSessionMessage through a connection to a receiver's router.
TEST(SessionRouterEndToEndTest, LargestMessageTravelsAndIsRouted)
{
    class Receiver : public NetworkConnectionListener
    {
    public:
        Receiver()
        {
            m_router.RegisterHandler(
                new MessageHandlerProxyT<const ListSessionsReply&>(CreateCallback2(this, &Receiver::OnList)));
        }
        void OnMessageReceived(const ref_ptr<NetworkConnection>& connection, NetworkInMessage& message) override
        {
            // Keeps the router's answer for each delivery, so the test can check both how many
            // messages arrived and whether they were accepted.
            results.push_back(m_router.ReceiveMessage(connection, message));
        }
        void OnList(const ListSessionsReply& reply, const ref_ptr<NetworkConnection>&)
        {
            sessions = reply.GetSessionCount();
        }
        std::vector<bool> results;
        // -1 is no possible count, so it shows whether OnList ran at all.
        int sessions = -1;

    private:
        SessionMessageRouter m_router;
    } receiver;

    // Declared after the receiver and so destroyed before it, which keeps the plain listener
    // pointer below valid for as long as the link exists.
    auto link = Korvix::Test::InMemoryConnection::CreatePair();
    link.second->AddListener(MessageID::SessionControl, &receiver);

    ListSessionsReply reply;
    reply.SetSessionCount(1);
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    // The port must be set: a descriptor with the default port 0 would be skipped on reading, and
    // the receiver would count 0 sessions.
    descriptor->SetPortID(20601);
    reply.SetSessionDescriptor(0, descriptor);
    std::string text = reply.ToJSONString();
    // Pad the text with blanks (valid JSON whitespace) to the largest size there is.
    text.insert(text.size() - 1, 65535 - text.size(), ' ');
    // The blanks go in just before the closing brace, so the object stays whole. One more
    // character would make SendSessionMessage refuse the text.
    ASSERT_EQ(65535u, text.size());

    ASSERT_TRUE(SendSessionMessage(link.first, text));
    // Sending just queues the bytes at the other end; the listener is called when they are
    // delivered here.
    link.second->DeliverAll();
    // One delivery, accepted: the text arrived in one piece and passed the router's size limit,
    // which therefore has to allow for the three bytes in front of the text.
    EXPECT_EQ(std::vector<bool>{true}, receiver.results);
    EXPECT_EQ(1, receiver.sessions);
}

} // namespace
} // namespace Korvix
