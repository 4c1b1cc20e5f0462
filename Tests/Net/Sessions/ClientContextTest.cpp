// ctest: labels=net,tsan
#include <gtest/gtest.h>

#include <string>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Client/Core/Pairing/PairingManagerImpl.h"
#include "Private/ClientContext/ClientContext.h"
#include "Private/Transport/NetworkConnectionImpl.h"
#include "Private/Sync/SyncManagerImpl.h"
#include "Private/Transport/TunnelConnection.h"
#include "Private/Sessions/UserPresenceManagerFollowerImpl.h"
#include "Private/Sessions/UserPresenceManagerLeaderImpl.h"
#include "Public/BoolElement.h"
#include "Public/ObjectElement.h"
#include "Public/XSocketManager.h"
#include "Support/PumpUntil.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::PumpUntil;

namespace
{

// Reaches the authority level through the implementation's context, hence the downcast. A null
// manager or another implementation yields Unassigned, which matches neither level the tests
// expect, so the comparison fails instead of dereferencing null.
Sync::AuthorityLevel AuthorityOf(const ref_ptr<Sync::SyncManager>& manager)
{
    Sync::SyncManagerImpl* impl = dynamic_cast<Sync::SyncManagerImpl*>(manager.get());
    return impl != nullptr ? impl->GetContext()->GetAuthorityLevel() : Sync::AuthorityLevel::Unassigned;
}

// Returns a borrowed pointer, used here to compare identity and not to reach into the pool. A
// connection that is not a NetworkConnectionImpl gives null.
NetworkMessagePool* PoolOf(const ref_ptr<NetworkConnection>& connection)
{
    NetworkConnectionImpl* impl = dynamic_cast<NetworkConnectionImpl*>(connection.get());
    return impl != nullptr ? impl->GetMessagePool().get() : nullptr;
}

// Each row starts from a new config, checks its defaults, then tries a port and an address. A
// refused setter has to return false, leave the default in place and log one line.
TEST(ClientConfigTest, OnlyAPrimaryTakesAServerAndOnlyARealPort)
{
    Korvix::Test::ScopedTestLogger log;

    struct Case
    {
        int role;
        int port;
        bool accepted;
        // Null when the port is accepted; the log is then not checked for a port refusal.
        const char* refusal;
    } const cases[] = {
        {0, 1, true, nullptr},
        {0, 65535, true, nullptr},
        {0, 0, false, "Refusing server port 0"},
        {0, -1, false, "Refusing server port -1"},
        {0, 65536, false, "Refusing server port 65536"},
        {1, 8000, false, "Cannot set the server port on a client with a secondary role"},
        {7, 8000, false, "Cannot set the server port on a client with a secondary role"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.role) + " " + std::to_string(c.port));
        // One log serves all rows. The rows for roles 1 and 7 expect the same refusal text, so
        // without clearing the second of them would count two lines instead of one.
        log.Writer().Clear();
        ref_ptr<ClientConfig> config = new ClientConfig(static_cast<ClientRole>(c.role));
        EXPECT_EQ(config->GetRole(), c.role);
        EXPECT_EQ(config->GetServerAddress(), "localhost");
        EXPECT_EQ(config->GetServerPort(), 20602);
        EXPECT_EQ(config->GetLogWriter(), nullptr);
        EXPECT_FALSE(config->GetIsAudioEndpoint());
        EXPECT_TRUE(config->GetProfilerEnabled());

        // The range check has to see the full int. Cut to 16 bits, 65536 would become 0 and -1
        // would become 65535, which is an acceptable port.
        EXPECT_EQ(config->SetServerPort(c.port), c.accepted);
        EXPECT_EQ(config->GetServerPort(), c.accepted ? c.port : 20602);
        if (c.refusal != nullptr)
        {
            EXPECT_EQ(log.Writer().Count(c.refusal), 1u);
        }

        // The address depends on the role alone: the row with role 0 and port 65536 keeps port
        // 20602 but still takes the new address.
        const bool primary = c.role == 0;
        EXPECT_EQ(config->SetServerAddress("10.1.2.3"), primary);
        EXPECT_EQ(config->GetServerAddress(), primary ? "10.1.2.3" : "localhost");
        EXPECT_EQ(log.Writer().Count("Cannot set the server address on a client with a secondary role", 1),
                  primary ? 0u : 1u);
    }
}

// Builds a context for each kind of config and checks it before any pairing, so what is seen here
// is the constructor's work alone.
TEST(ClientContextTest, PrimaryAndSecondaryAreBuiltForTheirRole)
{
    Korvix::Test::ScopedTestLogger log;

    struct Case
    {
        const char* what;
        ref_ptr<ClientConfig> config;
        bool primary;
        bool audio;
    };
    ref_ptr<ClientConfig> primaryWithVoice = new ClientConfig(ClientRole::Primary);
    primaryWithVoice->SetIsAudioEndpoint(true);
    // Role 7 is expected to behave as a secondary while GetClientRole still reports 7, so the role
    // is kept as given and not folded into Secondary.
    ref_ptr<ClientConfig> secondaryWithVoice = new ClientConfig(static_cast<ClientRole>(7));
    secondaryWithVoice->SetIsAudioEndpoint(true);
    // A null config stands for a primary without voice. Later checks read c.config in the
    // secondary branch, which the null row does not enter.
    const Case cases[] = {
        {"primary", new ClientConfig(ClientRole::Primary), true, false},
        {"primary with voice", primaryWithVoice, true, true},
        {"no configuration", nullptr, true, false},
        {"secondary", new ClientConfig(ClientRole::Secondary), false, false},
        {"secondary (role 7) with voice", secondaryWithVoice, false, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The secondary rows expect no "Local User ID" line at all, and one left over from a
        // primary row would fail them.
        log.Writer().Clear();
        ref_ptr<const ClientContext> context = new ClientContext(c.config);

        EXPECT_EQ(context->IsPrimaryClient(), c.primary);
        EXPECT_EQ(context->GetAudioManager() != nullptr, c.audio);
        ASSERT_NE(context->GetXSocketManager(), nullptr);
        ASSERT_NE(context->GetPairedConnection(), nullptr);
        ASSERT_NE(context->GetSessionConnection(), nullptr);
        EXPECT_FALSE(context->GetPairedConnection()->IsConnected());

        const ref_ptr<User>& user = context->GetLocalUser();
        ASSERT_NE(user, nullptr);
        const Sync::AuthorityLevel authority =
            c.primary ? Sync::AuthorityLevel::PrimaryClient : Sync::AuthorityLevel::SecondaryClient;
        EXPECT_EQ(AuthorityOf(context->GetSyncManager()), authority);
        EXPECT_EQ(AuthorityOf(context->GetInternalSyncManager()), authority);
        // Both sync managers must hold the very User object the context hands out, not an equal
        // copy, so a change to the local user is seen through either.
        EXPECT_EQ(context->GetSyncManager()->GetLocalUser(), user);
        EXPECT_EQ(context->GetInternalSyncManager()->GetLocalUser(), user);
        EXPECT_NE(context->GetSyncManager(), context->GetInternalSyncManager());

        if (c.primary)
        {
            EXPECT_EQ(context->GetClientRole(), ClientRole::Primary);
            // Three plain connections over one pool.
            const ref_ptr<NetworkConnection>& list = context->GetSessionListConnection();
            ASSERT_NE(list, nullptr);
            EXPECT_NE(list, context->GetSessionConnection());
            EXPECT_NE(list, context->GetPairedConnection());
            EXPECT_NE(context->GetSessionConnection(), context->GetPairedConnection());
            NetworkMessagePool* pool = PoolOf(context->GetPairedConnection());
            // Must come before the two comparisons: PoolOf gives null for an unsuitable
            // connection, and three nulls would otherwise pass as one shared pool.
            ASSERT_NE(pool, nullptr);
            EXPECT_EQ(PoolOf(list), pool);
            EXPECT_EQ(PoolOf(context->GetSessionConnection()), pool);

            EXPECT_EQ(user->GetName()->GetString(), "UnknownUser");
            EXPECT_NE(user->GetID(), 0);
            EXPECT_NE(user->GetID(), User::kInvalidUserID);
            EXPECT_FALSE(user->GetMuteState());
            // The log shows the ID as unsigned, so the expected text needs the same cast: an ID of
            // -2 would read 4294967294.
            EXPECT_EQ(log.Writer().Count("Local User ID: " + std::to_string(static_cast<unsigned int>(user->GetID())),
                                         0),
                      1u);
            EXPECT_NE(dynamic_cast<UserPresenceManagerLeaderImpl*>(context->GetUserPresenceManager().get()), nullptr);
            EXPECT_EQ(context->GetUserPresenceManager()->GetName(), user->GetName());
        }
        else
        {
            EXPECT_EQ(context->GetClientRole(), c.config->GetRole());
            EXPECT_EQ(context->GetSessionListConnection(), nullptr);
            EXPECT_NE(dynamic_cast<TunnelConnection*>(context->GetSessionConnection().get()), nullptr);
            // Placeholder identity; the pairing test below shows both the name and the ID being
            // replaced by the primary's.
            EXPECT_EQ(user->GetName()->GetString(), "Invalid User");
            EXPECT_EQ(user->GetID(), User::kInvalidUserID);
            EXPECT_FALSE(user->GetMuteState());
            EXPECT_FALSE(log.Writer().Contains("Local User ID"));
            EXPECT_NE(dynamic_cast<UserPresenceManagerFollowerImpl*>(context->GetUserPresenceManager().get()),
                      nullptr);
            // No user until pairing hands it one.
            EXPECT_EQ(context->GetUserPresenceManager()->GetName()->GetString(), "");
        }
    }
}

// Looks among the root's direct children by name. It tells that an element has arrived, not what
// type or value it has.
bool HasChild(const ref_ptr<Sync::SyncManager>& manager, const char* name)
{
    return manager->GetRootObject()->GetElement(new XString(name)) != nullptr;
}

// A primary and a secondary context paired over loopback by their pairing managers: both
// trees and presence travel on the paired connection without anything else being wired
// up.
TEST(ClientContextTest, PairedContextsShareBothTreesAndPresence)
{
    // Declared first so that it is destroyed last and outlives both contexts and their pairing
    // managers.
    Korvix::Test::ScopedTestLogger log;
    ref_ptr<const ClientContext> primary = new ClientContext(new ClientConfig(ClientRole::Primary));
    ref_ptr<const ClientContext> secondary = new ClientContext(new ClientConfig(ClientRole::Secondary));
    ref_ptr<PairingManagerImpl> primaryPairing = new PairingManagerImpl(primary);
    ref_ptr<PairingManagerImpl> secondaryPairing = new PairingManagerImpl(secondary);

    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    ASSERT_NE(port, 0);
    // Success here means that pairing has begun. The connection itself comes about while pumping,
    // which is why it is awaited separately below.
    ASSERT_EQ(primaryPairing->BeginPairing(new DirectPairReceiver(port), nullptr), PairingResult::Success);
    ASSERT_EQ(secondaryPairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), port), nullptr),
              PairingResult::Success);

    // Both ends live in this one test, so each wait drives the sockets, the sync managers and the
    // pairing managers of both sides until the condition holds.
    auto pump = [&](auto done) {
        return PumpUntil({primary->GetXSocketManager().get(), secondary->GetXSocketManager().get(),
                          primary->GetInternalSyncManager().get(), primary->GetSyncManager().get(),
                          secondary->GetInternalSyncManager().get(), secondary->GetSyncManager().get(),
                          primaryPairing.get(), secondaryPairing.get()},
                         done);
    };
    // Waits for both ends, as one may report the connection before the other does.
    ASSERT_TRUE(pump([&] {
        return primary->GetPairedConnection()->IsConnected() && secondary->GetPairedConnection()->IsConnected();
    }));

    // The pairing handshake gave the secondary the primary's user.
    const ref_ptr<User>& primaryUser = primary->GetLocalUser();
    const ref_ptr<User>& secondaryUser = secondary->GetLocalUser();
    EXPECT_EQ(secondaryUser->GetID(), primaryUser->GetID());
    EXPECT_EQ(secondaryUser->GetName()->GetString(), primaryUser->GetName()->GetString());
    EXPECT_EQ(secondary->GetUserPresenceManager()->GetName()->GetString(), "UnknownUser");

    // Each element has its own name, so finding it shows which side and which tree it came from.
    // Plain elements cross in both directions, and the rename starts at the secondary.
    primary->GetSyncManager()->GetRootObject()->CreateBoolElement(new XString("fromPrimary"), true);
    primary->GetInternalSyncManager()->GetRootObject()->CreateBoolElement(new XString("internalFromPrimary"), true);
    secondary->GetSyncManager()->GetRootObject()->CreateBoolElement(new XString("fromSecondary"), false);
    secondary->GetUserPresenceManager()->SetName(new XString("Bea"));

    ASSERT_TRUE(pump([&] {
        // All four results are awaited together, so the order in which they arrive does not
        // matter.
        return HasChild(secondary->GetSyncManager(), "fromPrimary") &&
               HasChild(secondary->GetInternalSyncManager(), "internalFromPrimary") &&
               HasChild(primary->GetSyncManager(), "fromSecondary") &&
               secondaryUser->GetName()->GetString() == "Bea";
    }));
    // Checked after "internalFromPrimary" has arrived: by then the internal tree is known to
    // deliver, so a missing element means separation and not delay.
    EXPECT_FALSE(HasChild(secondary->GetInternalSyncManager(), "fromPrimary")) << "the trees stay apart";
    // Read without further pumping: once the secondary's user shows "Bea", the primary is expected
    // to have the name already.
    EXPECT_EQ(primaryUser->GetName()->GetString(), "Bea");
    EXPECT_EQ(primary->GetUserPresenceManager()->GetName()->GetString(), "Bea");

    // Lets go of the pairing managers first, then detaches the sockets while both contexts still
    // exist.
    primaryPairing = nullptr;
    secondaryPairing = nullptr;
    secondary->GetPairedConnection()->SetSocket(nullptr);
    primary->GetPairedConnection()->SetSocket(nullptr);
}

} // namespace
