// ctest: labels=net,tsan
// The pairing manager between real client contexts over loopback: its transitions with a
// maker whose answers the test sets, direct pairing, keys, and visual pairing from a
// photographed tag.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Client/Core/Pairing/PairingHandshakeLogic.h"
#include "Public/VisualPairConnector.h"
#include "Client/Core/Pairing/VisualPairReceiverImpl.h"
#include "Net/Pairing/PairingTestKit.h"
#include "Private/Sessions/UserImpl.h"
#include "Public/ObjectElement.h"
#include "Public/SyncManager.h"
#include "Support/TestLog.h"
#include "Unit/Pairing/CameraImage.h"

using namespace Korvix;
using Korvix::Test::Connector;
using Korvix::Test::FakeMaker;
using Korvix::Test::HeldUdpPort;
using Korvix::Test::PairingClient;
using Korvix::Test::PumpClients;
using Korvix::Test::Receiver;
using Korvix::Test::RecordingPairingListener;
using Korvix::Test::TestReceiver;

namespace
{

// A listener's recorded calls are compared with an Events value as a whole, so a missing call, an
// extra one and a wrong order all fail the check, not just a wrong result.
typedef std::vector<std::string> Events;

// A primary and a secondary client, a free port, two listeners.
struct Rig
{
    // The secondary keeps its fresh state, while the primary's user gets a name and a mute flag
    // that later checks look for. A secondary that reports "Ada" after pairing must have taken
    // that name from the primary.
    Rig() : primary(ClientRole::Primary), secondary(ClientRole::Secondary), port(Korvix::Test::FindFreeUdpPort())
    {
        primary.LocalUser()->SetName(new XString("Ada"));
        primary.LocalUser()->SetMuteState(true);
    }

    // Drives both clients until done() holds; callers assert the result. A socket manager that
    // belongs to neither client makes no progress unless it is passed in others, as the cases with
    // a separate far side do.
    template <typename Predicate>
    bool Pump(Predicate done, std::vector<IUpdateable*> others = {})
    {
        return PumpClients({&primary, &secondary}, done, others);
    }

    // Frames enough for anything already sent to have arrived, without a condition.
    void Frames(int count)
    {
        // The predicate is true from the start, so one Pump call amounts to one frame. The first
        // transition case relies on this: Frames(3) must raise the maker's m_readyAsked by exactly
        // 3.
        for (int i = 0; i < count; ++i)
        {
            Pump([] { return true; });
        }
    }

    // The count covers the Rig's whole life, so an expectation of 1 also proves that an earlier
    // step did not log the same text.
    size_t Lines(const std::string& fragment) { return log.Writer().Count(fragment); }

    // Declared before the clients, so it is constructed first and destroyed last; lines logged
    // while the clients start up or shut down still have a logger to go to.
    Korvix::Test::ScopedTestLogger log;
    PairingClient primary;
    PairingClient secondary;
    unsigned short port;
    // With two listeners a test can give them to different requests and then see which request was
    // reported and which stayed silent.
    RecordingPairingListener first;
    RecordingPairingListener second;
};

// This line marks the moment a receiver really starts to listen. Its absence shows that a request
// is still waiting, and a count of 1 shows that listening began once.
std::string Listening(unsigned short port)
{
    return "Listening for connections on port " + std::to_string(port);
}

// The name is a sentence for the failure trace; run holds the whole scenario and gets a Rig of its
// own.
struct TransitionCase
{
    const char* name;
    std::function<void(Rig&)> run;
};

// No state passes from one case to the next, so they may run in any order or alone. Those that
// need a far side or a held port create it locally inside the lambda.
const TransitionCase kTransitions[] = {
    {"a maker that is not ready waits, asked every frame, and starts in the first frame it is",
     [](Rig& r) {
         ref_ptr<FakeMaker> maker = Receiver(r.port, false);
         // Success here means the request was taken, not that pairing has started: IsPairing stays
         // false until the maker is ready.
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(maker, &r.first), PairingResult::Success);
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         // The baseline is read after BeginPairing, so the check holds however often that call
         // itself asked the maker.
         const int asked = maker->m_readyAsked;
         r.Frames(3);
         EXPECT_EQ(maker->m_readyAsked, asked + 3);
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         EXPECT_EQ(r.Lines(Listening(r.port)), 0u);

         // Cancelling a waiting request changes nothing.
         r.primary.m_pairing->CancelPairing();
         // The maker turns ready after the cancel. That the next frame starts listening proves the
         // waiting request survived CancelPairing, which acts on a started pairing.
         maker->m_ready = true;
         r.Frames(1);
         EXPECT_TRUE(r.primary.m_pairing->IsPairing());
         EXPECT_EQ(r.Lines(Listening(r.port)), 1u);
         EXPECT_TRUE(r.first.m_events.empty());
     }},
    {"a second request while waiting replaces the first, whose listener hears nothing",
     [](Rig& r) {
         ref_ptr<FakeMaker> a = Receiver(r.port, false);
         ref_ptr<FakeMaker> b = Receiver(r.port, false);
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(a, &r.first), PairingResult::Success);
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(b, &r.second), PairingResult::Success);
         // The replaced maker is made ready while b is not. If the manager still held a, the next
         // two frames would start it, and both the ask count and IsPairing would show it.
         a->m_ready = true;
         const int aAsked = a->m_readyAsked;
         r.Frames(2);
         EXPECT_EQ(a->m_readyAsked, aAsked) << "the replaced maker is no longer asked";
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         b->m_ready = true;
         r.Frames(1);
         EXPECT_TRUE(r.primary.m_pairing->IsPairing());

         // A request while listening is refused and changes nothing.
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(a, &r.first), PairingResult::AlreadyPairing);
         // The cancel ends b's pairing, so the second listener gets the failure. The first stays
         // empty, which also shows that the refused request just above did not install its
         // listener.
         r.primary.m_pairing->CancelPairing();
         EXPECT_TRUE(r.first.m_events.empty());
         EXPECT_EQ(r.second.m_events, (Events{"failed:1"}));
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
     }},
    {"a connector without addresses: returned at once, or told when it becomes ready",
     [](Rig& r) {
         // A ready maker is examined inside the call, so the error is the return value and the
         // listener is not told as well. A caller has to handle both routes, since the same
         // mistake reaches the listener when the maker becomes ready later.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(Connector({}, r.port), &r.first), PairingResult::NoAddresses);
         ref_ptr<FakeMaker> later = Connector({}, r.port, false);
         // An unready maker is not asked for its addresses yet, so this returns Success; the
         // missing addresses come out as "failed:6" in the frame that finds it ready.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(later, &r.second), PairingResult::Success);
         later->m_ready = true;
         r.Frames(1);
         EXPECT_TRUE(r.first.m_events.empty());
         EXPECT_EQ(r.second.m_events, (Events{"failed:6"}));
         EXPECT_FALSE(r.secondary.m_pairing->IsPairing());
     }},
    {"a null maker, a null address or port 0 start nothing",
     [](Rig& r) {
         // All failures in this case come back from the call itself, so the same listener can be
         // passed throughout and must still be empty at the end.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(nullptr, &r.first), PairingResult::CannotConnect);
         EXPECT_EQ(r.Lines("Null pair maker passed to BeginPairing"), 1u);
         // The null address ends the set-up; the attempt started before it is dropped.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(Connector({"127.0.0.1", "<null>"}, r.port), &r.first),
                   PairingResult::CannotConnect);
         // Indexes count from 0: address 0 is valid and its attempt had already begun when index 1
         // turned out to be null.
         EXPECT_EQ(r.Lines("The pair maker gave no address for index 1"), 1u);
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(Connector({"127.0.0.1"}, 0), &r.first),
                   PairingResult::CannotConnect);
         EXPECT_EQ(r.Lines("Cannot connect to remote client at 127.0.0.1: the port is 0"), 1u);
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(Receiver(0), &r.first), PairingResult::CannotListen);
         EXPECT_EQ(r.Lines("Cannot listen for pairing connections on port 0"), 1u);
         EXPECT_FALSE(r.secondary.m_pairing->IsPairing());
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         // These frames give the dropped attempt to the first address time to report. If it were
         // still attached to the request, its outcome would reach the listener here.
         r.Frames(2);
         EXPECT_TRUE(r.first.m_events.empty());
     }},
    {"several addresses: one connection each, the first success wins and the others are closed",
     [](Rig& r) {
         // The far side is a bare socket manager with handshake logic rather than a full client,
         // which lets the test choose the user it lends (ID 77) and count its connections. It
         // needs pumping explicitly.
         ref_ptr<XSocketManager> far = XSocketManager::Create();
         const ref_ptr<User> farUser(new UserImpl("Far", 77, false));
         TestReceiver receiver(far, r.port, new PairingHandshakeLogic(farUser, true));
         // The three entries all lead to the same receiver, and one address appears twice on
         // purpose: duplicates are not merged, so three attempts are expected.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(Connector({"127.0.0.1", "localhost", "127.0.0.1"}, r.port),
                                                       &r.first),
                   PairingResult::Success);
         const std::vector<Korvix::Test::LogLine> lines = r.log.Writer().Lines();
         std::vector<std::string> attempts;
         for (const Korvix::Test::LogLine& line : lines)
         {
             if (line.text.find("Attempting to connect to remote client at") != std::string::npos)
             {
                 attempts.push_back(line.text.substr(line.text.find("at ") + 3));
             }
         }
         const std::string p = std::to_string(r.port);
         EXPECT_EQ(attempts, (Events{"127.0.0.1:" + p, "localhost:" + p, "127.0.0.1:" + p}));
         ASSERT_TRUE(r.Pump([&] { return !r.first.m_events.empty(); }, {far.get()}));
         EXPECT_EQ(r.first.m_events, (Events{"succeeded"}));
         EXPECT_TRUE(r.secondary.IsPaired());
         // The secondary drops its own user for the one the winning handshake supplied, hence the
         // far side's ID.
         EXPECT_EQ(r.secondary.LocalUser()->GetID(), 77);
         // The far side saw three connections; every one but the paired one is closed.
         ASSERT_TRUE(r.Pump([&] { return receiver.m_accepted == 3 && receiver.m_closed + receiver.m_failed == 2; },
                            {far.get()}));
         // The two losing connections have ended by now, and their ends must not reach the
         // listener as failures after the success.
         EXPECT_EQ(r.first.m_events.size(), 1u);
         EXPECT_TRUE(r.secondary.IsPaired());
         // Setting a null socket ends the pairing while the far manager and its receiver still
         // exist; both are locals of this lambda and are destroyed before the Rig.
         r.secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
     }},
    {"several addresses that all fail give exactly one failure, after the last",
     [](Rig& r) {
         ref_ptr<XSocketManager> far = XSocketManager::Create();
         // A receiver still unpaired itself cannot lend its user.
         const ref_ptr<User> invalid(new UserImpl());
         TestReceiver receiver(far, r.port, new PairingHandshakeLogic(invalid, true));
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(Connector({"127.0.0.1", "localhost", "127.0.0.1"}, r.port),
                                                       &r.first),
                   PairingResult::Success);
         // The wait ends at the first event, and the three handshake failures must already be
         // logged by then. A failure reported after the first or second attempt would leave that
         // count short.
         ASSERT_TRUE(r.Pump([&] { return !r.first.m_events.empty(); }, {far.get()}));
         EXPECT_EQ(r.Lines("Handshake Failed: Invalid User ID"), 3u);
         EXPECT_EQ(r.first.m_events, (Events{"failed:5"}));
         EXPECT_FALSE(r.secondary.m_pairing->IsPairing());
         // A failed handshake must leave the secondary's user untouched, so its ID is still the
         // invalid one an unpaired secondary starts with.
         EXPECT_EQ(r.secondary.LocalUser()->GetID(), User::kInvalidUserID);
     }},
    {"cancel while listening reports once and the port stops accepting",
     [](Rig& r) {
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), &r.first),
                   PairingResult::Success);
         r.primary.m_pairing->CancelPairing();
         // The first cancel already ended the request and told the listener, so the repeat finds
         // nothing to end and must not add a second "failed:1".
         r.primary.m_pairing->CancelPairing();
         EXPECT_EQ(r.first.m_events, (Events{"failed:1"}));
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         // Connecting starts normally even though nobody listens any more, so the call returns
         // Success and the failure follows through the listener. This is how the test sees from
         // outside that the port was really closed.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port),
                                                       &r.second),
                   PairingResult::Success);
         ASSERT_TRUE(r.Pump([&] { return !r.second.m_events.empty(); }));
         EXPECT_EQ(r.second.m_events, (Events{"failed:5"}));
         EXPECT_FALSE(r.primary.IsPaired());
     }},
    {"a receiver whose port another program holds fails once, later, and can listen again once it is free",
     [](Rig& r) {
         // The port is taken before BeginPairing so that opening it must fail. It stays taken
         // until the explicit Release below, which frees it for the second attempt.
         HeldUdpPort held(r.port);
         ASSERT_TRUE(held.IsHeld());
         // The port is opened on the network thread, so the failure arrives in a frame.
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), &r.first),
                   PairingResult::Success);
         ASSERT_TRUE(r.Pump([&] { return !r.first.m_events.empty(); }));
         EXPECT_EQ(r.first.m_events, (Events{"failed:2"}));
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         EXPECT_EQ(r.Lines("Cannot listen for pairing connections on port " + std::to_string(r.port)), 1u);
         held.Release();

         // The retry reports to the other listener, so the first one's size of 1 at the end proves
         // that the old request stayed finished.
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), &r.second),
                   PairingResult::Success);
         // A null listener is allowed: the pairing runs as usual and its outcome is simply not
         // reported on this side.
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port),
                                                       nullptr),
                   PairingResult::Success);
         ASSERT_TRUE(r.Pump([&] { return !r.second.m_events.empty(); }));
         EXPECT_EQ(r.second.m_events, (Events{"succeeded"}));
         EXPECT_EQ(r.first.m_events.size(), 1u);
     }},
    {"a listener may begin a new pairing from inside its call",
     [](Rig& r) {
         // Another port: the one just closed stays bound for a moment.
         const unsigned short port2 = Korvix::Test::FindFreeUdpPort();
         // Starts as a value other than the expected Success, so a hook that never ran would fail
         // the check instead of passing unnoticed.
         PairingResult fromInside = PairingResult::Cancelled;
         // The nested request can succeed only if the manager has left its pairing state before it
         // calls the listener; otherwise it would answer AlreadyPairing.
         r.first.m_hook = [&] {
             fromInside = r.primary.m_pairing->BeginPairing(new DirectPairReceiver(port2), &r.second);
         };
         EXPECT_EQ(r.primary.m_pairing->BeginPairing(Receiver(r.port), &r.first), PairingResult::Success);
         // The cancel calls the listener before it returns, so fromInside is already set on the
         // following lines without pumping a frame. IsPairing must then be true: the cancel may
         // not wipe out the request begun inside it.
         r.primary.m_pairing->CancelPairing();
         EXPECT_EQ(r.first.m_events, (Events{"failed:1"}));
         EXPECT_EQ(fromInside, PairingResult::Success);
         EXPECT_TRUE(r.primary.m_pairing->IsPairing());

         // The new request pairs; inside its success the client is paired, so a further
         // request is refused.
         PairingResult afterSuccess = PairingResult::Success;
         // Inside the success call the client must already count as paired. The refusal is what
         // shows it, so afterSuccess starts as Success to expose a hook that did not run.
         r.second.m_hook = [&] {
             afterSuccess = r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), nullptr);
         };
         EXPECT_EQ(r.secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), port2),
                                                       nullptr),
                   PairingResult::Success);
         // The two sides may finish in different frames, so the wait also covers the secondary,
         // which has no listener here.
         ASSERT_TRUE(r.Pump([&] { return !r.second.m_events.empty() && r.secondary.IsPaired(); }));
         EXPECT_EQ(r.second.m_events, (Events{"succeeded"}));
         EXPECT_EQ(afterSuccess, PairingResult::AlreadyPairing);
         EXPECT_FALSE(r.primary.m_pairing->IsPairing());
         EXPECT_EQ(r.Lines("Cannot begin pairing: this client is already paired"), 1u);
     }},
};

// An empty fixture that just carries the parameter type; state lives in the Rig built by the test
// body, not in the fixture.
class PairingTransitionTest : public ::testing::TestWithParam<TransitionCase>
{
};

TEST_P(PairingTransitionTest, Runs)
{
    SCOPED_TRACE(GetParam().name);
    Rig rig;
    // Stops before the scenario runs, because a receiver on port 0 cannot listen and the case
    // would then fail for unrelated reasons.
    ASSERT_NE(rig.port, 0);
    GetParam().run(rig);
}

INSTANTIATE_TEST_SUITE_P(Cases, PairingTransitionTest, ::testing::ValuesIn(kTransitions),
                         [](const ::testing::TestParamInfo<TransitionCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the sentences cannot be used. The index gives Case0,
                             // Case1 and so on; a case inserted in the middle renames those after
                             // it, while the trace still prints the sentence.
                             return "Case" + std::to_string(info.index);
                         });

// Stored pairing info and reconnecting have fixed answers in this manager: nothing is stored and
// connecting does not begin. The clear and cancel calls must be harmless when there is nothing to
// act on.
TEST(PairingManagerTest, AnswersTheBindingsFixedQuestions)
{
    Rig rig;
    PairingManager& manager = *rig.primary.m_pairing;
    EXPECT_FALSE(manager.HasPairingInfo());
    manager.ClearPairingInfo();
    EXPECT_FALSE(manager.BeginConnecting(&rig.first));
    manager.CancelConnecting();
    EXPECT_FALSE(manager.IsConnected());
    EXPECT_FALSE(manager.IsPairing());

    // Reflected as the client core finds it: a PairingManager that is also updateable.
    EXPECT_TRUE(IsA<PairingManagerImpl>(&manager));
    // A base subobject may sit at a different address from the whole object, so the reflected
    // pointer is compared with one converted by static_cast, not with the address of manager.
    EXPECT_EQ(reflection_cast<IUpdateable>(&manager), static_cast<IUpdateable*>(rig.primary.m_pairing.get()));
    EXPECT_EQ(PairingManager::MyTypeInfo().GetName(), "PairingManager");
    EXPECT_EQ(PairingManagerImpl::MyTypeInfo().GetName(), "PairingManagerImpl");
}

// A secondary pairs directly with its primary: it takes over the primary's user, and
// presence keeps the two in step both ways.
TEST(PairingManagerTest, DirectPairingGivesTheSecondaryThePrimarysUser)
{
    Rig r;
    // Read before pairing, so it serves as the reference for both sides: the secondary must arrive
    // at this ID and the primary must not leave it.
    const int primaryID = r.primary.LocalUser()->GetID();
    struct Seen
    {
        int id;
        std::string name;
        bool muted;
        std::string presenceName;
    } seen = {0, "", false, ""};
    // Copies the values during the success call instead of reading them after the pump, by which
    // time later frames could have filled them in. The listener may thus rely on the user and the
    // presence manager being switched over already.
    r.second.m_hook = [&] {
        const ref_ptr<User>& user = r.secondary.LocalUser();
        seen = {user->GetID(), user->GetName()->GetString(), user->GetMuteState(),
                r.secondary.m_context->GetUserPresenceManager()->GetName()->GetString()};
    };

    EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), &r.first), PairingResult::Success);
    EXPECT_EQ(r.Lines(Listening(r.port)), 1u);
    EXPECT_TRUE(r.primary.m_pairing->IsPairing());
    EXPECT_EQ(r.secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port),
                                                  &r.second),
              PairingResult::Success);
    EXPECT_EQ(r.Lines("Attempting to connect to remote client at 127.0.0.1:" + std::to_string(r.port)), 1u);

    // Waits for both listeners, since one side can complete its handshake before the other side's
    // answer has been handled.
    ASSERT_TRUE(r.Pump([&] { return !r.first.m_events.empty() && !r.second.m_events.empty(); }));
    EXPECT_EQ(r.first.m_events, (Events{"succeeded"}));
    EXPECT_EQ(r.second.m_events, (Events{"succeeded"}));
    // Already inside the success call.
    EXPECT_EQ(seen.id, primaryID);
    EXPECT_EQ(seen.name, "Ada");
    EXPECT_TRUE(seen.muted);
    EXPECT_EQ(seen.presenceName, "Ada");
    EXPECT_TRUE(r.primary.m_pairing->IsConnected());
    EXPECT_TRUE(r.secondary.m_pairing->IsConnected());
    EXPECT_FALSE(r.primary.m_pairing->IsPairing());
    EXPECT_FALSE(r.secondary.m_pairing->IsPairing());
    EXPECT_EQ(r.primary.LocalUser()->GetID(), primaryID) << "the primary keeps its user";

    // Presence both ways.
    r.secondary.m_context->GetUserPresenceManager()->SetName(new XString("Bea"));
    // The rename is made on the secondary and has to show on both local users: on the primary
    // through the connection, and on the secondary itself.
    ASSERT_TRUE(r.Pump([&] {
        return r.primary.LocalUser()->GetName()->GetString() == "Bea" &&
               r.secondary.LocalUser()->GetName()->GetString() == "Bea";
    }));
    // The opposite direction uses the mute flag, which the Rig set to true, so seeing false on the
    // secondary proves that a change made after pairing arrived.
    r.primary.m_context->GetUserPresenceManager()->SetMuteState(false);
    ASSERT_TRUE(r.Pump([&] { return !r.secondary.LocalUser()->GetMuteState(); }));

    // Both trees travel on the paired connection.
    r.secondary.m_context->GetSyncManager()->GetRootObject()->CreateIntElement(new XString("fromSecondary"), 5);
    ASSERT_TRUE(r.Pump([&] {
        return static_cast<bool>(r.primary.m_context->GetSyncManager()->GetRootObject()->GetElement(
            new XString("fromSecondary")));
    }));

    // Paired: a new request is refused with a warning.
    EXPECT_EQ(r.secondary.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port), nullptr),
              PairingResult::AlreadyPairing);
    EXPECT_EQ(r.log.Writer().Count("Cannot begin pairing: this client is already paired",
                                   static_cast<int>(LogSeverity::Warning)),
              1u);

    // Only the secondary's end is closed here. The primary learns of it through the network, so
    // frames must pass before IsPaired and IsConnected turn false.
    r.secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
    ASSERT_TRUE(r.Pump([&] { return !r.primary.IsPaired(); }));
    EXPECT_FALSE(r.primary.m_pairing->IsConnected());
}

// A primary that connects keeps the user it joined its session with.
TEST(PairingManagerTest, APrimaryThatConnectsKeepsItsUser)
{
    Rig r;
    // This client takes the place of the Rig's secondary, which Rig::Pump would drive instead; the
    // pump below therefore names the two clients itself.
    PairingClient other(ClientRole::Primary);
    const int ownID = other.LocalUser()->GetID();
    EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), nullptr), PairingResult::Success);
    RecordingPairingListener listener;
    EXPECT_EQ(other.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port), &listener),
              PairingResult::Success);
    ASSERT_TRUE(PumpClients({&r.primary, &other}, [&] { return !listener.m_events.empty(); }));
    EXPECT_EQ(listener.m_events, (Events{"succeeded"}));
    EXPECT_EQ(other.LocalUser()->GetID(), ownID);
    // The default name shows that this client did not take over "Ada" from the receiver, which a
    // secondary would have done.
    EXPECT_EQ(other.LocalUser()->GetName()->GetString(), "UnknownUser");
    other.m_context->GetPairedConnection()->SetSocket(nullptr);
}

// Whoever reaches a direct receiver first becomes the paired device, so what it claims
// in its sync identity is held to a secondary's rank: a claim of the server's rank is
// refused and the paired connection closed.
TEST(PairingManagerTest, APairedDeviceThatClaimsTheServersRankIsRefused)
{
    Rig r;
    // The stranger's own sync managers stay silent; the test speaks for them.
    PairingClient stranger(ClientRole::Secondary);
    const ref_ptr<NetworkConnection> paired = stranger.m_context->GetPairedConnection();
    // The stranger's managers are detached before pairing starts, so neither can send its own
    // identity ahead of the forged one. Both have to go, as each would otherwise speak on this
    // connection.
    stranger.m_context->GetSyncManager()->RemoveConnection(paired);
    stranger.m_context->GetInternalSyncManager()->RemoveConnection(paired);

    EXPECT_EQ(r.primary.m_pairing->BeginPairing(new DirectPairReceiver(r.port), &r.first), PairingResult::Success);
    EXPECT_EQ(stranger.m_pairing->BeginPairing(new DirectPairConnector(new XString("127.0.0.1"), r.port), &r.second),
              PairingResult::Success);
    ASSERT_TRUE(PumpClients({&r.primary, &stranger},
                            [&] { return !r.first.m_events.empty() && !r.second.m_events.empty(); }));
    ASSERT_EQ(r.first.m_events, (Events{"succeeded"}));
    ASSERT_TRUE(r.primary.IsPaired());

    // The receiver reads the fields by position, so the order and width of these writes matter:
    // two bytes, an integer, a string and an integer. Reordering them would test a malformed
    // message instead of a refused rank.
    ref_ptr<NetworkOutMessage> identity = paired->CreateMessage(MessageID::SyncData);
    identity->Write(static_cast<unsigned char>(0)); // identity
    // A lower number is a higher rank. The server's level is 0 and the paired connection allows 2,
    // so this claim is above the limit and has to be refused.
    identity->Write(static_cast<unsigned char>(Sync::AuthorityLevel::Server));
    identity->Write(static_cast<int>(0x5151));
    identity->Write(std::string("stranger"));
    identity->Write(static_cast<int>(99));
    ASSERT_TRUE(paired->Send(identity, MessagePriority::Medium, MessageReliability::ReliableOrdered,
                             MessageChannel::Default, true));

    // The pairing itself had succeeded, so the refusal shows up as the primary losing its paired
    // connection, not as a failure at the listener.
    ASSERT_TRUE(PumpClients({&r.primary, &stranger}, [&] { return !r.primary.IsPaired(); }));
    EXPECT_EQ(r.log.Writer().Count("Sync peer stranger at", static_cast<int>(LogSeverity::Error)), 1u);
    EXPECT_EQ(r.log.Writer().Count("refused: an identity claiming authority level 0, a higher rank than its "
                                   "connection allows (2)",
                                   static_cast<int>(LogSeverity::Error)),
              1u);
}

// A keyed receiver refuses connectors without its key and keeps listening; the right one
// pairs. No key ever reaches the log.
TEST(PairingManagerTest, KeyedReceiverRefusesStrangersAndWaitsForTheRightConnector)
{
    Rig r;
    PairingInfo offer = VisualPairReceiverImpl::CreateLocalOffer();
    // The offer's addresses and port are replaced so that pairing stays on loopback and on the
    // Rig's port; its keys are left as created.
    offer.SetAddresses({IPAddressV4(std::string("127.0.0.1"))});
    offer.SetPort(r.port);
    const int localKey = offer.GetLocalKey();
    const int remoteKey = offer.GetRemoteKey();
    EXPECT_EQ(r.primary.m_pairing->BeginPairing(new VisualPairReceiverImpl(offer), &r.first), PairingResult::Success);

    // The XOR flips fixed bits, so that key always differs from the real one. The off-by-one key
    // steps down from 2147483647 to 2147483646 at the top of the range, because adding 1 there
    // would overflow a signed int. In both cases the remote key is right, so one wrong key is
    // enough for a refusal.
    struct Stranger
    {
        const char* what;
        int localKey;
        int remoteKey;
    } const strangers[] = {
        {"no key", 0, 0},
        {"wrong key", localKey ^ 0x5a5a, remoteKey},
        {"a key off by one", localKey == 2147483647 ? localKey - 1 : localKey + 1, remoteKey},
    };
    // Grows with each stranger because the log keeps the earlier refusals; the third round waits
    // for a total of three lines.
    size_t refusals = 0;
    for (const Stranger& s : strangers)
    {
        SCOPED_TRACE(s.what);
        PairingClient stranger(ClientRole::Secondary);
        ref_ptr<FakeMaker> maker = Connector({"127.0.0.1"}, r.port);
        maker->m_localKey = s.localKey;
        maker->m_remoteKey = s.remoteKey;
        EXPECT_EQ(stranger.m_pairing->BeginPairing(maker, nullptr), PairingResult::Success);
        ++refusals;
        // The offer's keys key the link itself, so the receiver's reliable-UDP layer
        // refuses a stranger before any handshake: one error line naming the stranger's
        // address (the stranger's own lines name the receiver's port).
        const auto refusedByReceiver = [&]() {
            size_t count = 0;
            // The trailing colon ends the port number, so with port 5000 a line about port 50001
            // is not mistaken for the receiver's own port.
            const std::string ownPort = "127.0.0.1|" + std::to_string(r.port) + ":";
            for (const Korvix::Test::LogLine& line : r.log.Writer().Lines())
            {
                if (line.severity == LogSeverity::Error &&
                    line.text.find("Closed the connection with 127.0.0.1|") != std::string::npos &&
                    line.text.find(ownPort) == std::string::npos)
                {
                    ++count;
                }
            }
            return count;
        };
        // Waits for the stranger's own attempt to end as well as for the receiver's refusal, so
        // the client is not destroyed at the end of the round in the middle of pairing.
        ASSERT_TRUE(PumpClients({&r.primary, &stranger}, [&] {
            return refusedByReceiver() == refusals && !stranger.IsPaired() && !stranger.m_pairing->IsPairing();
        }));
        // A refusal must cost the receiver nothing: it keeps its request and port, and its
        // listener hears nothing. The connector with the right keys below depends on that same
        // request still being open.
        EXPECT_TRUE(r.primary.m_pairing->IsPairing()) << "still listening";
        EXPECT_FALSE(r.primary.IsPaired());
        EXPECT_TRUE(r.first.m_events.empty());
    }

    ref_ptr<FakeMaker> right = Connector({"127.0.0.1"}, r.port);
    right->m_localKey = localKey;
    right->m_remoteKey = remoteKey;
    EXPECT_EQ(r.secondary.m_pairing->BeginPairing(right, &r.second), PairingResult::Success);
    ASSERT_TRUE(r.Pump([&] { return !r.second.m_events.empty() && !r.first.m_events.empty(); }));
    EXPECT_EQ(r.first.m_events, (Events{"succeeded"}));
    EXPECT_EQ(r.second.m_events, (Events{"succeeded"}));
    EXPECT_EQ(r.secondary.LocalUser()->GetName()->GetString(), "Ada");

    // Both spellings are searched, decimal and hexadecimal, after the successful pairing, so the
    // log covers the refusals as well as the accepted link. The cast gives %x its unsigned
    // argument, and a negative key then prints as at most 8 digits, which fit the buffer.
    for (int key : {localKey, remoteKey})
    {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned int>(key));
        EXPECT_FALSE(r.log.Writer().Contains(std::to_string(key))) << "a key in the log";
        EXPECT_FALSE(r.log.Writer().Contains(hex)) << "a key in the log";
    }
    r.secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
}

// Visual pairing end to end: the receiver draws its tag, a camera-like photograph of it
// goes to the connector, which decodes it on its worker and, once ready, connects to the
// receiver's address and port; the pairing completes with the keys checked.
TEST(PairingManagerTest, VisualPairingFromAPhotographedTag)
{
    Rig r;
    PairingInfo offer = VisualPairReceiverImpl::CreateLocalOffer();
    offer.SetAddresses({IPAddressV4(std::string("127.0.0.1"))});
    offer.SetPort(r.port);
    const ref_ptr<VisualPairReceiver> receiver(new VisualPairReceiverImpl(offer));
    // The receiver already has its address, port and keys, so it listens from this call on and is
    // ready before the connector has seen a tag.
    EXPECT_EQ(r.primary.m_pairing->BeginPairing(receiver, &r.first), PairingResult::Success);
    EXPECT_TRUE(r.primary.m_pairing->IsPairing());

    const ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
    // The connector is accepted without a target and waits like any maker that is not ready; the
    // manager asks it again in later frames, so no further BeginPairing call follows the decoding.
    EXPECT_EQ(r.secondary.m_pairing->BeginPairing(connector, &r.second), PairingResult::Success);
    EXPECT_FALSE(r.secondary.m_pairing->IsPairing()) << "waits for a tag";

    const ref_ptr<TagImage> tag = receiver->CreateTagImage();
    ASSERT_NE(tag, nullptr);
    Korvix::Test::CameraImage photo = Korvix::Test::Photograph(*tag, Korvix::Test::CameraLook{3, 32, 4, 16});
    // A true result means the image was accepted, not that a tag was found. Decoding runs on the
    // worker, and its outcome shows up later, when the connector becomes ready during the pump.
    ASSERT_TRUE(connector->ProcessImage(photo.pixels.data(), photo.width, photo.height, photo.bytesPerPixel));
    photo.pixels.assign(photo.pixels.size(), 0); // the connector keeps its own copy

    ASSERT_TRUE(r.Pump([&] { return !r.first.m_events.empty() && !r.second.m_events.empty(); }));
    EXPECT_EQ(r.first.m_events, (Events{"succeeded"}));
    EXPECT_EQ(r.second.m_events, (Events{"succeeded"}));
    // The connector was created without an address or port, so these values can only have come out
    // of the decoded tag.
    EXPECT_EQ(connector->GetAddress(0)->GetString(), "127.0.0.1");
    EXPECT_EQ(connector->GetPort(), r.port);
    EXPECT_EQ(r.Lines("Attempting to connect to remote client at 127.0.0.1:" + std::to_string(r.port)), 1u);
    EXPECT_EQ(r.secondary.LocalUser()->GetID(), r.primary.LocalUser()->GetID());
    EXPECT_EQ(r.secondary.LocalUser()->GetName()->GetString(), "Ada");
    r.secondary.m_context->GetPairedConnection()->SetSocket(nullptr);
}

} // namespace
