// ctest: labels=net lock=fixed-ports
// A secondary that works through its primary in a session of the real server: the
// primary (client context, session manager, pairing manager) joins the "Default" session,
// the secondary pairs with it directly, and a third client of the session watches. The
// secondary's trees reach the server and the other client through the primary's sync
// managers; its rooms, anchors, voice and broadcasts travel through the tunnel; a
// broadcast from the primary reaches its own secondary. Every case runs without a key
// and with one: the server started with -key-file, every client (and the pairing link)
// keyed with the same key.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Net/Pairing/PairingTestKit.h"
#include "Private/Rooms/RoomMessage.h"
#include "Private/Sessions/SessionManagerImpl.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Private/Voice/AudioConnectionClient.h"
#include "Public/IntArrayElement.h"
#include "Public/IntElement.h"
#include "Public/ObjectElement.h"
#include "Public/Session.h"
#include "Support/LoopbackConnectionKit.h"
#include "Support/ScriptedSessionServer.h"
#include "Support/ServerTestDriver.h"
#include "Support/TempFolder.h"
#include "Support/TestLog.h"
#include "Unit/Voice/VoiceFakes.h"

using namespace Korvix;
using Korvix::Test::ClientHost;
using Korvix::Test::HasChild;
using Korvix::Test::PairingClient;
using Korvix::Test::RecordingConnectionListener;
using Korvix::Test::RecordingPairingListener;
using Korvix::Test::ServerProcess;
using Korvix::Test::SessionClient;

namespace
{

// SetUp builds the whole chain before a case runs: server, watching client, pairing, joined
// session, then the open tunnel. The cases act at one end and pump until the effect shows at
// another, since messages and tree changes move while Pump advances both clients and the host.
// What reaches the secondary is recorded in atSecondary and filtered by identifier, and the
// observer keeps its own record. These records grow through a case, so the counts compared are
// totals since SetUp.
const unsigned short kListPort = 20602;
const unsigned short kDefaultPort = 20601;
// Two identifiers keep the directions apart: a broadcast from the primary cannot be mistaken for
// one from the secondary in the observer's record.
const unsigned char kFromPrimary = 200;
const unsigned char kFromSecondary = 201;

// The parameter says whether the case runs with a key. SetUp is the one place that reads it, so
// the case bodies are the same for both runs.
class SecondaryThroughServerTest : public ::testing::TestWithParam<bool>
{
protected:
    // The session manager and the dialer are built on the primary's context, so the secondary has
    // no session manager here and depends on the tunnel for the session.
    SecondaryThroughServerTest()
        : primary(ClientRole::Primary), secondary(ClientRole::Secondary),
          sessions(new SessionManagerImpl(primary.m_context, primary.m_context->GetUserPresenceManager())),
          listDialer(primary.m_context->GetXSocketManager(), primary.m_context->GetSessionListConnection())
    {
    }

    // The order matters: keys are set before anything connects, the primary has its name before
    // the secondary takes over its user, and the tunnel is awaited last because it depends on both
    // the pairing and the joined session. A failed assertion ends SetUp early, and the case body
    // is then not run.
    void SetUp() override
    {
        std::vector<std::string> arguments;
        if (GetParam())
        {
            const std::string path = keyFolder.Path() + "/access.key";
            std::string error;
            AccessKey key;
            // The key is read back from the file that the server will be given, so both sides work
            // from the same bytes. If writing fails, && skips the read and the message shows the
            // error.
            ASSERT_TRUE(WriteNewAccessKeyFile(path, error) && ReadAccessKeyFile(path, key, error)) << error;
            // Three managers cover every client: the observer is built on the host, and the
            // primary and secondary have one each. The primary's also serves the pairing link.
            for (const ref_ptr<XSocketManager>& manager :
                 {host.GetSocketManager(), primary.m_context->GetXSocketManager(),
                  secondary.m_context->GetXSocketManager()})
            {
                XSocketManagerImpl* impl = reflection_cast<XSocketManagerImpl>(manager);
                ASSERT_NE(nullptr, impl);
                impl->SetAccessKey(key);
            }
            arguments = {"-key-file", path};
        }
        ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM, arguments)) << server.Output();
        primary.m_context->GetUserPresenceManager()->SetName(new XString("Ada"));

        // The watching client joins first.
        ASSERT_TRUE(observer.ConnectAndJoin(kDefaultPort));
        // Registered before the primary or the secondary sends anything, so the observer's record
        // is complete for these identifiers.
        for (unsigned char id : {kFromPrimary, kFromSecondary, static_cast<unsigned char>(MessageID::AudioSamples)})
        {
            observer.ListenFor(id);
        }

        // The secondary pairs with the primary.
        const unsigned short pairingPort = Korvix::Test::FindFreeUdpPort();
        // No listener is given for the primary's side, so its end of the pairing is observed
        // through IsPaired below.
        ASSERT_EQ(primary.m_pairing->BeginPairing(new DirectPairReceiver(pairingPort), nullptr),
                  PairingResult::Success);
        // A local is enough, because the wait below does not succeed until the result has been
        // recorded here.
        RecordingPairingListener paired;
        ASSERT_EQ(secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), pairingPort),
                                                    &paired),
                  PairingResult::Success);
        // The two ends may finish in different frames, so both are awaited.
        ASSERT_TRUE(Pump([&] { return !paired.m_events.empty() && primary.IsPaired(); }));
        ASSERT_EQ(paired.m_events, std::vector<std::string>{"succeeded"});

        // The primary joins "Default" through its session manager.
        listDialer.Dial(kListPort);
        // The list comes from the server after dialling. Until "Default" is in it, FindDefault
        // returns null and the pump goes on.
        ASSERT_TRUE(Pump([&] { return FindDefault() != nullptr; }));
        session = FindDefault();
        // Join returning true does not yet mean joined, which is why IsJoined is pumped for
        // separately.
        ASSERT_TRUE(session->Join());
        ASSERT_TRUE(Pump([&] { return session->IsJoined(); }));

        // The tunnel reaches the session once the primary's bridge says so.
        tunnel = secondary.m_context->GetSessionConnection();
        for (unsigned char id : {kFromPrimary, static_cast<unsigned char>(MessageID::AudioSamples),
                                 static_cast<unsigned char>(MessageID::RoomAnchors)})
        {
            // The listeners are added before the wait for the connection, so a message that
            // arrives as soon as the tunnel opens is recorded too.
            tunnel->AddListener(id, &atSecondary);
        }
        ASSERT_TRUE(Pump([&] { return tunnel->IsConnected(); }));
    }

    // GoogleTest calls this even when SetUp stopped at a failed assertion, so the tunnel and the
    // session may still be null.
    void TearDown() override
    {
        if (tunnel)
        {
            // These are the three identifiers registered in SetUp, and a new one there needs its
            // removal here. atSecondary is the last member and so is destroyed first, while the
            // tunnel reference still exists.
            tunnel->RemoveListener(kFromPrimary, &atSecondary);
            tunnel->RemoveListener(MessageID::AudioSamples, &atSecondary);
            tunnel->RemoveListener(MessageID::RoomAnchors, &atSecondary);
        }
        if (session)
        {
            session->Leave();
        }
        // The session is released before its manager, and both ends of the pairing link are
        // dropped before the server is told to quit.
        session = nullptr;
        sessions = nullptr;
        secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
        primary.m_context->GetPairedConnection()->SetSocket(nullptr);
        EXPECT_EQ(server.QuitAndCheck(), "");
        // Checked after the server has quit, so a bad shutdown also prints the server's output.
        if (HasFailure())
        {
            std::cout << "---- server output ----\n" << server.Output() << "-----------------------\n";
        }
    }

    ref_ptr<Session> FindDefault()
    {
        for (int i = 0; i < sessions->GetSessionCount(); ++i)
        {
            const ref_ptr<Session> s = sessions->GetSession(i);
            if (s->GetName()->GetString() == "Default")
            {
                return s;
            }
        }
        return nullptr;
    }

    template <typename Predicate>
    bool Pump(Predicate done, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
    {
        // The host is passed along with the two clients because the observer's traffic runs
        // through it. Without it the observer would neither send nor receive.
        return Korvix::Test::PumpClients({&primary, &secondary}, done, {&host}, timeout);
    }

    // The messages of one identifier that reached the secondary through its tunnel.
    std::vector<std::vector<unsigned char>> AtSecondary(unsigned char id) const
    {
        std::vector<std::vector<unsigned char>> out;
        const std::vector<std::vector<unsigned char>> bodies = atSecondary.Bodies();
        const std::vector<unsigned char> ids = atSecondary.Identifiers();
        // Bodies and identifiers are parallel lists: entry i of one belongs to entry i of the
        // other.
        for (size_t i = 0; i < ids.size(); ++i)
        {
            if (ids[i] == id)
            {
                out.push_back(bodies[i]);
            }
        }
        return out;
    }

    // Parses the whole record anew on each call and leaves out messages that are not valid. When
    // data is given, the payloads are appended to it in the same order as the returned messages.
    // It is not cleared first.
    std::vector<RoomMessage> RoomMessagesAtSecondary(std::vector<std::vector<unsigned char>>* data = nullptr) const
    {
        std::vector<RoomMessage> out;
        for (const std::vector<unsigned char>& body : AtSecondary(MessageID::RoomAnchors))
        {
            NetworkInMessageImpl reader(body.data(), static_cast<unsigned int>(body.size()));
            RoomMessage message;
            if (ReadRoomMessage(reader, message) == RoomMessageStatus::Valid)
            {
                if (data != nullptr)
                {
                    // The payload is copied because m_data points at bytes that do not outlast
                    // this function. For the same reason the pointer is set to null before the
                    // message is returned, so m_data of a returned message must not be used.
                    data->emplace_back(message.m_data, message.m_data + message.m_dataSize);
                }
                message.m_data = nullptr;
                out.push_back(message);
            }
        }
        return out;
    }

    // The callback writes the body after CreateMessage has set the identifier. Delivery is
    // reliable and ordered, so on one channel a second request does not overtake the first.
    void SendOnTunnel(unsigned char id, const std::function<void(NetworkOutMessage&)>& write, MessagePriority priority,
                      MessageChannel channel)
    {
        ref_ptr<NetworkOutMessage> message = tunnel->CreateMessage(id);
        write(*message);
        tunnel->Send(message, priority, MessageReliability::ReliableOrdered, channel, true);
    }

    Korvix::Test::ScopedTestLogger log;
    Korvix::Test::TempFolder keyFolder;
    ServerProcess server;
    ClientHost host;
    // Built from the host, so it must stay declared after it. The session manager and the dialer
    // likewise take the primary's context and follow it.
    SessionClient observer{host, "observer", 9};
    PairingClient primary;
    PairingClient secondary;
    ref_ptr<SessionManagerImpl> sessions;
    Korvix::Test::SessionListDialer listDialer;
    ref_ptr<Session> session;
    ref_ptr<NetworkConnection> tunnel;
    RecordingConnectionListener atSecondary;
};

TEST_P(SecondaryThroughServerTest, TreesTravelThroughThePrimarysSyncManagers)
{
    const ref_ptr<User>& user = secondary.LocalUser();
    EXPECT_EQ(user->GetID(), primary.LocalUser()->GetID());
    EXPECT_EQ(user->GetName()->GetString(), "Ada");

    // From the secondary to the server and the other client, in both trees.
    secondary.m_context->GetSyncManager()->GetRootObject()->CreateIntElement(new XString("fromSecondary"), 7);
    secondary.m_context->GetInternalSyncManager()->GetRootObject()->CreateIntElement(
        new XString("internalFromSecondary"), 8);
    // The two elements travel through different sync managers and may arrive in different frames,
    // so the wait covers both before the values are read.
    ASSERT_TRUE(Pump([&] {
        return HasChild(observer.AppRoot(), "fromSecondary") &&
               HasChild(observer.InternalSync()->GetRootObject(), "internalFromSecondary");
    }));
    EXPECT_EQ(IntElement::Cast(observer.AppRoot()->GetElement(new XString("fromSecondary")))->GetValue(), 7);
    EXPECT_FALSE(HasChild(observer.AppRoot(), "internalFromSecondary")) << "the trees stay apart";

    // From the other client to the secondary.
    observer.AppRoot()->CreateIntElement(new XString("fromObserver"), 9);
    // The element has to exist on the secondary before the next step can look it up and change it
    // from 9 to 10.
    ASSERT_TRUE(Pump([&] { return HasChild(secondary.m_context->GetSyncManager()->GetRootObject(), "fromObserver"); }));

    // A change on the secondary of a value the other client made.
    IntElement::Cast(secondary.m_context->GetSyncManager()->GetRootObject()->GetElement(new XString("fromObserver")))
        ->SetValue(10);
    ASSERT_TRUE(Pump([&] {
        return IntElement::Cast(observer.AppRoot()->GetElement(new XString("fromObserver")))->GetValue() == 10;
    }));
}

TEST_P(SecondaryThroughServerTest, BroadcastsReachTheSecondaryAndLeaveItThroughTheTunnel)
{
    // The primary's broadcast reaches the other client and its own secondary.
    ref_ptr<NetworkOutMessage> message = primary.m_context->GetSessionConnection()->CreateMessage(kFromPrimary);
    message->Write(static_cast<int>(1234));
    primary.m_context->GetSessionConnection()->Broadcast(message);
    // The counts are compared for equality, so two copies arriving together would not pass as one.
    ASSERT_TRUE(Pump([&] {
        return AtSecondary(kFromPrimary).size() == 1 &&
               std::count_if(observer.AppMessages().begin(), observer.AppMessages().end(),
                             [](const SessionClient::AppMessage& m) { return m.m_id == kFromPrimary; }) == 1;
    }));
    // The integer travels with its high byte first: 1234 is 4 * 256 + 210, which gives 00 00 04
    // D2.
    EXPECT_EQ(AtSecondary(kFromPrimary)[0], (std::vector<unsigned char>{0, 0, 0x04, 0xD2}));

    // The secondary's broadcast leaves through the tunnel.
    ref_ptr<NetworkOutMessage> fromSecondary = tunnel->CreateMessage(kFromSecondary);
    fromSecondary->Write(static_cast<int>(5678));
    tunnel->Broadcast(fromSecondary);
    ASSERT_TRUE(Pump([&] {
        return std::count_if(observer.AppMessages().begin(), observer.AppMessages().end(),
                             [](const SessionClient::AppMessage& m) { return m.m_id == kFromSecondary; }) == 1;
    }));
}

TEST_P(SecondaryThroughServerTest, VoiceTravelsThroughTheTunnelBothWays)
{
    // A new packet and message are made for each call, and the connection decides the speaker: the
    // tunnel for the secondary, the observer's own connection for the observer.
    const auto talk = [](const ref_ptr<NetworkConnection>& connection, float value) {
        ref_ptr<NetworkOutMessage> message = connection->CreateMessage(MessageID::AudioSamples);
        ref_ptr<AudioPacket> packet = VoiceTest::MakeTone(value);
        AudioConnectionClient::ConvertAudioPacketToNetworkOutMessage(packet, message);
        connection->Send(message, MessagePriority::Immediate, MessageReliability::ReliableOrdered,
                         MessageChannel::Audio, true);
    };
    // Exact comparison works because 0.25 and 0.5 have exact binary forms. A packet with both
    // voices added, at 0.75, would count for neither.
    const auto heard = [](const std::vector<std::vector<unsigned char>>& bodies, float value) {
        return std::count_if(bodies.begin(), bodies.end(),
                             [&](const std::vector<unsigned char>& body) { return VoiceTest::HeardValue(body) == value; });
    };
    const auto observerHeard = [&] {
        std::vector<std::vector<unsigned char>> bodies;
        for (const SessionClient::AppMessage& m : observer.AppMessages())
        {
            if (m.m_id == MessageID::AudioSamples)
            {
                bodies.push_back(m.m_body);
            }
        }
        return bodies;
    };
    // The mixer runs as packets arrive: both keep talking while they wait.
    int rounds = 0;
    // The condition also does the sending: each time the pump evaluates it, both sides send one
    // packet. After 500 rounds it stops sending and just waits for what is still on its way.
    ASSERT_TRUE(Pump([&] {
        if (rounds < 500)
        {
            talk(tunnel, 0.25f);
            talk(observer.Connection(), 0.5f);
            ++rounds;
        }
        // Each side is checked for the other's tone. Ten packets are required, so a single one
        // getting through is not enough.
        return heard(observerHeard(), 0.25f) >= 10 && heard(AtSecondary(MessageID::AudioSamples), 0.5f) >= 10;
    }));
}

TEST_P(SecondaryThroughServerTest, AnchorsTravelThroughTheTunnel)
{
    // A room that the other client creates reaches the secondary's internal tree.
    Korvix::Test::ClientRooms rooms(observer);
    const ref_ptr<RoomImpl> room = rooms.CreateRoom("Hall", 42, true);
    ASSERT_TRUE(room);
    // The server passes the room on once it has bound it, and then takes uploads for it.
    const auto roomAtSecondary = [&] {
        // The tree can arrive piece by piece, so each level is looked up only if the one above it
        // was found. The room is found by its ID, as "Room42", and not by its name "Hall".
        const ref_ptr<ObjectElement> manager = ObjectElement::Cast(
            secondary.m_context->GetInternalSyncManager()->GetRootObject()->GetElement(new XString("RoomMgr")));
        const ref_ptr<ObjectElement> hall =
            manager ? ObjectElement::Cast(manager->GetElement(new XString("Room42"))) : nullptr;
        const ref_ptr<IntArrayElement> users =
            hall ? IntArrayElement::Cast(hall->GetElement(new XString("users"))) : nullptr;
        // The room's element alone is not enough: the wait goes on until its list of users holds
        // one entry.
        return users && users->GetCount() == 1;
    };
    ASSERT_TRUE(Pump(roomAtSecondary));

    // The secondary uploads an anchor to it and downloads it again, through the tunnel.
    const std::vector<unsigned char> anchor = Korvix::Test::AnchorBytes(3000, 5);
    SendOnTunnel(
        MessageID::RoomAnchors,
        [&](NetworkOutMessage& m) {
            WriteUploadRequest(m, 42, new XString("a1"), anchor.data(), static_cast<int>(anchor.size()));
        },
        MessagePriority::Low, MessageChannel::Rooms);
    // One valid message in total, which is the reply to the upload. The download starts after it,
    // so the anchor is already stored when it is asked for.
    ASSERT_TRUE(Pump([&] { return RoomMessagesAtSecondary().size() == 1; }));
    EXPECT_TRUE(RoomMessagesAtSecondary()[0].m_success) << RoomMessagesAtSecondary()[0].m_reason;

    SendOnTunnel(
        MessageID::RoomAnchors, [&](NetworkOutMessage& m) { WriteDownloadRequest(m, 42, new XString("a1")); },
        MessagePriority::Low, MessageChannel::Rooms);
    std::vector<std::vector<unsigned char>> data;
    ASSERT_TRUE(Pump([&] {
        // The helper appends, so each evaluation starts from an empty list. Otherwise one poll
        // that saw the upload reply, followed by one that saw both replies, would leave three
        // entries, and data[1] would be the upload reply again.
        data.clear();
        return RoomMessagesAtSecondary(&data).size() == 2;
    }));
    EXPECT_EQ(RoomMessagesAtSecondary()[1].m_type, static_cast<unsigned char>(RoomMessageType::DownloadResponse));
    EXPECT_TRUE(RoomMessagesAtSecondary()[1].m_success);
    // Index 1 is the download's reply, after the upload's at index 0. All 3000 bytes have to come
    // back unchanged.
    EXPECT_EQ(data[1], anchor);
}

// The primary leaves the session: the tunnel says that the session is gone.
TEST_P(SecondaryThroughServerTest, TheTunnelClosesWhenThePrimaryLeaves)
{
    session->Leave();
    // The secondary learns of it through the pairing link, so the change shows after some pumping
    // and not right after Leave.
    ASSERT_TRUE(Pump([&] { return !tunnel->IsConnected(); }));
    EXPECT_TRUE(secondary.IsPaired()) << "still paired with the primary";
}

// Presence: the session lists both users to the primary, and a name the primary's
// presence manager changes reaches the session's list at the other clients' ends.
TEST_P(SecondaryThroughServerTest, UsersOfTheSessionAreListedToThePrimary)
{
    // Sorted, so the order in which the users joined does not matter. Capitals sort before small
    // letters, which puts "Ada" ahead of "observer".
    const auto names = [&]() {
        std::vector<std::string> out;
        for (int i = 0; i < session->GetUserCount(); ++i)
        {
            out.push_back(session->GetUser(i)->GetName()->GetString());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Two names for three clients: the secondary shares the primary's user and adds no entry of
    // its own.
    ASSERT_TRUE(Pump([&] { return names() == std::vector<std::string>{"Ada", "observer"}; })) << names().size();
    primary.m_context->GetUserPresenceManager()->SetName(new XString("Ada Renamed"));
    // The new name is set on the primary's presence manager, and this call passes it on to the
    // session's user list.
    sessions->UpdateCurrentUserOnServer();
    ASSERT_TRUE(Pump([&] { return names() == std::vector<std::string>{"Ada Renamed", "observer"}; }));
}

// The generator turns the parameter into the end of the test name, so runs are listed as Plain and
// Keyed instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(AccessKey, SecondaryThroughServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyed" : "Plain"; });

} // namespace
