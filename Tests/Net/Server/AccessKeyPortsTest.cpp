// ctest: labels=net lock=fixed-ports
// The access key on every port a client dials: the session list, a session and the
// profiler of the real server (started with -key-file, or without), and the pairing port
// of a client. For each combination of keys the client's own code dials the port: only the
// same key on both sides (or none on either) gets a message of the port's protocol through
// to the other side's application; every other is refused at once, with the reason the
// client reports, and a keyed server logs one line naming the refused address. That
// nothing stays open on either side, and the exchange's deadline, are shown on the
// reliable-UDP layer itself (ReliableUdpTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Net/Pairing/PairingTestKit.h"
#include "Private/Profiling/ProfileManagerImpl.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Private/Transport/ReliableUdp/SecureChannel.h"
#include "Private/Transport/XSocketManagerImpl.h"
#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Support/EndToEnd.h"
#include "Support/FreeUdpPort.h"
#include "Support/ProfilerViewer.h"
#include "Support/ScopedWorkingDirectory.h"
#include "Support/SharingClientAgent.h"
#include "Support/PumpUntil.h"
#include "Support/ServerTestDriver.h"
#include "Support/TempFolder.h"
#include "Support/TestLog.h"
#include "Support/UdpRelay.h"
#include "Public/StringElement.h"

using namespace Korvix;

namespace
{

using std::chrono::milliseconds;

const unsigned short kListPort = 20602;
const unsigned short kDefaultPort = 20601;

enum class Outcome
{
    Opened,
    Refused,     // "The access key was refused"
    RequiresKey, // "The server requires an access key"
};

enum class ClientKey
{
    None,
    Same,
    Other,
};

struct KeyCase
{
    const char* name;
    bool serverKeyed;
    ClientKey clientKey;
    Outcome outcome;
};

const KeyCase kCases[] = {
    {"no key on either side", false, ClientKey::None, Outcome::Opened},
    {"the right key", true, ClientKey::Same, Outcome::Opened},
    {"a wrong key", true, ClientKey::Other, Outcome::Refused},
    {"a key on the client only", false, ClientKey::Same, Outcome::Refused},
    {"a key on the server only", true, ClientKey::None, Outcome::RequiresKey},
};

void SetKey(const ref_ptr<XSocketManager>& manager, const AccessKey& key)
{
    XSocketManagerImpl* impl = reflection_cast<XSocketManagerImpl>(manager);
    ASSERT_NE(nullptr, impl);
    impl->SetAccessKey(key);
}

const char* ReasonText(Outcome outcome)
{
    return outcome == Outcome::RequiresKey ? SecureChannel::kServerRequiresKeyText : SecureChannel::kKeyRefusedText;
}

class AccessKeyPortsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        m_keyPath = m_folder.Path() + "/access.key";
        ASSERT_TRUE(WriteNewAccessKeyFile(m_keyPath, error)) << error;
        ASSERT_TRUE(ReadAccessKeyFile(m_keyPath, m_key, error)) << error;
        ASSERT_TRUE(AccessKey::Generate(m_otherKey));
    }

    AccessKey ClientKeyOf(const KeyCase& c) const
    {
        switch (c.clientKey)
        {
        case ClientKey::Same:
            return m_key;
        case ClientKey::Other:
            return m_otherKey;
        case ClientKey::None:
            break;
        }
        return AccessKey();
    }

    // The expected reason in the client's log: once, or never when the port opened.
    void ExpectReason(const KeyCase& c, size_t linesBefore)
    {
        const size_t lines = m_log.Writer().Count("Cannot connect to", static_cast<int>(LogSeverity::Error));
        if (c.outcome == Outcome::Opened)
        {
            EXPECT_EQ(linesBefore, lines);
            return;
        }
        EXPECT_EQ(linesBefore + 1, lines);
        EXPECT_EQ(1u, m_log.Writer().Count(ReasonText(c.outcome), static_cast<int>(LogSeverity::Error)) -
                          m_reasonLinesBefore);
    }

    void NoteReasonLines(const KeyCase& c)
    {
        m_reasonLinesBefore = m_log.Writer().Count(ReasonText(c.outcome), static_cast<int>(LogSeverity::Error));
    }

    Korvix::Test::ScopedTestLogger m_log;
    Korvix::Test::TempFolder m_folder;
    std::string m_keyPath;
    AccessKey m_key;
    AccessKey m_otherKey;
    size_t m_reasonLinesBefore = 0;
};

TEST_F(AccessKeyPortsTest, OnlyTheRightKeyGetsThroughOnEveryServerPort)
{
    for (const bool serverKeyed : {false, true})
    {
        Korvix::Test::ServerProcess server;
        const std::vector<std::string> arguments =
            serverKeyed ? std::vector<std::string>{"-key-file", m_keyPath} : std::vector<std::string>();
        if (!server.Start(GW_SERVER_PROGRAM, arguments))
        {
            GW_SKIP_END_TO_END("the server did not start: " + server.Output());
        }
        for (const KeyCase& c : kCases)
        {
            if (c.serverKeyed != serverKeyed)
            {
                continue;
            }
            SCOPED_TRACE(c.name);
            const AccessKey clientKey = ClientKeyOf(c);
            const bool opens = c.outcome == Outcome::Opened;
            const std::string refusedLine = "Closed the connection with 127.0.0.1|";
            const size_t serverLinesBefore = server.CountLines(refusedLine);

            {
                SCOPED_TRACE("session list");
                Korvix::Test::ClientHost host;
                SetKey(host.GetSocketManager(), clientKey);
                Korvix::Test::ListClient list(host);
                NoteReasonLines(c);
                const size_t before = m_log.Writer().Count("Cannot connect to", static_cast<int>(LogSeverity::Error));
                list.Connect(kListPort);
                ASSERT_TRUE(host.PumpUntil([&] { return list.GetState() != Korvix::Test::HandshakenConnection::State::Handshaking; }));
                EXPECT_EQ(opens, list.IsConnected());
                if (opens)
                {
                    // The list server's answer: a message of the port's own protocol.
                    ListSessionsReply* reply = nullptr;
                    ASSERT_TRUE(list.FetchList(reply));
                    ASSERT_NE(nullptr, reply);
                    EXPECT_GE(reply->GetSessionCount(), 1);
                }
                ExpectReason(c, before);
            }
            {
                SCOPED_TRACE("session");
                Korvix::Test::ClientHost host;
                SetKey(host.GetSocketManager(), clientKey);
                Korvix::Test::SessionClient client(host, "keyed", 41);
                NoteReasonLines(c);
                const size_t before = m_log.Writer().Count("Cannot connect to", static_cast<int>(LogSeverity::Error));
                EXPECT_EQ(opens, client.ConnectAndJoin(kDefaultPort));
                EXPECT_EQ(opens ? Korvix::Test::SessionClient::JoinState::Accepted : Korvix::Test::SessionClient::JoinState::None,
                          client.GetJoinState());
                ExpectReason(c, before);
            }
            {
                SCOPED_TRACE("profiler");
                Korvix::Test::ProfilerViewer viewer;
                viewer.SetAccessKey(clientKey);
                viewer.Connect(ProfileManagerImpl::GetListeningPort(SystemRole::Server));
                ASSERT_TRUE(Korvix::Test::PumpUntil({viewer.Manager()}, [&] { return !viewer.Frames().empty() || viewer.HasFailed(); },
                                            milliseconds(10000)));
                EXPECT_EQ(opens, !viewer.Frames().empty());
                if (!opens)
                {
                    EXPECT_EQ(c.outcome == Outcome::RequiresKey ? XSocketListener::AccessKeyRequired
                                                                : XSocketListener::AccessKeyRefused,
                              viewer.GetFailureReason());
                }
                viewer.Disconnect();
            }

            // A keyed server logs one line for each port that refused, naming the client's
            // address. One without a key logs it when the client's key exchange reaches it
            // before the client, refusing the plain acceptance, has closed.
            const size_t refusals = !opens ? 3u : 0u;
            if (serverKeyed)
            {
                EXPECT_TRUE(server.WaitForLines(refusedLine, serverLinesBefore + refusals, milliseconds(5000)));
                EXPECT_EQ(serverLinesBefore + refusals, server.CountLines(refusedLine)) << server.Output();
            }
            else
            {
                EXPECT_LE(server.CountLines(refusedLine), serverLinesBefore + refusals) << server.Output();
            }
        }
        EXPECT_EQ(server.QuitAndCheck(), "");
    }
}

TEST_F(AccessKeyPortsTest, OnlyTheRightKeyPairsOnThePairingPort)
{
    for (const KeyCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        Korvix::Test::PairingClient receiver(ClientRole::Primary);
        Korvix::Test::PairingClient connector(ClientRole::Secondary);
        SetKey(receiver.m_context->GetXSocketManager(), c.serverKeyed ? m_key : AccessKey());
        SetKey(connector.m_context->GetXSocketManager(), ClientKeyOf(c));
        const unsigned short port = Korvix::Test::FindFreeUdpPort();
        ASSERT_EQ(PairingResult::Success, receiver.m_pairing->BeginPairing(new DirectPairReceiver(port), nullptr));
        Korvix::Test::RecordingPairingListener paired;
        NoteReasonLines(c);
        const size_t before = m_log.Writer().Count("Cannot connect to", static_cast<int>(LogSeverity::Error));
        ASSERT_EQ(PairingResult::Success,
                  connector.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), port), &paired));
        // The receiver's side completes too when the pairing succeeds.
        ASSERT_TRUE(Korvix::Test::PumpClients({&receiver, &connector}, [&] {
            return !paired.m_events.empty() && (paired.m_events[0] != "succeeded" || receiver.IsPaired());
        }));
        EXPECT_EQ(c.outcome == Outcome::Opened, paired.m_events[0] == "succeeded") << paired.m_events[0];
        EXPECT_EQ(c.outcome == Outcome::Opened, receiver.IsPaired());
        ExpectReason(c, before);
        receiver.m_pairing->CancelPairing();
        connector.m_pairing->CancelPairing();
    }
}

// A visual offer's two keys key the pairing link: the connector that read the offer
// pairs, one with other keys is refused by the layer before any handshake.
TEST_F(AccessKeyPortsTest, AVisualOffersKeysKeyThePairingLink)
{
    struct Case
    {
        const char* name;
        int connectorLocalKey;
        bool pairs;
    };
    const Case cases[] = {{"the offer's keys", 123456789, true}, {"another local key", 987654321, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Korvix::Test::PairingClient receiver(ClientRole::Primary);
        Korvix::Test::PairingClient connector(ClientRole::Secondary);
        const unsigned short port = Korvix::Test::FindFreeUdpPort();
        ref_ptr<Korvix::Test::FakeMaker> offer = Korvix::Test::Receiver(port);
        offer->m_localKey = 123456789;
        offer->m_remoteKey = 42424242;
        ref_ptr<Korvix::Test::FakeMaker> reader = Korvix::Test::Connector({"127.0.0.1"}, port);
        reader->m_localKey = c.connectorLocalKey;
        reader->m_remoteKey = 42424242;
        ASSERT_EQ(PairingResult::Success, receiver.m_pairing->BeginPairing(offer, nullptr));
        Korvix::Test::RecordingPairingListener paired;
        const size_t before = m_log.Writer().Count(SecureChannel::kKeyRefusedText, static_cast<int>(LogSeverity::Error));
        ASSERT_EQ(PairingResult::Success, connector.m_pairing->BeginPairing(reader, &paired));
        ASSERT_TRUE(Korvix::Test::PumpClients({&receiver, &connector}, [&] { return !paired.m_events.empty(); }));
        EXPECT_EQ(c.pairs, paired.m_events[0] == "succeeded") << paired.m_events[0];
        EXPECT_EQ(c.pairs ? before : before + 1,
                  m_log.Writer().Count(SecureChannel::kKeyRefusedText, static_cast<int>(LogSeverity::Error)));
        receiver.m_pairing->CancelPairing();
        connector.m_pairing->CancelPairing();
    }
}

// The client as an application uses it: the key from its configuration or from the key
// file its settings name (which wins); a refused key is reported with its reason and not
// tried again at the retry pace while nothing changes, as for a rejected handshake.
TEST_F(AccessKeyPortsTest, ASharingManagerReportsARefusedKeyAndStopsTrying)
{
    Korvix::Test::ServerProcess server;
    if (!server.Start(GW_SERVER_PROGRAM, {"-key-file", m_keyPath}))
    {
        GW_SKIP_END_TO_END("the server did not start: " + server.Output());
    }
    Korvix::Test::ScopedWorkingDirectory directory;
    const std::string rightText = m_key.ToText() + "\n";
    const std::string wrongText = m_otherKey.ToText();
    struct Case
    {
        const char* name;
        const char* configured; // "right", "wrong" or ""
        bool fileWithRightKey;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the configured key", "right", false, Outcome::Opened},
        {"a wrong configured key", "wrong", false, Outcome::Refused},
        {"no key", "", false, Outcome::RequiresKey},
        {"the settings' key file over a wrong configured key", "wrong", true, Outcome::Opened},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::remove(Settings::kSettingsFileName);
        if (c.fileWithRightKey)
        {
            std::ofstream(Settings::kSettingsFileName) << "AccessKeyFile " << m_keyPath << "\n";
        }
        ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
        config->SetServerAddress("127.0.0.1");
        config->SetProfilerEnabled(false);
        const std::string configured = c.configured;
        ASSERT_TRUE(config->SetAccessKey(configured == "right" ? rightText : configured == "wrong" ? wrongText : ""));
        NoteReasonLines(c.outcome == Outcome::Opened ? KeyCase{"", true, ClientKey::Same, Outcome::Refused}
                                                     : KeyCase{"", true, ClientKey::Same, c.outcome});
        Korvix::Test::SharingClientAgent client(config);
        if (c.outcome == Outcome::Opened)
        {
            ASSERT_TRUE(client.PumpUntil([&] { return client.HasEvent("serverConnected"); }, milliseconds(10000)));
            EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 1u);
            continue;
        }
        ASSERT_TRUE(client.PumpUntil([&] { return client.Impl().HasGivenUp(); }, milliseconds(10000)));
        EXPECT_EQ(1u, m_log.Writer().Count(ReasonText(c.outcome), static_cast<int>(LogSeverity::Error)) -
                          m_reasonLinesBefore);
        // Longer than the retry interval: nothing more is tried.
        client.PumpUntil([] { return false; }, milliseconds(3500));
        EXPECT_EQ(client.Impl().GetConnectionAttemptCount(), 1u);
        EXPECT_FALSE(client.Impl().IsRetryPending());
        EXPECT_FALSE(client.HasEvent("serverConnected"));
    }
    EXPECT_EQ(server.QuitAndCheck(), "");
}

// What the client refuses to take as a key: text that is not one, and a key file that
// others may read; neither is ever logged.
TEST_F(AccessKeyPortsTest, TheClientRefusesWhatIsNotAPrivateKey)
{
    ClientConfig config(ClientRole::Primary);
    EXPECT_FALSE(config.SetAccessKey("not a key"));
    EXPECT_FALSE(config.SetAccessKey(m_key.ToText().substr(0, 40)));
    EXPECT_TRUE(config.SetAccessKey(" " + m_key.ToText() + "\r\n"));
    EXPECT_TRUE(config.SetAccessKey(""));
    EXPECT_EQ(2u, m_log.Writer().Count("Refusing the access key", static_cast<int>(LogSeverity::Error)));

    Korvix::Test::ScopedWorkingDirectory directory;
    ASSERT_EQ(0, chmod(m_keyPath.c_str(), 0644));
    std::ofstream(Settings::kSettingsFileName) << "AccessKeyFile " << m_keyPath << "\n";
    ref_ptr<ClientConfig> refused(new ClientConfig(ClientRole::Primary));
    refused->SetServerAddress("");
    refused->SetProfilerEnabled(false);
    {
        Korvix::Test::SharingClientAgent client(refused);
        EXPECT_EQ(m_keyPath, client.Manager()->GetSettings()->GetAccessKeyFile()->GetString());
    }
    EXPECT_EQ(1u, m_log.Writer().Count(m_keyPath, static_cast<int>(LogSeverity::Error)));
    for (const Korvix::Test::LogLine& line : m_log.Writer().Lines())
    {
        EXPECT_EQ(std::string::npos, line.text.find(m_key.ToText().substr(0, 20))) << line.text;
    }
}

// A session through a relay that captures every datagram: a client sets a string element
// to a known 16-byte marker, which a second client, joined directly, receives. With the
// key the marker never shows in the captured bytes, either way; without one it does (the
// control that the capture would see it).
TEST_F(AccessKeyPortsTest, ASessionsValuesNeverShowOnTheWireWithAKey)
{
    const std::string marker = "GW-marker-5fQz1K";
    ASSERT_EQ(16u, marker.size());
    for (const bool keyed : {true, false})
    {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        Korvix::Test::ServerProcess server;
        if (!server.Start(GW_SERVER_PROGRAM,
                          keyed ? std::vector<std::string>{"-key-file", m_keyPath} : std::vector<std::string>()))
        {
            GW_SKIP_END_TO_END("the server did not start: " + server.Output());
        }
        Korvix::Test::UdpRelay relay(kDefaultPort);
        ASSERT_NE(0, relay.Port());
        Korvix::Test::ClientHost host;
        SetKey(host.GetSocketManager(), keyed ? m_key : AccessKey());
        Korvix::Test::SessionClient writer(host, "writer", 51);
        Korvix::Test::SessionClient reader(host, "reader", 52);
        ASSERT_TRUE(writer.ConnectAndJoin(relay.Port()));
        ASSERT_TRUE(reader.ConnectAndJoin(kDefaultPort));

        writer.AppRoot()->CreateStringElement(new XString("note"), new XString(marker));
        ASSERT_TRUE(host.PumpUntil([&] {
            const ref_ptr<StringElement> note = StringElement::Cast(reader.AppRoot()->GetElement(new XString("note")));
            return note && note->GetValue()->GetString() == marker;
        }));
        // And back to the writer through the relay: another client's change to it.
        reader.AppRoot()->CreateStringElement(new XString("echo"), new XString(marker));
        ASSERT_TRUE(host.PumpUntil([&] {
            const ref_ptr<StringElement> echo = StringElement::Cast(writer.AppRoot()->GetElement(new XString("echo")));
            return echo && echo->GetValue()->GetString() == marker;
        }));

        using Direction = Korvix::Test::UdpRelay::Direction;
        for (const Direction direction : {Direction::ToServer, Direction::ToClient})
        {
            const std::vector<unsigned char> bytes = relay.CapturedBytes(direction);
            const bool found = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
            EXPECT_EQ(!keyed, found) << (direction == Direction::ToServer ? "to the server" : "to the client");
        }
        EXPECT_EQ(server.QuitAndCheck(), "");
    }
}

} // namespace
