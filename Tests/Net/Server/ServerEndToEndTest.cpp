// ctest: labels=net,tsan lock=fixed-ports
// End-to-end tests of the session server: the real GatherwellServer program, started in a
// temporary working directory, and clients built from the system's own classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Private/Voice/AudioConnectionClient.h"
#include "Private/Rooms/RoomMessage.h"
#include "Private/Sessions/SessionControlMessages.h"
#include "Public/IntArrayElement.h"
#include "Public/IntElement.h"
#include "Public/ObjectElement.h"
#include "Public/User.h"
#include "Support/ServerFixture.h"
#include "Harness/ServerTestDriver.h"
#include "Harness/SyncTreeSnapshot.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using Korvix::Test::ClientHost;
using Korvix::Test::ClientRooms;
using Korvix::Test::HasChild;
using Korvix::Test::ListClient;
using Korvix::Test::ServerProcess;
using Korvix::Test::SessionClient;

namespace
{

const std::chrono::milliseconds kWait(10000);

class ServerEndToEndTest : public Korvix::Test::ServerFixture
{
protected:
    // Waits until every client has sent and applied everything and all trees are equal.
    bool Converge(const std::vector<SessionClient*>& clients, std::string* differences)
    {
        const bool converged = m_host.PumpUntil(
            [&] {
                for (SessionClient* client : clients)
                {
                    if (!client->AppSync()->IsFullySynced())
                    {
                        return false;
                    }
                }
                const Korvix::Test::TreeSnapshot first = Korvix::Test::TakeSnapshot(clients[0]->AppRoot());
                for (SessionClient* client : clients)
                {
                    if (Korvix::Test::TakeSnapshot(client->AppRoot()) != first)
                    {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::milliseconds(20000));
        if (!converged)
        {
            const Korvix::Test::TreeSnapshot first = Korvix::Test::TakeSnapshot(clients[0]->AppRoot());
            for (SessionClient* client : clients)
            {
                *differences += Korvix::Test::DescribeDifferences(first, Korvix::Test::TakeSnapshot(client->AppRoot()));
            }
        }
        return converged;
    }

    Korvix::Test::ScopedTestLogger m_log;
};

TEST_F(ServerEndToEndTest, FreshServerListsOnlyTheDefaultSession)
{
    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(m_list.FetchList(list));
    ASSERT_EQ(list->GetSessionCount(), 1);
    const SessionDescriptorImpl* descriptor = list->GetSessionDescriptor(0);
    EXPECT_EQ(descriptor->GetName(), "Default");
    EXPECT_EQ(descriptor->GetID(), 0u);
    EXPECT_EQ(descriptor->GetSessionType(), SessionType::PERSISTENT);
    EXPECT_EQ(descriptor->GetPortID(), kDefaultPort);
    EXPECT_EQ(descriptor->GetUserCount(), 0);
    EXPECT_FALSE(descriptor->GetAddress().empty());
}

TEST_F(ServerEndToEndTest, AnswersDiscoveryPingsAsASessionServer)
{
    // [28][4-byte time][128-byte host name field][role]
    const std::vector<unsigned char> answer = Korvix::Test::PingForDiscovery(20605, std::chrono::milliseconds(5000));
    ASSERT_EQ(answer.size(), 134u);
    EXPECT_EQ(answer[0], 28);
    EXPECT_EQ(answer.back(), 0) << "role of a session server";
}

TEST_F(ServerEndToEndTest, NewSessionRequestsFollowTheNameRules)
{
    // A second list client sees every announcement, but no reply meant for the first.
    ListClient watcher(m_host);
    watcher.Connect(kListPort);
    ASSERT_TRUE(m_host.PumpUntil([&] { return watcher.IsConnected(); }, kWait));

    struct Case
    {
        std::string m_name;
        SessionType m_type;
        bool m_accepted;
        std::string m_reason;
    };
    const std::vector<Case> cases = {
        {"", SessionType::PERSISTENT, false, "Session name must have at least 1 letters"},
        {std::string(1025, 'n'), SessionType::PERSISTENT, false, "Session name cannot be more than 1024 letters"},
        {"Default", SessionType::PERSISTENT, false, "A session with that name already exists"},
        {"default", SessionType::PERSISTENT, true, ""},
        {std::string(1024, 'n'), SessionType::TRANSIENT, true, ""},
        {"Stand-up", SessionType::TRANSIENT, true, ""},
        {"Stand-up", SessionType::PERSISTENT, false, "A session with that name already exists"},
    };

    unsigned int expectedID = 1;
    unsigned short expectedPort = kDefaultPort - 1;
    size_t added = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE("name of " + std::to_string(c.m_name.size()) + " bytes: " + c.m_name.substr(0, 16));
        const size_t messagesBefore = m_list.Messages().size();
        const Korvix::Test::CreatedSession created = CreateSession(c.m_name, c.m_type);
        ASSERT_TRUE(created.m_replied);
        EXPECT_EQ(created.m_result, c.m_accepted);
        EXPECT_EQ(created.m_failureReason, c.m_reason);
        if (!c.m_accepted)
        {
            continue;
        }
        ++added;
        EXPECT_EQ(created.m_id, expectedID++);
        EXPECT_EQ(created.m_port, expectedPort--);
        EXPECT_EQ(created.m_type, c.m_type);
        EXPECT_FALSE(created.m_address.empty());

        // The announcement reaches the requester before its reply.
        const std::vector<ListClient::Received>& messages = m_list.Messages();
        ASSERT_EQ(messages.size(), messagesBefore + 2);
        EXPECT_EQ(messages[messagesBefore].m_type, SessionAddedMsg::GetMessageType());
        EXPECT_EQ(messages[messagesBefore + 1].m_type, NewSessionReply::GetMessageType());
        const SessionAddedMsg announced(messages[messagesBefore].m_json);
        EXPECT_EQ(announced.GetSessionDescriptor()->GetName(), c.m_name);
        EXPECT_EQ(announced.GetSessionDescriptor()->GetPortID(), created.m_port);
    }

    ASSERT_TRUE(m_host.PumpUntil([&] { return watcher.Count(SessionAddedMsg::GetMessageType()) == added; }, kWait));
    EXPECT_EQ(watcher.Count(NewSessionReply::GetMessageType()), 0u);

    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(watcher.FetchList(list));
    ASSERT_EQ(list->GetSessionCount(), static_cast<int>(added) + 1);
    EXPECT_EQ(list->GetSessionDescriptor(1)->GetName(), "default");
}

TEST_F(ServerEndToEndTest, ListServerDisconnectsClientsThatSendAnythingElse)
{
    struct Case
    {
        const char* m_what;
        std::function<void(ListClient&)> m_send;
    };
    const std::vector<Case> cases = {
        {"a join request, which belongs on a session's port",
         [](ListClient& c) { c.SendJSON(JoinSessionRequest("eve", 5, false).ToJSONString()); }},
        {"text that is not JSON", [](ListClient& c) { c.SendJSON("{\"MsgType\": "); }},
        {"JSON without a message type", [](ListClient& c) { c.SendJSON("{\"Name\": \"x\"}"); }},
        {"a create request without a name",
         [](ListClient& c) { c.SendJSON("{\"MsgType\": \"NewSessionRequest\", \"Type\": 0}"); }},
        {"a message too short for its text", [](ListClient& c) { c.SendRaw(MessageID::SessionControl, {0x00}); }},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        ListClient client(m_host);
        client.Connect(kListPort);
        ASSERT_TRUE(m_host.PumpUntil([&] { return client.IsConnected(); }, kWait));
        c.m_send(client);
        EXPECT_TRUE(m_host.PumpUntil([&] { return client.DisconnectCount() > 0; }, kWait));
    }

    // Nothing was created, and the server goes on serving.
    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(m_list.FetchList(list));
    EXPECT_EQ(list->GetSessionCount(), 1);
}

TEST_F(ServerEndToEndTest, JoinsAreAcceptedRefusedAndAnnounced)
{
    const Korvix::Test::CreatedSession session = CreateSession("Meeting");
    ASSERT_TRUE(session.m_result);
    const auto joinedNotices = [&] { return m_list.Count(UserJoinedSessionMsg::GetMessageType()); };

    SessionClient alice(m_host, "alice", 1);
    ASSERT_TRUE(alice.ConnectAndJoin(session.m_port));
    ASSERT_TRUE(m_host.PumpUntil([&] { return joinedNotices() == 1; }, kWait));
    {
        const UserJoinedSessionMsg joined(m_list.OfType(UserJoinedSessionMsg::GetMessageType()).back());
        EXPECT_EQ(joined.GetSessionID(), session.m_id);
        EXPECT_EQ(joined.GetSessionUserName(), "alice");
        EXPECT_EQ(joined.GetSessionUserID(), 1);
        EXPECT_FALSE(joined.GetSessionUserMuteState());
    }

    struct Refusal
    {
        std::string m_name;
        int m_userID;
        std::string m_logLine;
    };
    const std::vector<Refusal> refusals = {
        {"mallory", 1, "UserID 1 in session join request is a duplicate of a user already in this session."},
        {"nobody", User::kInvalidUserID, "Received invalid userID"},
    };
    for (const Refusal& refusal : refusals)
    {
        SCOPED_TRACE(refusal.m_name);
        SessionClient client(m_host, refusal.m_name, refusal.m_userID);
        EXPECT_FALSE(client.ConnectAndJoin(session.m_port));
        EXPECT_EQ(client.GetJoinState(), SessionClient::JoinState::Refused);
        EXPECT_TRUE(m_host.PumpUntil([&] { return client.DisconnectCount() > 0; }, kWait));
        EXPECT_TRUE(m_server.WaitForLines(refusal.m_logLine, 1, kWait));
    }

    // A second join on a joined connection is not answered: an answer would arrive
    // before the marker sent behind the join.
    alice.RequestJoin();
    ASSERT_TRUE(alice.MarkerRoundTrip());
    EXPECT_EQ(alice.JoinRepliesReceived(), 1);

    // A change may rename and mute, not take another user's ID.
    alice.SendJSON(UserChangedSessionMsg(session.m_id, "alice two", 7, true).ToJSONString());
    ASSERT_TRUE(
        m_host.PumpUntil([&] { return m_list.Count(UserChangedSessionMsg::GetMessageType()) == 1; }, kWait));
    {
        const UserChangedSessionMsg changed(m_list.OfType(UserChangedSessionMsg::GetMessageType()).back());
        EXPECT_EQ(changed.GetSessionID(), session.m_id);
        EXPECT_EQ(changed.GetSessionUserName(), "alice two");
        EXPECT_EQ(changed.GetSessionUserID(), 1);
        EXPECT_TRUE(changed.GetSessionUserMuteState());
    }
    SessionClient bob(m_host, "bob", 7);
    ASSERT_TRUE(bob.ConnectAndJoin(session.m_port)) << "ID 7 is still free: alice kept ID 1";

    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(m_list.FetchList(list));
    ASSERT_EQ(list->GetSessionCount(), 2);
    const SessionDescriptorImpl* meeting = list->GetSessionDescriptor(1);
    ASSERT_EQ(meeting->GetUserCount(), 2);
    EXPECT_EQ(meeting->GetUser(0)->GetName()->GetString(), "alice two");
    EXPECT_EQ(meeting->GetUser(0)->GetID(), 1);
    EXPECT_TRUE(meeting->GetUser(0)->GetMuteState());
    EXPECT_EQ(meeting->GetUser(1)->GetID(), 7);
    // The notice of bob's join travels apart from the list reply and may come after it.
    EXPECT_TRUE(m_host.PumpUntil([&] { return joinedNotices() >= 2u; }, kWait));
    EXPECT_EQ(joinedNotices(), 2u) << "refused clients are never announced";

    alice.Disconnect();
    ASSERT_TRUE(m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));
    const UserLeftSessionMsg left(m_list.OfType(UserLeftSessionMsg::GetMessageType()).back());
    EXPECT_EQ(left.GetSessionID(), session.m_id);
    EXPECT_EQ(left.GetUserID(), 1);
    ASSERT_TRUE(m_list.FetchList(list));
    ASSERT_EQ(list->GetSessionDescriptor(1)->GetUserCount(), 1);
    EXPECT_EQ(list->GetSessionDescriptor(1)->GetUser(0)->GetName()->GetString(), "bob");
}

TEST_F(ServerEndToEndTest, ALeavingClientTakesOnlyTheObjectsOfTheUserItJoinedAs)
{
    const Korvix::Test::CreatedSession session = CreateSession("Ownership");
    ASSERT_TRUE(session.m_result);
    SessionClient alice(m_host, "alice", 1);
    SessionClient carol(m_host, "carol", 3);
    ASSERT_TRUE(alice.ConnectAndJoin(session.m_port));
    ASSERT_TRUE(carol.ConnectAndJoin(session.m_port));
    alice.AppRoot()->CreateObjectElement(new XString("alice-thing"), new XString("Thing"), alice.GetUser().get());

    {
        // Joins as user 2, but its sync identity claims to be alice.
        SessionClient mallory(m_host, "mallory", 2, 1);
        ASSERT_TRUE(mallory.ConnectAndJoin(session.m_port));
        ASSERT_TRUE(m_host.PumpUntil(
            [&] { return HasChild(mallory.AppRoot(), "alice-thing") && alice.AppSync()->IsFullySynced(); }, kWait));
        carol.AppRoot()->CreateObjectElement(new XString("carol-thing"), new XString("Thing"), carol.GetUser().get());
        ASSERT_TRUE(m_host.PumpUntil([&] { return HasChild(mallory.AppRoot(), "carol-thing"); }, kWait));
        mallory.Disconnect();
        ASSERT_TRUE(
            m_host.PumpUntil([&] { return m_list.Count(UserLeftSessionMsg::GetMessageType()) == 1; }, kWait));
    }

    // A fence: carol's next change reaches alice after anything the departure caused.
    carol.AppRoot()->CreateObjectElement(new XString("fence"), new XString("Thing"), carol.GetUser().get());
    ASSERT_TRUE(m_host.PumpUntil([&] { return HasChild(alice.AppRoot(), "fence"); }, kWait));
    EXPECT_TRUE(HasChild(alice.AppRoot(), "alice-thing"));
    EXPECT_TRUE(HasChild(carol.AppRoot(), "alice-thing"));
    EXPECT_TRUE(m_server.WaitForLines("declared user ID 1; keeping user ID 2", 1, kWait));
}

// Every client changes the tree in the same rounds, without waiting for the others.
void ChangeConcurrently(const std::vector<SessionClient*>& clients, ClientHost& host, int firstRound, int rounds)
{
    for (int round = firstRound; round < firstRound + rounds; ++round)
    {
        for (size_t i = 0; i < clients.size(); ++i)
        {
            SessionClient& client = *clients[i];
            const ref_ptr<ObjectElement> root = client.AppRoot();
            const ref_ptr<ObjectElement> shared = ObjectElement::Cast(root->GetElement(new XString("shared")));
            const ref_ptr<IntElement> counter = IntElement::Cast(shared->GetElement(new XString("counter")));
            const ref_ptr<IntArrayElement> list = IntArrayElement::Cast(shared->GetElement(new XString("list")));
            const int value = static_cast<int>(100 * (i + 1) + round);

            counter->SetValue(value);
            list->InsertValue(static_cast<int>((i + round) % (list->GetCount() + 1)), value);
            if (round % 3 == 2 && list->GetCount() > 1)
            {
                list->RemoveValue(0);
            }
            const std::string own = client.GetUser()->GetName()->GetString() + "-" + std::to_string(round);
            ref_ptr<ObjectElement> object =
                root->CreateObjectElement(new XString(own), new XString("Thing"), client.GetUser().get());
            object->CreateIntElement(new XString("round"), round);
        }
        host.Update();
    }
}

TEST_F(ServerEndToEndTest, TwoThenFourClientsConvergeOnTheServersTree)
{
    const Korvix::Test::CreatedSession session = CreateSession("Workshop");
    ASSERT_TRUE(session.m_result);

    std::vector<std::unique_ptr<SessionClient>> clients;
    std::vector<SessionClient*> joined;
    for (int id = 1; id <= 2; ++id)
    {
        clients.emplace_back(new SessionClient(m_host, "user" + std::to_string(id), id));
        ASSERT_TRUE(clients.back()->ConnectAndJoin(session.m_port));
        joined.push_back(clients.back().get());
    }

    // One unowned object that all of them change.
    const ref_ptr<ObjectElement> shared =
        joined[0]->AppRoot()->CreateObjectElement(new XString("shared"), new XString("Shared"), nullptr);
    shared->CreateIntElement(new XString("counter"), 0);
    shared->CreateIntArrayElement(new XString("list"));
    std::string differences;
    ASSERT_TRUE(Converge(joined, &differences)) << differences;

    ChangeConcurrently(joined, m_host, 0, 12);
    ASSERT_TRUE(Converge(joined, &differences)) << differences;

    for (int id = 3; id <= 4; ++id)
    {
        clients.emplace_back(new SessionClient(m_host, "user" + std::to_string(id), id));
        ASSERT_TRUE(clients.back()->ConnectAndJoin(session.m_port));
        joined.push_back(clients.back().get());
    }
    ASSERT_TRUE(Converge(joined, &differences)) << differences;
    ChangeConcurrently(joined, m_host, 12, 12);
    ASSERT_TRUE(Converge(joined, &differences)) << differences;

    // A client that joins now is sent the server's own tree: it must be the same.
    SessionClient late(m_host, "late", 5);
    ASSERT_TRUE(late.ConnectAndJoin(session.m_port));
    joined.push_back(&late);
    ASSERT_TRUE(Converge(joined, &differences)) << differences;
    const ref_ptr<ObjectElement> lateShared = ObjectElement::Cast(late.AppRoot()->GetElement(new XString("shared")));
    ASSERT_TRUE(lateShared);
    EXPECT_EQ(late.AppRoot()->GetElementCount(), 1 + 2 * 12 + 4 * 12) << "the shared object and every client's objects";
}

// Builds a send-to envelope by hand, so that any role byte can be sent.
std::vector<unsigned char> SendToEnvelope(int userID, unsigned char role, const std::vector<unsigned char>& inner,
                                          unsigned char priority = 2)
{
    std::vector<unsigned char> body = {priority,
                                       3,
                                       0,
                                       static_cast<unsigned char>(userID),
                                       static_cast<unsigned char>(userID >> 8),
                                       static_cast<unsigned char>(userID >> 16),
                                       static_cast<unsigned char>(userID >> 24),
                                       role,
                                       0,
                                       0,
                                       0};
    body.insert(body.end(), inner.begin(), inner.end());
    return body;
}

std::vector<unsigned char> BroadcastEnvelope(const std::vector<unsigned char>& inner, unsigned char priority = 2)
{
    std::vector<unsigned char> body = {priority, 3, 0};
    body.insert(body.end(), inner.begin(), inner.end());
    return body;
}

TEST_F(ServerEndToEndTest, BroadcastAndSendToForwardOnlyApplicationMessages)
{
    const Korvix::Test::CreatedSession session = CreateSession("Relay");
    ASSERT_TRUE(session.m_result);
    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    SessionClient carol(m_host, "carol", 3);
    const std::vector<SessionClient*> everyone = {&alice, &bob, &carol};
    for (SessionClient* client : everyone)
    {
        ASSERT_TRUE(client->ConnectAndJoin(session.m_port));
        // Application messages, and the system's own identifiers a forged envelope might carry.
        for (unsigned char id : {151, 200, 201, 202, 255, 134, 145, 150})
        {
            client->ListenFor(id);
        }
    }
    const auto received = [](const SessionClient& client) {
        std::vector<std::vector<unsigned char>> messages;
        for (const SessionClient::AppMessage& message : client.AppMessages())
        {
            std::vector<unsigned char> whole = {message.m_id};
            whole.insert(whole.end(), message.m_body.begin(), message.m_body.end());
            messages.push_back(whole);
        }
        return messages;
    };

    // Forwarded: a broadcast to everyone but the sender, an addressed message to the
    // primary, to both devices (the secondary has no device here), and a one-byte inner
    // message; an unknown user and an unknown role reach nobody.
    alice.SendRaw(MessageID::Broadcast, BroadcastEnvelope({200, 1, 2, 3}));
    alice.SendRaw(MessageID::SendTo, SendToEnvelope(2, 0, {201, 9}));
    alice.SendRaw(MessageID::SendTo, SendToEnvelope(3, 255, {255}));
    alice.SendRaw(MessageID::SendTo, SendToEnvelope(99, 0, {201, 1}));
    alice.SendRaw(MessageID::SendTo, SendToEnvelope(2, 2, {201, 2}));

    // Refused: the system's own messages, send parameters out of range, and envelopes
    // cut inside their header. An envelope with nothing inside is dropped.
    struct Refused
    {
        unsigned char m_envelope;
        std::vector<unsigned char> m_body;
    };
    const std::vector<Refused> refused = {
        {MessageID::Broadcast, BroadcastEnvelope({MessageID::SyncData, 1, 0, 0, 0})},
        {MessageID::Broadcast, BroadcastEnvelope({MessageID::SessionControl, 0, 2, '{', '}'})},
        {MessageID::Broadcast, BroadcastEnvelope({150, 4})},
        {MessageID::SendTo, SendToEnvelope(2, 0, {MessageID::UserPresence, 1})},
        {MessageID::SendTo, SendToEnvelope(2, 0, {134})},
        {MessageID::Broadcast, BroadcastEnvelope({200, 4}, 9)},
        {MessageID::SendTo, SendToEnvelope(2, 0, {201, 4}, 7)},
        {MessageID::SendTo, {2, 3, 0, 2, 0}},
        {MessageID::Broadcast, {2, 3}},
    };
    for (const Refused& r : refused)
    {
        alice.SendRaw(r.m_envelope, r.m_body);
    }
    alice.SendRaw(MessageID::Broadcast, BroadcastEnvelope({}));
    // The fence: once it has arrived, everything sent before it has been dealt with.
    alice.SendRaw(MessageID::Broadcast, BroadcastEnvelope({202}));

    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            return !bob.AppMessages().empty() && bob.AppMessages().back().m_id == 202 && !carol.AppMessages().empty() &&
                   carol.AppMessages().back().m_id == 202;
        },
        kWait));
    typedef std::vector<std::vector<unsigned char>> Messages;
    EXPECT_EQ(received(bob), (Messages{{200, 1, 2, 3}, {201, 9}, {202}}));
    EXPECT_EQ(received(carol), (Messages{{200, 1, 2, 3}, {255}, {202}}));
    EXPECT_TRUE(alice.AppMessages().empty());

    // Bob's sync was not fed a forged sync message: he is still there, and in step.
    EXPECT_EQ(bob.DisconnectCount(), 0);
    EXPECT_TRUE(bob.IsConnected());
    EXPECT_TRUE(m_server.WaitForLines("Refused a ", refused.size(), kWait)) << "one warning per refused envelope";

    // Bob can answer alice through the same relay.
    bob.SendRaw(MessageID::SendTo, SendToEnvelope(1, 0, {151, 42}));
    ASSERT_TRUE(m_host.PumpUntil([&] { return !alice.AppMessages().empty(); }, kWait));
    EXPECT_EQ(received(alice), (Messages{{151, 42}}));
}

// The sample value of every voice packet a client heard (see VoiceTest::HeardValue).
std::vector<float> HeardVoice(const SessionClient& client)
{
    std::vector<float> values;
    for (const SessionClient::AppMessage& message : client.AppMessages())
    {
        if (message.m_id == MessageID::AudioSamples)
        {
            values.push_back(VoiceTest::HeardValue(message.m_body));
        }
    }
    return values;
}

TEST_F(ServerEndToEndTest, TalkersHearEachOtherButNotThemselves)
{
    const Korvix::Test::CreatedSession session = CreateSession("Radio");
    ASSERT_TRUE(session.m_result);
    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    SessionClient carol(m_host, "carol", 3); // never talks
    for (SessionClient* client : {&alice, &bob, &carol})
    {
        ASSERT_TRUE(client->ConnectAndJoin(session.m_port));
        client->ListenFor(MessageID::AudioSamples);
    }

    const auto talk = [](SessionClient& client, float value) {
        ref_ptr<NetworkOutMessage> message = client.Connection()->CreateMessage(MessageID::AudioSamples);
        ref_ptr<AudioPacket> packet = VoiceTest::MakeTone(value);
        AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(packet, message);
        client.Connection()->Send(message, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                                  MessageChannel::Audio, true);
    };
    // The mixer runs as packets arrive, so both keep talking while they wait.
    int rounds = 0;
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            if (rounds < 500)
            {
                talk(alice, 0.25f);
                talk(bob, 0.5f);
                ++rounds;
            }
            const std::vector<float> toAlice = HeardVoice(alice);
            const std::vector<float> toBob = HeardVoice(bob);
            return std::count(toAlice.begin(), toAlice.end(), 0.5f) >= 10 &&
                   std::count(toBob.begin(), toBob.end(), 0.25f) >= 10;
        },
        kWait));

    // Each hears the other, or silence when mixed alone, never its own voice.
    for (float value : HeardVoice(alice))
    {
        EXPECT_TRUE(value == 0.0f || value == 0.5f) << value;
    }
    for (float value : HeardVoice(bob))
    {
        EXPECT_TRUE(value == 0.0f || value == 0.25f) << value;
    }
    EXPECT_TRUE(HeardVoice(carol).empty()) << "a client that never talks is sent no voice";
}

// A received message 150 as one line, so that whole sequences can be compared.
std::string Describe(const Korvix::Test::ReceivedRoomMessage& received)
{
    const RoomMessage& message = received.m_message;
    switch (message.m_type)
    {
    case RoomMessageType::UploadResponse:
        return message.m_success ? "upload ok" : "upload failed: " + message.m_reason;
    case RoomMessageType::DownloadResponse:
        return message.m_success ? "download ok, " + std::to_string(received.m_data.size()) + " bytes"
                                 : "download failed: " + message.m_reason;
    case RoomMessageType::AnchorsChanged:
        return "anchors changed in room " + std::to_string(message.m_roomID);
    default:
        return "sub-type " + std::to_string(message.m_type);
    }
}

std::vector<std::string> DescribeRoomMessages(const SessionClient& client)
{
    std::vector<std::string> lines;
    for (const Korvix::Test::ReceivedRoomMessage& received : Korvix::Test::ReceivedRoomMessages(client))
    {
        lines.push_back(Describe(received));
    }
    return lines;
}

std::vector<std::string> AnchorNames(const RoomImpl* room)
{
    std::vector<std::string> names;
    for (int i = 0; room != nullptr && i < room->GetAnchorCount(); ++i)
    {
        names.push_back(room->GetAnchorName(i)->GetString());
    }
    return names;
}

TEST_F(ServerEndToEndTest, AnchorsTravelThroughTheServerAndOnlyTheOtherClientsHearOfAnUpload)
{
    typedef std::vector<unsigned char> Bytes;
    const Korvix::Test::CreatedSession session = CreateSession("Survey");
    ASSERT_TRUE(session.m_result);
    const long long kRoomID = 7;
    const std::string kChanged = "anchors changed in room " + std::to_string(kRoomID);

    SessionClient alice(m_host, "alice", 1);
    SessionClient bob(m_host, "bob", 2);
    SessionClient carol(m_host, "carol", 3);
    const std::vector<SessionClient*> everyone = {&alice, &bob, &carol};
    std::vector<std::unique_ptr<ClientRooms>> rooms;
    for (SessionClient* client : everyone)
    {
        rooms.emplace_back(new ClientRooms(*client));
        ASSERT_TRUE(client->ConnectAndJoin(session.m_port));
        client->ListenFor(MessageID::RoomAnchors);
    }
    ASSERT_TRUE(rooms[0]->CreateRoom("Survey room", kRoomID, false));
    // The server passes the room on only once it has bound it, and then takes uploads.
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            for (const std::unique_ptr<ClientRooms>& view : rooms)
            {
                const RoomImpl* room = view->Find(kRoomID);
                if (room == nullptr || room->GetUserCount() != 1 || room->GetUserID(0) != 1)
                {
                    return false;
                }
            }
            return true;
        },
        kWait));

    // What each client should have received, built up as the steps run.
    std::vector<std::vector<std::string>> expected(everyone.size());
    const auto receivedCounts = [&] {
        std::vector<size_t> counts;
        for (SessionClient* client : everyone)
        {
            counts.push_back(Korvix::Test::ReceivedRoomMessages(*client).size());
        }
        return counts;
    };
    const auto waitForCounts = [&](const std::vector<size_t>& counts) {
        return m_host.PumpUntil(
            [&] {
                const std::vector<size_t> now = receivedCounts();
                for (size_t i = 0; i < now.size(); ++i)
                {
                    if (now[i] < counts[i])
                    {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::milliseconds(30000));
    };

    struct Upload
    {
        size_t m_uploader;
        std::string m_name;
        Bytes m_data;
    };
    const std::vector<Upload> uploads = {
        // Many datagrams each way.
        {0, "table", Korvix::Test::AnchorBytes(1536 * 1024, 1)},
        // Replaces alice's bytes under the same name, from a client that is not in the room.
        {1, "table", Korvix::Test::AnchorBytes(700 * 1024 + 3, 2)},
        {2, "door", {42}},
    };
    for (const Upload& upload : uploads)
    {
        SCOPED_TRACE("upload of " + upload.m_name + " by client " + std::to_string(upload.m_uploader));
        std::vector<size_t> counts = receivedCounts();
        for (size_t i = 0; i < everyone.size(); ++i)
        {
            expected[i].push_back(i == upload.m_uploader ? "upload ok" : kChanged);
            ++counts[i];
        }
        Korvix::Test::SendRoomMessage(*everyone[upload.m_uploader], [&](NetworkOutMessage& message) {
            WriteUploadRequest(message, kRoomID, new XString(upload.m_name), upload.m_data.data(),
                               static_cast<int>(upload.m_data.size()));
        });
        ASSERT_TRUE(waitForCounts(counts));
    }

    // The names reach every client's room through the tree, in the order first stored.
    ASSERT_TRUE(m_host.PumpUntil(
        [&] {
            for (const std::unique_ptr<ClientRooms>& view : rooms)
            {
                if (AnchorNames(view->Find(kRoomID)) != std::vector<std::string>{"table", "door"})
                {
                    return false;
                }
            }
            return true;
        },
        kWait));

    struct Download
    {
        size_t m_client;
        long long m_roomID;
        std::string m_name;
        const Bytes* m_data;     // the bytes expected, or null for a refusal
        std::string m_refusal;
    };
    const std::vector<Download> downloads = {
        {0, kRoomID, "table", &uploads[1].m_data, ""},
        {2, kRoomID, "table", &uploads[1].m_data, ""},
        {1, kRoomID, "door", &uploads[2].m_data, ""},
        {2, kRoomID, "window", nullptr, "Anchor name not found"},
        {1, kRoomID + 1, "table", nullptr, "Room not found"},
    };
    for (const Download& download : downloads)
    {
        SCOPED_TRACE("download of " + download.m_name + " by client " + std::to_string(download.m_client));
        SessionClient& client = *everyone[download.m_client];
        std::vector<size_t> counts = receivedCounts();
        ++counts[download.m_client];
        expected[download.m_client].push_back(
            download.m_data != nullptr ? "download ok, " + std::to_string(download.m_data->size()) + " bytes"
                                       : "download failed: " + download.m_refusal);
        Korvix::Test::SendRoomMessage(client, [&](NetworkOutMessage& message) {
            WriteDownloadRequest(message, download.m_roomID, new XString(download.m_name));
        });
        ASSERT_TRUE(waitForCounts(counts));
        if (download.m_data != nullptr)
        {
            EXPECT_TRUE(Korvix::Test::ReceivedRoomMessages(client).back().m_data == *download.m_data);
        }
    }

    // Replies travel on the same ordered channel as the notices, so every message the
    // server sent before the last reply has arrived: the uploader heard nothing of its
    // own uploads, and no client was told anything twice.
    for (size_t i = 0; i < everyone.size(); ++i)
    {
        EXPECT_EQ(DescribeRoomMessages(*everyone[i]), expected[i]) << "client " << i;
    }

    // A client that joins afterwards finds the names in the room and can fetch the bytes.
    SessionClient dave(m_host, "dave", 4);
    ClientRooms daveRooms(dave);
    ASSERT_TRUE(dave.ConnectAndJoin(session.m_port));
    dave.ListenFor(MessageID::RoomAnchors);
    ASSERT_TRUE(m_host.PumpUntil(
        [&] { return AnchorNames(daveRooms.Find(kRoomID)) == std::vector<std::string>{"table", "door"}; }, kWait));
    Korvix::Test::SendRoomMessage(dave, [&](NetworkOutMessage& message) {
        WriteDownloadRequest(message, kRoomID, new XString("table"));
    });
    ASSERT_TRUE(m_host.PumpUntil([&] { return !Korvix::Test::ReceivedRoomMessages(dave).empty(); }, kWait));
    EXPECT_EQ(DescribeRoomMessages(dave),
              std::vector<std::string>{"download ok, " + std::to_string(uploads[1].m_data.size()) + " bytes"});
    EXPECT_TRUE(Korvix::Test::ReceivedRoomMessages(dave).back().m_data == uploads[1].m_data);
}

TEST_F(ServerEndToEndTest, TwoHundredFiftySixSessionsUseEverySessionPortOnce)
{
    // "Default" holds 20601; 255 more take 20600 down to 20346.
    const int kMore = 255;
    for (int i = 0; i < kMore; ++i)
    {
        m_list.RequestNewSession("session " + std::to_string(i), SessionType::PERSISTENT);
    }
    ASSERT_TRUE(m_host.PumpUntil(
        [&] { return m_list.Count(NewSessionReply::GetMessageType()) == static_cast<size_t>(kMore); },
        std::chrono::milliseconds(60000)));

    std::vector<unsigned short> ports;
    std::vector<unsigned int> ids;
    for (const ref_ptr<JSONMessage>& json : m_list.OfType(NewSessionReply::GetMessageType()))
    {
        const Korvix::Test::CreatedSession created = Korvix::Test::ReadCreatedSession(json);
        ASSERT_TRUE(created.m_result) << created.m_failureReason;
        ports.push_back(created.m_port);
        ids.push_back(created.m_id);
    }
    for (int i = 0; i < kMore; ++i)
    {
        EXPECT_EQ(ports[i], kDefaultPort - 1 - i);
        EXPECT_EQ(ids[i], static_cast<unsigned int>(i + 1));
    }

    const Korvix::Test::CreatedSession refused = CreateSession("one too many");
    ASSERT_TRUE(refused.m_replied);
    EXPECT_FALSE(refused.m_result);
    EXPECT_EQ(refused.m_failureReason, "");

    ListSessionsReply* list = nullptr;
    ASSERT_TRUE(m_list.FetchList(list));
    EXPECT_EQ(list->GetSessionCount(), 256);
}

} // namespace
