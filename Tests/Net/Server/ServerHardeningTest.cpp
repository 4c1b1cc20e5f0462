// ctest: labels=slow,net lock=fixed-ports
// The real server against clients that misbehave: sync input it must refuse, a tree
// larger than one message, a session list at the limit of its message, and connections
// that open and then say nothing. After each, the server still serves real clients.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/Operation.h"
#include "Public/ObjectElement.h"
#include "Public/StringElement.h"
#include "Public/User.h"
#include "Support/ServerFixture.h"
#include "Harness/ServerTestDriver.h"
#include "Harness/SyncTreeSnapshot.h"

using namespace Korvix;
using Korvix::Test::ClientHost;
using Korvix::Test::HandshakenConnection;
using Korvix::Test::HasChild;
using Korvix::Test::ListClient;
using Korvix::Test::ServerProcess;
using Korvix::Test::SessionClient;

namespace
{

typedef std::vector<unsigned char> Bytes;

const std::chrono::milliseconds kWait(10000);
const long long kRootGuid = 330789582698LL;

// Joins a session over the session protocol but has no sync manager: its sync messages
// are written byte by byte.
class RawJoiner : public HandshakenConnection, public NetworkConnectionListener
{
public:
    explicit RawJoiner(ClientHost& host) : HandshakenConnection(host)
    {
        Connection()->AddListener(MessageID::SessionControl, this);
    }

    bool Join(unsigned short port, const std::string& name, int userID)
    {
        Connect(port, false);
        if (!Host().PumpUntil([&] { return GetState() != State::Handshaking; }, kWait) || !IsConnected())
        {
            return false;
        }
        SendJSON(JoinSessionRequest(name, userID, false).ToJSONString());
        Host().PumpUntil([&] { return m_replies > 0; }, kWait);
        return m_joined;
    }

    int Disconnects() const { return m_disconnects; }

    void OnDisconnected(const ref_ptr<NetworkConnection>&) override { ++m_disconnects; }
    void OnMessageReceived(const ref_ptr<NetworkConnection>&, NetworkInMessage& message) override
    {
        const ref_ptr<JSONMessage> json = JSONMessage::CreateFromMessage(message.ReadStdString());
        if (json->GetStringValue(kSessionMessageTypeKey) == JoinSessionReply::GetMessageType())
        {
            ++m_replies;
            m_joined = JoinSessionReply(json).GetResult();
        }
    }

private:
    int m_replies = 0;
    bool m_joined = false;
    int m_disconnects = 0;
};

Bytes BytesOf(const NetworkOutMessage& message)
{
    return Bytes(message.GetData(), message.GetData() + message.GetSize());
}

// The body of a sync identity message (after the message identifier).
Bytes Identity(Sync::AuthorityLevel level = Sync::AuthorityLevel::PrimaryClient)
{
    NetworkOutMessageImpl body;
    body.Write(static_cast<unsigned char>(0)); // identity
    body.Write(static_cast<unsigned char>(level));
    body.Write(static_cast<int>(0x1234567));
    body.Write(std::string("raw"));
    body.Write(static_cast<int>(7));
    return BytesOf(body);
}

// The body of a change list of `ops`, stamped as the first operations of a fresh stream.
Bytes ChangeList(const std::vector<ref_ptr<Sync::Operation>>& ops)
{
    ref_ptr<NetworkOutMessage> body(new NetworkOutMessageImpl());
    body->Write(static_cast<unsigned char>(1)); // change list
    body->Write(static_cast<int>(ops.size()));
    for (size_t i = 0; i < ops.size(); ++i)
    {
        body->Write(static_cast<int>(i));
        body->Write(static_cast<int>(0));
        body->Write(static_cast<unsigned char>(ops[i]->GetType()));
        ops[i]->Serialize(body);
    }
    return BytesOf(*body);
}

struct RefusedInput
{
    const char* name;
    // Bodies of successive messages 140.
    std::vector<Bytes> messages;
    // What the server's refusal line names.
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const RefusedInput& input)
{
    return out << input.name;
}

std::vector<RefusedInput> RefusedInputs()
{
    const ref_ptr<Sync::Operation> root(new Sync::CreateOperation(
        ElementType::ObjectType, new XString("Root"), kRootGuid, User::kInvalidUserID, XValue(std::string("Root")),
        Sync::AuthorityLevel::PrimaryClient, std::vector<long long>()));
    const ref_ptr<Sync::Operation> modifyUnknown(new Sync::ModifyOperation(
        987654321, XValue(1), Sync::AuthorityLevel::PrimaryClient, std::vector<long long>{kRootGuid}));
    return {
        {"ChangeListBeforeIdentity", {Bytes{0x01, 0x00, 0x00, 0x00, 0x01}}, "a change list before its identity"},
        {"HugeCountAfterIdentity",
         {Identity(), Bytes{0x01, 0x7F, 0xFF, 0xFF, 0xFF}},
         "a change list whose count exceeds its bytes"},
        {"ModifyOfUnknownElement",
         {Identity(), ChangeList({root, modifyUnknown})},
         "an operation that does not fit the tree"},
        {"IdentityClaimingTheServersRank",
         {Identity(Sync::AuthorityLevel::Server)},
         "an identity claiming authority level 0, a higher rank than its connection allows"},
    };
}

class ServerHardeningTest : public Korvix::Test::ServerFixture
{
protected:
    // The server lists, and two fresh clients of "Default" share a change.
    void ExpectServerServes(const std::string& tag, int firstUserID)
    {
        ListSessionsReply* list = nullptr;
        ASSERT_TRUE(m_list.FetchList(list));
        ASSERT_GE(list->GetSessionCount(), 1);
        EXPECT_EQ("Default", list->GetSessionDescriptor(0)->GetName());

        SessionClient writer(m_host, "writer", firstUserID);
        SessionClient reader(m_host, "reader", firstUserID + 1);
        ASSERT_TRUE(writer.ConnectAndJoin(kDefaultPort));
        ASSERT_TRUE(reader.ConnectAndJoin(kDefaultPort));
        writer.AppRoot()->CreateStringElement(new XString(tag), new XString("still served"));
        EXPECT_TRUE(m_host.PumpUntil([&] { return HasChild(reader.AppRoot(), tag.c_str()); }, kWait));
        EXPECT_TRUE(m_host.PumpUntil([&] { return writer.AppSync()->IsFullySynced(); }, kWait));
    }
};

// ---------------------------------------------------------------------------------------
// A refused peer is closed, and the session it empties goes on working: refusing it must
// not destroy the sync manager that is still refusing it.

class RefusedSyncInputTest : public ServerHardeningTest, public ::testing::WithParamInterface<RefusedInput>
{
};

TEST_P(RefusedSyncInputTest, ClosesTheOnlyUserAndTheSessionServesOn)
{
    const RefusedInput& input = GetParam();
    RawJoiner raw(m_host);
    ASSERT_TRUE(raw.Join(kDefaultPort, "raw", 7));
    for (const Bytes& body : input.messages)
    {
        raw.SendRaw(MessageID::SyncData, body);
    }

    EXPECT_TRUE(m_host.PumpUntil([&] { return raw.Disconnects() > 0; }, kWait));
    EXPECT_TRUE(m_server.WaitForLines(std::string("refused: ") + input.reason, 1, kWait));
    // The only user gone, the session was emptied: the list shows nobody.
    EXPECT_TRUE(m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));

    ExpectServerServes("after", 20);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedSyncInputTest, ::testing::ValuesIn(RefusedInputs()),
                         [](const ::testing::TestParamInfo<RefusedInput>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// A tree larger than one message reaches a late joiner whole.

TEST_F(ServerHardeningTest, ALateJoinerReceivesATreeLargerThanOneMessage)
{
    // 40 objects of 1,000 texts of 1,000 bytes: about 40 MB of change lists, more than
    // the transport carries in one message.
    const int kObjects = 40;
    const int kLeaves = 1000;
    const std::string text(1000, 'x');

    SessionClient builder(m_host, "builder", 1);
    ASSERT_TRUE(builder.ConnectAndJoin(kDefaultPort));
    for (int o = 0; o < kObjects; ++o)
    {
        const ref_ptr<ObjectElement> object = builder.AppRoot()->CreateObjectElement(
            new XString("o" + std::to_string(o)), new XString("Wide"), builder.GetUser().get());
        ASSERT_TRUE(object);
        for (int l = 0; l < kLeaves; ++l)
        {
            ASSERT_TRUE(object->CreateStringElement(new XString("k" + std::to_string(l)),
                                                    new XString(std::to_string(o * kLeaves + l) + text)));
        }
    }
    ASSERT_TRUE(m_host.PumpUntil([&] { return builder.AppSync()->IsFullySynced(); }, std::chrono::minutes(3)));

    SessionClient late(m_host, "late", 2);
    ASSERT_TRUE(late.ConnectAndJoin(kDefaultPort));
    const Korvix::Test::TreeSnapshot expected = Korvix::Test::TakeSnapshot(builder.AppRoot());
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            return late.AppSync()->IsFullySynced() && late.AppRoot()->GetElementCount() == kObjects &&
                   Korvix::Test::TakeSnapshot(late.AppRoot()) == expected;
        },
        std::chrono::minutes(3)))
        << Korvix::Test::DescribeDifferences(expected, Korvix::Test::TakeSnapshot(late.AppRoot()));
    EXPECT_EQ(0, late.DisconnectCount());
    EXPECT_EQ(0u, m_server.CountLines("could not be sent"));
    EXPECT_EQ(0u, m_server.CountLines("Send refused"));
}

// ---------------------------------------------------------------------------------------
// The list reply always fits its message: what would overflow it is refused, and every
// list request is answered.

TEST_F(ServerHardeningTest, CreatesAndJoinsThatWouldOverflowTheListAreRefused)
{
    RawJoiner first(m_host);
    ASSERT_TRUE(first.Join(kDefaultPort, "u", 3));

    int created = 0;
    Korvix::Test::CreatedSession result;
    for (int i = 0; i < 255; ++i)
    {
        const std::string name = std::to_string(i) + std::string(1020, 'n');
        result = CreateSession(name.substr(0, 1024));
        ASSERT_TRUE(result.m_replied) << "create " << i;
        if (!result.m_result)
        {
            break;
        }
        ++created;
    }
    ASSERT_FALSE(result.m_result) << "the list never filled";
    EXPECT_EQ("The session list is full", result.m_failureReason);
    EXPECT_GT(created, 40);
    EXPECT_EQ(1u, m_server.CountLines("The session list would no longer fit one message"));

    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(m_list.FetchList(list)) << "a full list is still sent";
    EXPECT_EQ(created + 1, list->GetSessionCount());

    // A user whose name would not fit is refused...
    RawJoiner tooLong(m_host);
    EXPECT_FALSE(tooLong.Join(kDefaultPort, std::string(4000, 'u'), 4));
    EXPECT_EQ(1u, m_server.CountLines("Session Default: join refused"));
    // ...and the room a user leaves can be taken again.
    first.Disconnect();
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));
    RawJoiner again(m_host);
    EXPECT_TRUE(again.Join(kDefaultPort, "v", 5));
    ASSERT_TRUE(m_list.FetchList(list));
    EXPECT_EQ(created + 1, list->GetSessionCount());
    EXPECT_EQ(1, list->GetSessionDescriptor(0)->GetUserCount());
}

// ---------------------------------------------------------------------------------------
// Connections that open and then say nothing are refused beyond a few per address and
// closed after their deadlines; meanwhile real clients are served.

// Opens connections from its own address with the bare transport and answers its pings,
// but never sends a handshake.
class SilentConnector
{
public:
    SilentConnector(const char* fromAddress, unsigned short toPort, size_t count)
    {
        enet_initialize();
        ENetAddress local;
        enet_address_set_host_ip(&local, fromAddress);
        local.port = 0;
        m_host = enet_host_create(&local, count, 32, 0, 0);
        if (m_host == nullptr)
        {
            return;
        }
        ENetAddress server;
        enet_address_set_host_ip(&server, "127.0.0.1");
        server.port = toPort;
        for (size_t i = 0; i < count; ++i)
        {
            enet_host_connect(m_host, &server, 32, server.host);
        }
        m_thread = std::thread([this] { Run(); });
    }

    ~SilentConnector()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        if (m_host != nullptr)
        {
            enet_host_destroy(m_host);
        }
    }

    bool IsStarted() const { return m_host != nullptr; }
    int Connected() const { return m_connected; }
    int Disconnected() const { return m_disconnected; }

private:
    void Run()
    {
        while (!m_stop)
        {
            ENetEvent event;
            while (enet_host_service(m_host, &event, 50) > 0)
            {
                if (event.type == ENET_EVENT_TYPE_CONNECT)
                {
                    ++m_connected;
                }
                else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                {
                    ++m_disconnected;
                }
                else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                {
                    enet_packet_destroy(event.packet);
                }
            }
        }
    }

    ENetHost* m_host = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connected{0};
    std::atomic<int> m_disconnected{0};
};

TEST_F(ServerHardeningTest, SilentConnectionsAreRefusedAndClosedWhileRealClientsAreServed)
{
    // A client that completes the handshake but never asks to join.
    SessionClient idle(m_host, "idle", 9);
    idle.Connect(kDefaultPort);
    ASSERT_TRUE(m_host.PumpUntil([&] { return idle.IsConnected(); }, kWait));

    const int kSilent = 200;
    SilentConnector listPort("127.0.0.2", kListPort, kSilent);
    SilentConnector sessionPort("127.0.0.3", kDefaultPort, kSilent);
    ASSERT_TRUE(listPort.IsStarted() && sessionPort.IsStarted());
    const unsigned int refusals = kSilent - 64;
    ASSERT_TRUE(m_server.WaitForLines("Session list: refused a connection from 127.0.0.2", refusals, kWait));
    ASSERT_TRUE(m_server.WaitForLines("Session Default: refused a connection from 127.0.0.3", refusals, kWait));

    // Real clients, from another address, are not held up by any of it.
    ListClient lister(m_host);
    lister.Connect(kListPort);
    ASSERT_TRUE(m_host.PumpUntil([&] { return lister.IsConnected(); }, kWait));
    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(lister.FetchList(list));
    EXPECT_EQ(1, list->GetSessionCount());
    ExpectServerServes("during", 30);

    // The 64 of each that were let into the handshake are closed at its deadline...
    EXPECT_TRUE(m_server.WaitForLines("Session list: closing a connection from 127.0.0.2", 64,
                                      std::chrono::milliseconds(30000)));
    EXPECT_TRUE(m_server.WaitForLines("Session Default: closing a connection from 127.0.0.3", 64,
                                      std::chrono::milliseconds(30000)));
    EXPECT_TRUE(m_host.PumpUntil(
        [&] { return listPort.Disconnected() == kSilent && sessionPort.Disconnected() == kSilent; },
        std::chrono::milliseconds(30000)))
        << listPort.Disconnected() << " and " << sessionPort.Disconnected() << " of " << kSilent << " closed";

    // ...and the client that never joined at its own.
    EXPECT_TRUE(m_host.PumpUntil([&] { return idle.DisconnectCount() > 0; }, std::chrono::milliseconds(40000)));
    EXPECT_EQ(1u, m_server.CountLines("that did not ask to join within 30 s"));

    ExpectServerServes("after", 40);
}

} // namespace
