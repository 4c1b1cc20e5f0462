// ctest: labels=unit
// JSON session messages, session descriptors and the session-control message classes:
// their exact texts, round trips, and what a receiver makes of malformed input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sessions/SessionDescriptorImpl.h"
#include "Public/JSONMessage.h"
#include "Support/InMemoryConnection.h"
#include "Support/TestLog.h"

namespace Korvix
{
namespace
{

// Turns UTF-8 test text into a JSON value. to_string_t is needed because cpprest uses wide strings
// on Windows and narrow ones elsewhere. The tests below compare such parsed values rather than raw
// text, so blanks between tokens do not decide whether two texts are equal.
web::json::value Parse(const std::string& text)
{
    return web::json::value::parse(utility::conversions::to_string_t(text));
}

// Returns the object by value on purpose of lifetime: as_object() gives a reference into the
// temporary that Parse returned, and the copy is made before that temporary is destroyed. Text
// that parses to something other than an object throws json_exception.
web::json::object ParseObject(const std::string& text)
{
    return Parse(text).as_object();
}

// The receiving half of the round trips: text produced by ToJSONString goes through here and then
// into a message class. Syntax errors surface in this call, while a missing or wrongly typed
// member surfaces later, when a getter or a message constructor reads it.
ref_ptr<JSONMessage> Received(const std::string& text)
{
    return JSONMessage::CreateFromMessage(text);
}

// A descriptor as the server would build it.
ref_ptr<SessionDescriptorImpl> MakeDescriptor(const std::string& name, unsigned int id, unsigned short port,
                                              const std::vector<std::string>& users)
{
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    descriptor->SetName(name);
    descriptor->SetID(id);
    descriptor->SetSessionType(SessionType::TRANSIENT);
    descriptor->SetAddress("10.1.2.3");
    descriptor->SetPortID(port);
    // The count comes before the users because it creates the positions that the loop below fills.
    descriptor->SetUserCount(static_cast<int>(users.size()));
    for (size_t i = 0; i < users.size(); ++i)
    {
        // IDs start at 100 and odd positions are muted, so {"Ann", "Bo"} gives Ann 100 unmuted and
        // Bo 101 muted. The new user is not deleted here: it is reference counted, and the
        // descriptor's reference keeps it alive.
        descriptor->SetUser(static_cast<int>(i), new UserImpl(users[i], 100 + static_cast<int>(i), i % 2 == 1));
    }
    return descriptor;
}

// The JSON form of MakeDescriptor("Lab", 9, 20601, {"Ann", "Bo"}), where type 1 is TRANSIENT. It
// is embedded in several larger texts below, so a change to the helper's address, IDs or mute
// pattern must be repeated here.
const char kDescriptorText[] = R"({"name":"Lab","id":9,"type":1,"member count":2,"address":"10.1.2.3","port":20601,)"
                               R"("member list":[{"name":"Ann","id":100,"muteState":false},)"
                               R"({"name":"Bo","id":101,"muteState":true}]})";

// ---------------------------------------------------------------------------------------
// JSONMessage

TEST(JSONMessageTest, CreateHoldsOnlyTheTypeAndSettersReplace)
{
    ref_ptr<JSONMessage> message = JSONMessage::Create("SomeType");
    // Comparing the whole value also proves that no further member was written.
    EXPECT_EQ(Parse(R"({"MsgType":"SomeType"})"), Parse(message->ToString()));

    // The same key is set twice with different kinds. The second call must replace both value and
    // kind, which leaves two members: the type and "k".
    message->SetValue("k", 1);
    message->SetValue("k", "text");
    const web::json::value result = Parse(message->ToString());
    EXPECT_EQ(2u, result.size());
    EXPECT_EQ("text", result.at("k").as_string());
}

TEST(JSONMessageTest, GettersReadTheirKindOrThrow)
{
    // The numbers sit at the edges of the getters' types: 4294967297 is 2^32 + 1, 1e300 fits a
    // double but not a float, and 1e999 is beyond a double yet must still parse, because the other
    // rows read from the same message.
    const std::string text = R"({"s":"text","i":-7,"big":4294967297,"neg":-1,"f":3.9,"nf":-3.9,"b":true,)"
                             R"("one":1,"huge":1e300,"inf":1e999,"arr":[1],"nul":null})";
    const ref_ptr<JSONMessage> m = Received(text);
    const char* kThrows = "throws";

    struct Case
    {
        // Serves as the lookup key in the getters map and as the middle of the method name in the
        // failure text, as in GetIntValue.
        const char* getter;
        const char* key;
        std::string expected; // the value as text, or kThrows
    };
    // Fractions are cut toward zero (3.9 gives 3, -3.9 gives -3). Integers too wide for 32 bits
    // keep their low bits, so 4294967297 reads as 1, and -1 read as unsigned is 4294967295. Values
    // beyond 64 bits throw, but a float overflows to infinity. Booleans and numbers do not convert
    // into each other, and a missing key throws instead of giving a default.
    const std::vector<Case> cases = {
        {"String", "s", "text"},   {"String", "i", kThrows},   {"String", "missing", kThrows},
        {"Int", "i", "-7"},        {"Int", "big", "1"},        {"Int", "f", "3"},
        {"Int", "nf", "-3"},       {"Int", "b", kThrows},      {"Int", "s", kThrows},
        {"Int", "inf", kThrows},   {"Int", "nul", kThrows},    {"UInt", "neg", "4294967295"},
        {"UInt", "nf", "4294967293"}, {"Long", "big", "4294967297"}, {"Long", "nf", "-3"},
        {"Long", "huge", kThrows}, {"Float", "f", "3.9"},      {"Float", "huge", "inf"},
        {"Float", "b", kThrows},   {"Bool", "b", "1"},         {"Bool", "one", kThrows},
        {"Bool", "s", kThrows},    {"Bool", "missing", kThrows},
    };
    // Wraps the typed getters in one signature that returns text, so a single loop can check them
    // all. A bool passes through to_string as an integer, which is why true is expected as "1".
    const std::map<std::string, std::function<std::string(const std::string&)>> getters = {
        {"String", [&](const std::string& k) { return m->GetStringValue(k); }},
        {"Int", [&](const std::string& k) { return std::to_string(m->GetIntValue(k)); }},
        {"UInt", [&](const std::string& k) { return std::to_string(m->GetUIntValue(k)); }},
        {"Long", [&](const std::string& k) { return std::to_string(m->GetLongValue(k)); }},
        {"Float",
         [&](const std::string& k) {
             const float f = m->GetFloatValue(k);
             // to_string would print 3.9f as "3.900000", so the value is compared with the nearest
             // float to 3.9 and given a short name.
             return std::isinf(f) ? std::string("inf") : (f == 3.9f ? std::string("3.9") : std::to_string(f));
         }},
        {"Bool", [&](const std::string& k) { return std::to_string(m->GetBoolValue(k)); }},
    };
    for (const Case& c : cases)
    {
        std::string actual;
        // A JSON exception becomes an ordinary result to compare with the expected text. Another
        // exception type, including the out_of_range from a misspelt getter name, is not caught
        // and fails the test.
        try
        {
            actual = getters.at(c.getter)(c.key);
        }
        catch (const web::json::json_exception&)
        {
            actual = kThrows;
        }
        EXPECT_EQ(c.expected, actual) << "Get" << c.getter << "Value(\"" << c.key << "\")";
    }
    // An array is returned as a plain JSON value, so this getter is not limited to objects despite
    // its name.
    EXPECT_EQ(Parse("[1]"), m->GetObjectValue("arr"));
}

// Parsing and member access fail at different moments: creation accepts a bare array, number,
// string or null, and the first getter throws. Code that handles received text must therefore
// expect json_exception from the getters as well as from creation.
TEST(JSONMessageTest, AnyJsonValueParsesButOnlyAnObjectHasMembers)
{
    for (const char* text : {"[1,2]", "42", "\"text\"", "null"})
    {
        ref_ptr<JSONMessage> message;
        // ASSERT rather than EXPECT, because after a failed creation the next line would use a
        // null message.
        ASSERT_NO_THROW(message = Received(text)) << text;
        EXPECT_THROW(message->GetStringValue(kSessionMessageTypeKey), web::json::json_exception) << text;
    }
}

TEST(JSONMessageTest, InvalidOrTooDeeplyNestedTextIsRefused)
{
    // Taken from the class so that the two boundary cases, limit and limit + 1, follow a change of
    // the constant.
    const int limit = JSONMessage::kMaxNestingDepth;
    // Covers empty and unfinished text, a trailing comma, text after a complete value and bytes
    // that are not UTF-8. The limit + 1 case has balanced brackets, so depth is its sole fault.
    // The very long runs must also end in a json_exception instead of exhausting the stack.
    const std::vector<std::string> refused = {
        "",
        "{",
        "[1,]",
        "{\"a\":1} x",
        "\"\xff\xfe\"",
        std::string(limit + 1, '[') + std::string(limit + 1, ']'),
        std::string(200000, '['),
        std::string(100000, '{') + "\"a\":" + std::string(100000, '}'),
    };
    for (const std::string& text : refused)
    {
        // The text is cut to 40 characters to keep a failure readable, since some cases are 200000
        // characters long.
        EXPECT_THROW(Received(text), web::json::json_exception) << text.substr(0, 40);
    }

    // Exactly the limit is still accepted, so the bound is inclusive.
    EXPECT_NO_THROW(Received(std::string(limit, '[') + std::string(limit, ']')));
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    EXPECT_NO_THROW(Received("{\"a\":\"\\\"" + std::string(1000, '[') + "\"}"));
}

// ---------------------------------------------------------------------------------------
// The message classes

TEST(SessionControlMessagesTest, EveryMessageHasItsTypeAndKeys)
{
    // Captured by reference in two of the build functions below, so it has to outlive the table.
    ref_ptr<SessionDescriptorImpl> descriptor = MakeDescriptor("Lab", 9, 20601, {"Ann", "Bo"});

    struct Case
    {
        // Holds no copy of the text: GetMessageType has to return a reference to a string that
        // lives as long as the table.
        const std::string& type;      // the class's routing key
        // Deferred construction: each message is built inside the loop, when its row is checked.
        std::function<std::string()> build;
        std::string expected;
    };
    // These texts are the wire format, so a renamed key here breaks peers. Optional parts are left
    // out, not written empty: an unnamed request has no "Name", and a failed reply carries a
    // reason but no session fields. Session IDs are written unsigned and user IDs signed, hence
    // 4294967295 beside -1. The JoinSessionReply row expects the type text "NewSessionReply",
    // which a receiver's routing depends on.
    const std::vector<Case> cases = {
        {ListSessionsRequest::GetMessageType(), [] { return ListSessionsRequest().ToJSONString(); },
         R"({"MsgType":"ListSessionsRequest"})"},
        {ListSessionsReply::GetMessageType(), [] { return ListSessionsReply().ToJSONString(); },
         R"({"MsgType":"ListSessionsReply","sessionList":[]})"},
        {ListSessionsReply::GetMessageType(),
         [&] {
             ListSessionsReply reply;
             // The count makes position 0 available before the descriptor is placed in it.
             reply.SetSessionCount(1);
             reply.SetSessionDescriptor(0, descriptor);
             return reply.ToJSONString();
         },
         std::string(R"({"MsgType":"ListSessionsReply","sessionList":[)") + kDescriptorText + "]}"},
        {NewSessionRequest::GetMessageType(), [] { return NewSessionRequest().ToJSONString(); },
         R"({"MsgType":"NewSessionRequest","Type":1})"},
        {NewSessionRequest::GetMessageType(),
         [] {
             NewSessionRequest request;
             request.SetSessionName("Lab");
             // PERSISTENT is written as 0; the row before shows that a request left at its
             // defaults writes 1, TRANSIENT.
             request.SetSessionType(SessionType::PERSISTENT);
             return request.ToJSONString();
         },
         R"({"MsgType":"NewSessionRequest","Type":0,"Name":"Lab"})"},
        {NewSessionReply::GetMessageType(),
         [] { return NewSessionReply(7, SessionType::PERSISTENT, "Lab", "10.0.0.2", 20600).ToJSONString(); },
         R"({"MsgType":"NewSessionReply","result":true,"sessionID":7,"sessionType":0,"name":"Lab",)"
         R"("address":"10.0.0.2","port":20600})"},
        {NewSessionReply::GetMessageType(), [] { return NewSessionReply("no ports left").ToJSONString(); },
         R"({"MsgType":"NewSessionReply","result":false,"failureReason":"no ports left"})"},
        {SessionAddedMsg::GetMessageType(),
         [&] {
             SessionAddedMsg added;
             added.SetSessionDescriptor(descriptor);
             return added.ToJSONString();
         },
         std::string(R"({"MsgType":"SessionAddedMsg","session":)") + kDescriptorText + "}"},
        {SessionClosedMsg::GetMessageType(), [] { return SessionClosedMsg(4294967295u).ToJSONString(); },
         R"({"MsgType":"SessionClosedMsg","sessionID":4294967295})"},
        {UserJoinedSessionMsg::GetMessageType(),
         [] { return UserJoinedSessionMsg(3, "Ann", 12, true).ToJSONString(); },
         R"({"MsgType":"UserJoinedSessionMsg","sessionID":3,"userName":"Ann","userID":12,"muteState":true})"},
        {UserLeftSessionMsg::GetMessageType(), [] { return UserLeftSessionMsg(5, -1).ToJSONString(); },
         R"({"MsgType":"UserLeftSessionMsg","sessionID":5,"userID":-1})"},
        {UserChangedSessionMsg::GetMessageType(),
         [] { return UserChangedSessionMsg(3, "Bo", -1, false).ToJSONString(); },
         R"({"MsgType":"UserChangedSessionMsg","sessionID":3,"userName":"Bo","userID":-1,"muteState":false})"},
        {JoinSessionRequest::GetMessageType(), [] { return JoinSessionRequest("Ann", 12, false).ToJSONString(); },
         R"({"MsgType":"JoinSessionRequest","userName":"Ann","userID":12,"muteState":false})"},
        {JoinSessionReply::GetMessageType(), [] { return JoinSessionReply(true).ToJSONString(); },
         R"({"MsgType":"NewSessionReply","result":true})"},
    };
    for (const Case& c : cases)
    {
        const web::json::value expected = Parse(c.expected);
        const web::json::value actual = Parse(c.build());
        EXPECT_EQ(expected, actual) << "expected " << c.expected << "\n got " << actual.serialize();
        // Ties the class's static type to the text it writes. If they differed, a handler
        // registered under the one would not be found by messages carrying the other.
        EXPECT_EQ(expected.at("MsgType").as_string(), c.type);
    }
}

// Each block writes a message with its value constructor, parses the text and reads it through the
// same class built from the received message, so writer and reader must agree on key names and
// number ranges.
TEST(SessionControlMessagesTest, ValueMessagesReadBackWhatWasWritten)
{
    {
        NewSessionReply reply(Received(NewSessionReply(7, SessionType::TRANSIENT, "Lab", "10.0.0.2", 20600).ToJSONString()));
        EXPECT_TRUE(reply.GetResult());
        EXPECT_EQ(7u, reply.GetSessionID());
        EXPECT_EQ(SessionType::TRANSIENT, reply.GetSessionType());
        EXPECT_EQ("Lab", reply.GetSessionName());
        EXPECT_EQ("10.0.0.2", reply.GetAddress());
        EXPECT_EQ(20600, reply.GetPort());
        // A successful reply has no "failureReason", and the getter throws instead of returning an
        // empty text. Callers have to check GetResult first.
        EXPECT_THROW(reply.GetFailureReason(), web::json::json_exception);
    }
    {
        NewSessionReply failed(Received(NewSessionReply("no ports left").ToJSONString()));
        EXPECT_FALSE(failed.GetResult());
        EXPECT_EQ("no ports left", failed.GetFailureReason());
        // The reverse case: a failed reply has no session fields to read.
        EXPECT_THROW(failed.GetSessionID(), web::json::json_exception);
    }
    {
        NewSessionRequest unnamed(Received(NewSessionRequest().ToJSONString()));
        EXPECT_EQ(SessionType::TRANSIENT, unnamed.GetSessionType());
        // A request without a name is distinguishable from one with an empty name, because reading
        // the absent name throws.
        EXPECT_THROW(unnamed.GetSessionName(), web::json::json_exception);
    }
    {
        JoinSessionRequest request(Received(JoinSessionRequest("Ann", -1, true).ToJSONString()));
        EXPECT_EQ("Ann", request.GetUserName());
        // User IDs are signed, so -1 survives the trip as -1.
        EXPECT_EQ(-1, request.GetUserID());
        EXPECT_TRUE(request.GetMuteState());
    }
    {
        // Uses the largest unsigned 32-bit session ID next to a user ID of -1: the two have the
        // same 32 bits, and each must come back with its own sign.
        UserJoinedSessionMsg joined(Received(UserJoinedSessionMsg(4294967295u, "Ann", -1, true).ToJSONString()));
        EXPECT_EQ(4294967295u, joined.GetSessionID());
        EXPECT_EQ("Ann", joined.GetSessionUserName());
        EXPECT_EQ(-1, joined.GetSessionUserID());
        EXPECT_TRUE(joined.GetSessionUserMuteState());
    }
    {
        UserChangedSessionMsg changed(Received(UserChangedSessionMsg(2, "Bo", 8, false).ToJSONString()));
        EXPECT_EQ(2u, changed.GetSessionID());
        EXPECT_EQ("Bo", changed.GetSessionUserName());
        EXPECT_EQ(8, changed.GetSessionUserID());
        EXPECT_FALSE(changed.GetSessionUserMuteState());
    }
    {
        UserLeftSessionMsg left(Received(UserLeftSessionMsg(5, -1).ToJSONString()));
        EXPECT_EQ(5u, left.GetSessionID());
        EXPECT_EQ(-1, left.GetUserID());
    }
    // The temporaries of this chain live until the end of the full expression, so the value is
    // read while the message still exists.
    EXPECT_EQ(12u, SessionClosedMsg(Received(SessionClosedMsg(12).ToJSONString())).GetSessionID());
    EXPECT_FALSE(JoinSessionReply(Received(JoinSessionReply(false).ToJSONString())).GetResult());
}

TEST(SessionControlMessagesTest, NarrowFieldsKeepTheirLowBitsButPortsMustBeValid)
{
    // An unfinished object: each use appends the name, address, port and closing brace. As
    // unsigned 32 bits the session ID -1 is 4294967295, and the type 257 is 256 + 1, whose low
    // byte is 1, TRANSIENT.
    const std::string prefix = R"({"MsgType":"NewSessionReply","result":true,"sessionID":-1,"sessionType":257,)";
    NewSessionReply reply(Received(prefix + R"("name":"x","address":"y","port":20601.9})"));
    EXPECT_EQ(4294967295u, reply.GetSessionID());
    EXPECT_EQ(SessionType::TRANSIENT, reply.GetSessionType());
    // The fraction of 20601.9 is dropped before the value is taken as a port.
    EXPECT_EQ(20601, reply.GetPort());
    // 256 has a low byte of 0, which is PERSISTENT. The text has no "MsgType", which shows that
    // the constructor does not insist on one.
    EXPECT_EQ(SessionType::PERSISTENT, NewSessionRequest(Received(R"({"Type":256})")).GetSessionType());

    // A port that does not name one would be cut to another port, or reach the socket
    // layer as 0: the reply is refused instead.
    for (const char* port : {"0", "70000", "-20601", "4294987897", "\"20601\""})
    {
        // Building the reply succeeds even with a bad port; the check happens in GetPort. Cut to
        // 16 bits, 70000 would become 4464, and 4294987897, which is 2^32 + 20601, would pass for
        // 20601. A number written as a string is refused too.
        NewSessionReply bad(Received(prefix + R"("name":"x","address":"y","port":)" + port + "}"));
        EXPECT_THROW(bad.GetPort(), web::json::json_exception) << port;
    }
}

TEST(SessionControlMessagesTest, ListsAndNoticesReadTheirDescriptors)
{
    {
        // Writes two sessions, one with a member and one without, and reads them back in the same
        // order.
        ListSessionsReply written;
        written.SetSessionCount(2);
        written.SetSessionDescriptor(0, MakeDescriptor("First", 1, 20601, {"Ann"}));
        written.SetSessionDescriptor(1, MakeDescriptor("Second", 2, 20600, {}));
        ListSessionsReply read(Received(written.ToJSONString()));
        // ASSERT, because the lines below index into the list.
        ASSERT_EQ(2, read.GetSessionCount());
        EXPECT_EQ("First", read.GetSessionDescriptor(0)->GetName());
        EXPECT_EQ(1, read.GetSessionDescriptor(0)->GetUserCount());
        EXPECT_EQ("Second", read.GetSessionDescriptor(1)->GetName());
        EXPECT_EQ(20600, read.GetSessionDescriptor(1)->GetPortID());
    }
    EXPECT_EQ(0, ListSessionsReply(Received(R"({"sessionList":[]})")).GetSessionCount());
    // A null entry takes no position: the descriptor after it, second in the text, is read at
    // position 0. Positions in the reply therefore need not match those in the received array.
    ListSessionsReply withNull(Received(std::string(R"({"sessionList":[null,)") + kDescriptorText + "]}"));
    ASSERT_EQ(1, withNull.GetSessionCount());
    EXPECT_EQ("Lab", withNull.GetSessionDescriptor(0)->GetName());

    // A notice that has not been given a descriptor returns null, so code that did not receive the
    // message from a peer has to check.
    EXPECT_EQ(nullptr, SessionAddedMsg().GetSessionDescriptor());
    SessionAddedMsg added(Received(std::string(R"({"session":)") + kDescriptorText + "}"));
    ASSERT_NE(nullptr, added.GetSessionDescriptor());
    EXPECT_EQ(9u, added.GetSessionDescriptor()->GetID());

    // A malformed list is not read at all; an entry that cannot be read is skipped with a
    // warning, and the rest of the list is kept.
    for (const char* text : {R"({})", R"({"sessionList":{}})"})
    {
        // Both texts are valid JSON, so the exception comes from the constructor, which reads the
        // list at once. An object is not taken for an empty list.
        EXPECT_THROW(ListSessionsReply reply(Received(text)), web::json::json_exception) << text;
    }
    Korvix::Test::ScopedTestLogger log;
    const std::vector<std::string> unreadableEntries = {"5", R"({"name":"Lab"})", "[]"};
    for (const std::string& entry : unreadableEntries)
    {
        // The unreadable entry stands both before and after the good one, so the test sees that
        // reading continues past a failure and that the good entry moves to position 0.
        const std::string text =
            std::string(R"({"sessionList":[)") + entry + "," + kDescriptorText + "," + entry + "]}";
        // Cleared for each entry so that the count of two below belongs to this text alone.
        log.Writer().Clear();
        const ListSessionsReply reply(Received(text));
        ASSERT_EQ(1, reply.GetSessionCount()) << text;
        EXPECT_EQ("Lab", reply.GetSessionDescriptor(0)->GetName());
        // Two warnings, one for each copy of the unreadable entry; the severity argument restricts
        // the count to warnings.
        EXPECT_EQ(2u, log.Writer().Count("Skipping a session in the session list that cannot be read",
                                         static_cast<int>(LogSeverity::Warning)))
            << text;
    }
    // A notice has a single session, so there is nothing to fall back on: null is refused here,
    // although a null entry in a list is merely passed over.
    for (const char* text : {R"({})", R"({"session":null})", R"({"session":[1]})"})
    {
        EXPECT_THROW(SessionAddedMsg added(Received(text)), web::json::json_exception) << text;
    }
}

// ---------------------------------------------------------------------------------------
// Session descriptors

TEST(SessionDescriptorTest, BuiltDescriptorWritesItsMembersInPositionOrder)
{
    ref_ptr<SessionDescriptorImpl> descriptor = MakeDescriptor("Lab", 9, 20601, {"Ann", "Bo"});
    // Serialized and parsed again, so the comparison is made on what a peer would receive. Array
    // order counts in JSON, which checks the members' positions.
    EXPECT_EQ(Parse(kDescriptorText), Parse(descriptor->AsJSON().serialize()));

    // The object belongs to the temporary from AsJSON and lasts just until the end of this
    // statement, so FromJSON must copy whatever it keeps.
    ref_ptr<SessionDescriptorImpl> read = SessionDescriptorImpl::FromJSON(descriptor->AsJSON().as_object());
    EXPECT_EQ("Lab", read->GetName());
    EXPECT_EQ(9u, read->GetID());
    EXPECT_EQ(SessionType::TRANSIENT, read->GetSessionType());
    EXPECT_EQ("10.1.2.3", read->GetAddress());
    EXPECT_EQ(20601, read->GetPortID());
    ASSERT_EQ(2, read->GetUserCount());
    EXPECT_EQ("Ann", read->GetUser(0)->GetName()->GetString());
    EXPECT_EQ(101, read->GetUser(1)->GetID());
    EXPECT_TRUE(read->GetUser(1)->GetMuteState());
}

TEST(SessionDescriptorTest, SetUserCountKeepsTheFirstUsersAndReleasesTheRest)
{
    ref_ptr<SessionDescriptorImpl> descriptor(new SessionDescriptorImpl());
    EXPECT_EQ(0, descriptor->GetUserCount());
    // A new descriptor has port 0, which FromJSON refuses. A port has to be set before the written
    // form can be read back.
    EXPECT_EQ(0, descriptor->GetPortID());
    // The local pointer holds one reference, which is the baseline for the counts below.
    ref_ptr<UserImpl> user(new UserImpl("Ann", 1, false));
    descriptor->SetUserCount(1);
    descriptor->SetUser(0, user);

    // Growing from 1 to 3 keeps position 0 and leaves the new positions null until SetUser fills
    // them.
    descriptor->SetUserCount(3);
    EXPECT_EQ(3, descriptor->GetUserCount());
    EXPECT_EQ(user.get(), descriptor->GetUser(0));
    EXPECT_EQ(nullptr, descriptor->GetUser(2));
    // One reference is the local pointer's and one the descriptor's; resizing must neither add nor
    // lose one.
    EXPECT_EQ(2, user->GetRefCount());

    // Shrinking drops the descriptor's reference, which leaves the local one.
    descriptor->SetUserCount(0);
    EXPECT_EQ(1, user->GetRefCount());
}

TEST(SessionDescriptorTest, ReadingFromJson)
{
    Korvix::Test::ScopedTestLogger log;
    const std::string ann = R"({"name":"Ann","id":100,"muteState":false})";
    const std::string bo = R"({"name":"Bo","id":101,"muteState":true})";
    // The fields are passed as raw JSON text, so a case can insert a value of the wrong kind, such
    // as a quoted number, without repeating the whole object.
    const auto text = [&](const std::string& type, const std::string& id, const std::string& count,
                          const std::string& port, const std::string& list) {
        return R"({"name":"Caf\u00e9 \u2615","id":)" + id + R"(,"type":)" + type + R"(,"member count":)" + count +
               R"(,"address":"10.1.2.3","port":)" + port + R"(,"member list":)" + list + "}";
    };

    // The list has three entries, one of them null, and the count says 2. The null is dropped
    // before the comparison with the count, so Bo is read at position 1 and no mismatch is logged.
    // Type 257 again keeps its low byte, 1.
    ref_ptr<SessionDescriptorImpl> read =
        SessionDescriptorImpl::FromJSON(ParseObject(text("257", "4294967295", "2", "20601", "[" + ann + ",null," + bo + "]")));
    EXPECT_EQ("Caf\xc3\xa9 \xe2\x98\x95", read->GetName());
    EXPECT_EQ(SessionType::TRANSIENT, read->GetSessionType());
    EXPECT_EQ(4294967295u, read->GetID());
    ASSERT_EQ(2, read->GetUserCount());
    EXPECT_EQ("Ann", read->GetUser(0)->GetName()->GetString());
    EXPECT_EQ("Bo", read->GetUser(1)->GetName()->GetString());
    EXPECT_EQ(0u, log.Writer().Count("lists"));

    // A count that disagrees with the list is overruled, so every position below the
    // count holds a user.
    for (const char* count : {"3", "-1", "0"})
    {
        // With one user in the list, the stated counts 3, -1 and 0 all give a user count of 1, and
        // each logs a warning, which makes the three checked after the loop.
        read = SessionDescriptorImpl::FromJSON(ParseObject(text("1", "1", count, "20601", "[" + ann + "]")));
        EXPECT_EQ(1, read->GetUserCount()) << count;
        EXPECT_NE(nullptr, read->GetUser(0));
    }
    EXPECT_EQ(3u, log.Writer().Count("lists", static_cast<int>(LogSeverity::Warning)));

    struct Bad
    {
        const char* what;
        std::string text;
    };
    // Each row has a single fault in an otherwise valid descriptor. A user that cannot be read
    // refuses the whole descriptor, unlike a bad entry in a session list, which costs just that
    // entry. The first row is written out because the helper cannot omit the address.
    const std::vector<Bad> refused = {
        {"no address", R"({"name":"x","id":1,"type":1,"member count":0,"port":20601,"member list":[]})"},
        {"port 0", text("1", "1", "0", "0", "[]")},
        {"port 70000", text("1", "1", "0", "70000", "[]")},
        {"port as text", text("1", "1", "0", "\"20601\"", "[]")},
        {"id as text", text("1", "\"1\"", "0", "20601", "[]")},
        {"list not an array", text("1", "1", "0", "20601", "{}")},
        {"number in the list", text("1", "1", "1", "20601", "[7]")},
        {"user without mute state", text("1", "1", "1", "20601", R"([{"name":"Ann","id":1}])")},
    };
    for (const Bad& bad : refused)
    {
        // ParseObject throws the same exception type, so each text has to be a valid JSON object;
        // otherwise the row would pass without reaching FromJSON.
        EXPECT_THROW(SessionDescriptorImpl::FromJSON(ParseObject(bad.text)), web::json::json_exception) << bad.what;
    }
}

// ---------------------------------------------------------------------------------------
// Sending

TEST(SessionMessageSendTest, TextUpToTheLengthLimitTravelsWholeLongerIsNotSent)
{
    Korvix::Test::ScopedTestLogger log;
    auto link = Korvix::Test::InMemoryConnection::CreatePair();

    // 65535 is the largest length that the 16-bit length field can express.
    const std::string fits(65535, 'a');
    ASSERT_TRUE(SendSessionMessage(link.first, fits));
    // Takes the queued bytes off the receiving end, which also empties it for the pending check
    // further down.
    std::vector<Korvix::Test::InMemoryConnection::Bytes> sent = link.second->TakePending();
    ASSERT_EQ(1u, sent.size());
    // Three bytes precede the text: the message identifier and the two length bytes.
    ASSERT_EQ(3u + 65535u, sent[0].size());
    EXPECT_EQ(137, sent[0][0]);
    // Big-endian length: 255 * 256 + 255 = 65535.
    EXPECT_EQ(255, sent[0][1]);
    EXPECT_EQ(255, sent[0][2]);

    // 65536 would wrap to 0 in 16 bits. The text is refused as a whole, not cut: the call returns
    // false, nothing is queued and one error is logged.
    EXPECT_FALSE(SendSessionMessage(link.first, std::string(65536, 'a')));
    EXPECT_EQ(0u, link.second->GetPendingCount());
    EXPECT_EQ(1u, log.Writer().Count("not sent", static_cast<int>(LogSeverity::Error)));
}

} // namespace
} // namespace Korvix
