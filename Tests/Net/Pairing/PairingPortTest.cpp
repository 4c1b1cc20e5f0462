// ctest: labels=net,slow lock=fixed-ports
// The pairing port 20603 against devices that connect and never say anything: they do not
// hold up the real pairing, and they are closed at the connection deadline while the
// receiver goes on listening. A connector facing such a receiver gives up at the same
// deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Net/Pairing/PairingTestKit.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::PairingClient;
using Korvix::Test::PumpClients;
using Korvix::Test::RecordingPairingListener;

namespace
{

// Each case fills the port with a peer that stays silent, then drives everything from one thread:
// Pump advances both clients plus whatever updateables the case passes in, until a condition holds
// or time runs out. Listen and PairForReal only start a side. The outcome arrives later, during
// pumping, as strings in atPrimary and atSecondary, so a case pumps before it checks them.
// Counters in the silent peer show how far it got.
typedef std::vector<std::string> Events;

// The warning checked below speaks of 10 s, so 25 s leaves 15 s to spare. Pump's default of 15 s
// would leave 5 s.
const std::chrono::milliseconds kPastDeadline(25000);

// Opens connections to a port with the bare transport and never sends a handshake.
class Stranger : public XSocketListener
{
public:
    Stranger(unsigned short port, int count) : m_manager(XSocketManager::Create())
    {
        for (int i = 0; i < count; ++i)
        {
            m_sockets.push_back(m_manager->OpenConnection("127.0.0.1", port));
            m_receipts.push_back(m_sockets.back()->RegisterListener(this));
        }
    }
    ~Stranger()
    {
        // The receipts stand for this object's registrations as a listener, so they go before the
        // sockets they belong to.
        m_receipts.clear();
        m_sockets.clear();
    }

    void OnConnected(const ref_ptr<XSocket>&) override { ++m_connected; }
    // A failed connection and a dropped one share this counter. The cases first wait until
    // m_connected reaches the full count, so a later rise means that an open connection was
    // closed.
    void OnConnectionFailed(const ref_ptr<XSocket>&, FailureReason) override { ++m_closed; }
    void OnDisconnected(const ref_ptr<XSocket>&) override { ++m_closed; }
    void OnMessageReceived(const ref_ptr<XSocket>&, const unsigned char*, unsigned int) override {}
    void OnMessageReceivedAsync(const ref_ptr<XSocket>&, const unsigned char*, unsigned int) override {}

    // This manager belongs to neither client, so a case has to pass it to Pump for the strangers'
    // callbacks to be counted.
    IUpdateable* Updateable() const { return m_manager.get(); }

    int m_connected = 0;
    int m_closed = 0;

private:
    ref_ptr<XSocketManager> m_manager;
    std::vector<ref_ptr<XSocket>> m_sockets;
    std::vector<ref_ptr<Receipt>> m_receipts;
};

class PairingPortTest : public ::testing::Test
{
protected:
    PairingPortTest() : primary(ClientRole::Primary), secondary(ClientRole::Secondary)
    {
        // The secondary is given no name, so finding "Ada" there later shows that it took over the
        // primary's user.
        primary.LocalUser()->SetName(new XString("Ada"));
    }

    void Listen()
    {
        ASSERT_EQ(primary.m_pairing->BeginPairing(new DirectPairReceiver(), &atPrimary), PairingResult::Success);
        ASSERT_EQ(log.Writer().Count("Listening for connections on port 20603"), 1u);
    }

    template <typename Predicate>
    bool Pump(Predicate done, std::vector<IUpdateable*> others = {},
              std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
    {
        return PumpClients({&primary, &secondary}, done, others, timeout);
    }

    // Success here means that the attempt has begun. Whether it worked is known once atSecondary
    // has an event.
    void PairForReal()
    {
        ASSERT_EQ(secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1")), &atSecondary),
                  PairingResult::Success);
    }

    // Declared first, so the logger is in place before the clients are built and outlasts them.
    Korvix::Test::ScopedTestLogger log;
    PairingClient primary;
    PairingClient secondary;
    RecordingPairingListener atPrimary;
    RecordingPairingListener atSecondary;
};

TEST_F(PairingPortTest, StrangersInTheHandshakeDoNotHoldUpThePairing)
{
    Listen();
    Stranger stranger(kPairingPort, 4);
    // Waiting for all four puts the strangers ahead of the real secondary on the port.
    ASSERT_TRUE(Pump([&] { return stranger.m_connected == 4; }, {stranger.Updateable()}));

    PairForReal();
    ASSERT_TRUE(Pump([&] { return !atPrimary.m_events.empty() && !atSecondary.m_events.empty(); },
                     {stranger.Updateable()}));
    // Comparing the whole list also rules out a second event or a failure before the success.
    EXPECT_EQ(atPrimary.m_events, (Events{"succeeded"}));
    EXPECT_EQ(atSecondary.m_events, (Events{"succeeded"}));
    EXPECT_EQ(secondary.LocalUser()->GetName()->GetString(), "Ada");

    // The pairing closed the strangers' connections with it.
    ASSERT_TRUE(Pump([&] { return stranger.m_closed == 4; }, {stranger.Updateable()}));
    EXPECT_TRUE(primary.IsPaired());
    secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
}

TEST_F(PairingPortTest, StrangersAreClosedAtTheDeadlineAndTheReceiverListensOn)
{
    Listen();
    Stranger stranger(kPairingPort, 2);
    ASSERT_TRUE(Pump([&] { return stranger.m_connected == 2; }, {stranger.Updateable()}));

    ASSERT_TRUE(Pump([&] { return stranger.m_closed == 2; }, {stranger.Updateable()}, kPastDeadline));
    EXPECT_EQ(log.Writer().Count("Pairing: closing a connection from 127.0.0.1 that did not complete its handshake "
                                 "within 10 s",
                                 static_cast<int>(LogSeverity::Warning)),
              2u);
    EXPECT_TRUE(primary.m_pairing->IsPairing());
    // A stranger running out of time is not reported to the listener as a failed pairing.
    EXPECT_TRUE(atPrimary.m_events.empty());

    PairForReal();
    ASSERT_TRUE(Pump([&] { return !atPrimary.m_events.empty() && !atSecondary.m_events.empty(); }));
    EXPECT_EQ(atPrimary.m_events, (Events{"succeeded"}));
    EXPECT_EQ(atSecondary.m_events, (Events{"succeeded"}));
    secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
}

// Accepts connections on the pairing port and never answers: a connector facing it
// gives up at the deadline, with one failure.
class SilentReceiver : public IncomingXSocketListener
{
public:
    explicit SilentReceiver(const ref_ptr<XSocketManager>& manager)
    {
        m_receipt = manager->AcceptConnections(kPairingPort, 4, this);
    }
    ~SilentReceiver()
    {
        // Accepting ends before the list is emptied, so no new socket is added during the
        // teardown.
        m_receipt = nullptr;
        m_sockets.clear();
    }
    void OnNewConnection(const ref_ptr<XSocket>& socket) override { m_sockets.push_back(socket); }

    std::vector<ref_ptr<XSocket>> m_sockets;

private:
    ref_ptr<Receipt> m_receipt;
};

TEST_F(PairingPortTest, ConnectorFacingASilentReceiverGivesUpAtTheDeadline)
{
    // Declared before the receiver, so the manager is destroyed after the receipt and sockets
    // taken from it.
    const ref_ptr<XSocketManager> manager = XSocketManager::Create();
    SilentReceiver silent(manager);
    PairForReal();
    // The primary never calls Listen in this case, which leaves the port to the silent receiver.
    // Seeing its socket first shows that the connection itself worked, so the failure that follows
    // comes from the missing answer.
    ASSERT_TRUE(Pump([&] { return !silent.m_sockets.empty(); }, {manager.get()}));
    ASSERT_TRUE(Pump([&] { return !atSecondary.m_events.empty(); }, {manager.get()}, kPastDeadline));
    EXPECT_EQ(atSecondary.m_events, (Events{"failed:5"}));
    EXPECT_EQ(log.Writer().Count("Pairing: closing a connection from 127.0.0.1 that did not complete its handshake"),
              1u);
    EXPECT_FALSE(secondary.m_pairing->IsPairing());
    // No handshake completed, so the secondary has not taken over a user.
    EXPECT_EQ(secondary.LocalUser()->GetID(), User::kInvalidUserID);
}

} // namespace
