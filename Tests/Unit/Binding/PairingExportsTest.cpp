// The pairing exports called in-process as the managed runtime calls them: the direct
// makers through their own exports and, after their upcasts, through the PairMaker ones;
// the managed pair maker's director (its defaults, the pure-virtual address count and the
// null address, both reported, never thrown); the pairing listener's director with the
// result as a full 32-bit value; and the visual makers' tag image and camera image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Client/Core/Pairing/VisualPairReceiverImpl.h"
#include "Public/Logger.h"
#include "Public/PairMaker.h"
#include "Public/PairingListener.h"
#include "Public/XString.h"
#include "Support/TestLog.h"
#include "Unit/Binding/PairingBindingExports.h"
#include "Unit/Binding/RecordedReports.h"

namespace
{

using Korvix::ref_ptr;

using Korvix::Test::g_reports;
using Korvix::Test::RefCount;
using Korvix::Test::Report;

// Passed to RegisterReportRecorders as its text callback. It answers null for any input, because
// the tests here read string results through TakeText instead.
char* NoText(const char*)
{
    return nullptr;
}

// The text of a string result, which the test then releases; "<null>" for null.
std::string TakeText(void* text)
{
    // The marker lets a table of expected values hold a null answer as ordinary text; building a
    // std::string from a null pointer would be undefined.
    if (text == nullptr)
    {
        return "<null>";
    }
    // The characters are copied before the release, because the reference given up on the next
    // line may be the last one.
    const std::string value = static_cast<Korvix::XString*>(text)->GetString();
    GW_EXPORT(delete_XString)(text);
    return value;
}

// Gives each test an empty list of reports and freshly registered recorders, so that a check for
// no reports speaks of that test alone.
class PairingExportsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list is a global shared by the whole test process, so reports of an earlier test
        // would otherwise still be in it.
        g_reports.clear();
        Korvix::Test::RegisterReportRecorders(NoText);
    }

    // Captures the log for the life of one test; the tag image test counts error lines through its
    // writer.
    Korvix::Test::ScopedTestLogger m_log;
};

// ---- The direct makers ----------------------------------------------------------------

// The exports of one maker class, side by side with the PairMaker ones.
struct MakerExports
{
    // The own exports of each class take the pointer exactly as that class's constructor export
    // returned it, before any upcast.
    unsigned int (*isReceiver)(void*);
    int (*getAddressCount)(void*);
    void* (*getAddress)(void*, int);
    unsigned short (*getPort)(void*);
    void (*update)(void*);
    unsigned int (*isReadyToConnect)(void*);
    // Gives the pointer to use with the PairMaker exports. It adds no reference, so its result
    // isn't released separately.
    void* (*upcast)(void*);
    void (*release)(void*);
};

// The initializers match the fields of MakerExports by position. The types catch some mix-ups, but
// isReceiver and isReadyToConnect share one type and could be swapped unnoticed.
const MakerExports kConnectorExports = {
    GW_EXPORT(DirectPairConnector_IsReceiver),       GW_EXPORT(DirectPairConnector_GetAddressCount),
    GW_EXPORT(DirectPairConnector_GetAddress),       GW_EXPORT(DirectPairConnector_GetPort),
    GW_EXPORT(DirectPairConnector_Update),           GW_EXPORT(DirectPairConnector_IsReadyToConnect),
    GW_EXPORT(DirectPairConnector_SWIGUpcast),       GW_EXPORT(delete_DirectPairConnector),
};

const MakerExports kReceiverExports = {
    GW_EXPORT(DirectPairReceiver_IsReceiver),       GW_EXPORT(DirectPairReceiver_GetAddressCount),
    GW_EXPORT(DirectPairReceiver_GetAddress),       GW_EXPORT(DirectPairReceiver_GetPort),
    GW_EXPORT(DirectPairReceiver_Update),           GW_EXPORT(DirectPairReceiver_IsReadyToConnect),
    GW_EXPORT(DirectPairReceiver_SWIGUpcast),       GW_EXPORT(delete_DirectPairReceiver),
};

// Runs one list of checks over both direct maker classes. Each question is asked twice, once
// through the class's own export and once through the PairMaker export on the upcast pointer, and
// both answers must equal the value in the table.
TEST_F(PairingExportsTest, TheDirectMakersAnswerAlikeThroughTheirOwnExportsAndAsPairMakers)
{
    struct Case
    {
        const char* what;
        const MakerExports* exports;
        // A function and not a finished object, so that each maker is created when its turn comes
        // and is released in the same round of the loop.
        std::function<void*()> make;
        unsigned int receiver;
        int count;
        // Compared with what TakeText returns, so "<null>" here means that a null pointer is
        // expected.
        std::string address;
        unsigned short port;
    };
    // Creates an XString with one reference, which the case that asked for it must release.
    const auto text = [](const char* value) { return GW_EXPORT(new_XString__SWIG_1)(value); };
    const Case cases[] = {
        {"receiver, default port", &kReceiverExports, [] { return GW_EXPORT(new_DirectPairReceiver__SWIG_0)(); }, 1, 0,
         "<null>", 20603},
        {"receiver on 20650", &kReceiverExports, [] { return GW_EXPORT(new_DirectPairReceiver__SWIG_1)(20650); }, 1, 0,
         "<null>", 20650},
        {"receiver on 65535", &kReceiverExports, [] { return GW_EXPORT(new_DirectPairReceiver__SWIG_1)(65535); }, 1, 0,
         "<null>", 65535},
        {"connector, defaults", &kConnectorExports, [] { return GW_EXPORT(new_DirectPairConnector__SWIG_0)(); }, 0, 1,
         "localhost", 20603},
        {"connector to an address", &kConnectorExports,
         [&] {
             void* address = text("10.0.0.7");
             void* connector = GW_EXPORT(new_DirectPairConnector__SWIG_1)(address);
             // The string is released before the connector is ever asked for it. The later address
             // check therefore passes just when the connector kept the text alive by itself.
             GW_EXPORT(delete_XString)(address);
             return connector;
         },
         0, 1, "10.0.0.7", 20603},
        {"connector to an address and port", &kConnectorExports,
         [&] {
             void* address = text("10.0.0.7");
             void* connector = GW_EXPORT(new_DirectPairConnector__SWIG_2)(address, 20700);
             GW_EXPORT(delete_XString)(address);
             return connector;
         },
         0, 1, "10.0.0.7", 20700},
        {"connector to a null address (an empty reference, no report)", &kConnectorExports,
         [] { return GW_EXPORT(new_DirectPairConnector__SWIG_2)(nullptr, 40000); }, 0, 1, "<null>", 40000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The calls below use this pointer, so a failed creation ends the test at the next line
        // and not in a crash.
        void* maker = c.make();
        ASSERT_NE(maker, nullptr);
        EXPECT_EQ(RefCount(maker), 1);
        void* base = c.exports->upcast(maker);
        // The upcast must leave the pointer unchanged: both sets of exports then work on one
        // object with one reference count.
        EXPECT_EQ(base, maker);

        EXPECT_EQ(c.exports->isReceiver(maker), c.receiver);
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(base), c.receiver);
        EXPECT_EQ(c.exports->getAddressCount(maker), c.count);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressCount)(base), c.count);
        EXPECT_EQ(TakeText(c.exports->getAddress(maker, 0)), c.address);
        // Index 5 is past the count of 0 or 1, and yet gives the same answer as index 0: the
        // direct makers don't use the index.
        EXPECT_EQ(TakeText(c.exports->getAddress(maker, 5)), c.address);
        EXPECT_EQ(TakeText(GW_EXPORT(PairMaker_GetAddress)(base, 0)), c.address);
        EXPECT_EQ(c.exports->getPort(maker), c.port);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(base), c.port);
        // Update has no result to compare. The checks after it show that the maker is still ready
        // and its reference count unchanged.
        c.exports->update(maker);
        GW_EXPORT(PairMaker_Update)(base);
        EXPECT_EQ(c.exports->isReadyToConnect(maker), 1u);
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(base), 1u);
        // The direct makers have no keys to offer and answer 0, unlike the visual receiver, whose
        // keys are positive.
        EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKey)(base), 0);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKey)(base), 0);
        // Nothing took a reference that it kept.
        EXPECT_EQ(RefCount(maker), 1);
        // Gives up the one reference counted just above. The base pointer names the same object
        // and mustn't be used after this.
        c.exports->release(maker);
    }
    EXPECT_TRUE(g_reports.empty());

    // Upcasting null must give null, with no report raised, so that a managed caller can convert
    // an empty handle.
    for (void* (*upcast)(void*) : {GW_EXPORT(DirectPairConnector_SWIGUpcast), GW_EXPORT(DirectPairReceiver_SWIGUpcast),
                                   GW_EXPORT(VisualPairReceiver_SWIGUpcast), GW_EXPORT(VisualPairConnector_SWIGUpcast),
                                   GW_EXPORT(PairingListener_SWIGUpcast)})
    {
        EXPECT_EQ(upcast(nullptr), nullptr);
    }
    // Releasing null must do nothing for each of these classes; the check after the loop also
    // demands that it raises no report.
    for (void (*release)(void*) : {GW_EXPORT(delete_DirectPairConnector), GW_EXPORT(delete_DirectPairReceiver),
                                   GW_EXPORT(delete_PairMaker), GW_EXPORT(delete_PairingListener),
                                   GW_EXPORT(delete_TagImage), GW_EXPORT(delete_VisualPairReceiver),
                                   GW_EXPORT(delete_VisualPairConnector)})
    {
        release(nullptr);
    }
    EXPECT_TRUE(g_reports.empty());
}

// Checks that a value set after construction is the one read back, with ports above 32767 to
// expose a signed 16-bit conversion.
TEST_F(PairingExportsTest, TheDirectMakersSettersReplaceAddressAndPortWithTheFull16Bits)
{
    void* connector = GW_EXPORT(new_DirectPairConnector__SWIG_0)();
    void* address = GW_EXPORT(new_XString__SWIG_1)("192.0.2.1");
    GW_EXPORT(DirectPairConnector_SetRemoteAddress)(connector, address);
    GW_EXPORT(delete_XString)(address);
    // As a signed 16-bit value 50001 would come back as 50001 - 65536 = -15535.
    GW_EXPORT(DirectPairConnector_SetRemotePort)(connector, 50001);
    EXPECT_EQ(TakeText(GW_EXPORT(DirectPairConnector_GetAddress)(connector, 0)), "192.0.2.1");
    EXPECT_EQ(GW_EXPORT(DirectPairConnector_GetPort)(connector), 50001);
    // Null isn't ignored here: it replaces the address set before, and the connector then answers
    // null.
    GW_EXPORT(DirectPairConnector_SetRemoteAddress)(connector, nullptr);
    EXPECT_EQ(GW_EXPORT(DirectPairConnector_GetAddress)(connector, 0), nullptr);
    GW_EXPORT(delete_DirectPairConnector)(connector);

    void* receiver = GW_EXPORT(new_DirectPairReceiver__SWIG_0)();
    GW_EXPORT(DirectPairReceiver_SetIncomingPort)(receiver, 65534);
    EXPECT_EQ(GW_EXPORT(DirectPairReceiver_GetPort)(receiver), 65534);
    // Read through the base export as well, so the new port must be visible on the path that takes
    // any PairMaker. A signed conversion would turn 65534 into -2.
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(GW_EXPORT(DirectPairReceiver_SWIGUpcast)(receiver)), 65534);
    GW_EXPORT(delete_DirectPairReceiver)(receiver);
    EXPECT_TRUE(g_reports.empty());
}

// ---- The managed pair maker's director ------------------------------------------------

const char kPureVirtualReport[] = "Attempt to invoke pure virtual method Korvix::PairMaker::GetAddressCount";
// Compared as a whole with the recorded message, so a change of wording in the library makes the
// test fail.
const char kNullAddressReport[] = "Unexpected null return for type Korvix::XStringPtr";

// Puts the same questions to one maker before and after a connect with null callbacks. Both rounds
// must give the defaults without a report, and then exactly two reports for the address count.
TEST_F(PairingExportsTest, AnUnconnectedPairMakerAnswersTheDefaultsAndReportsTheMissingAddressCount)
{
    void* maker = GW_EXPORT(new_PairMaker)();
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(RefCount(maker), 1);

    // Connected with no callbacks at all is the same as not connected.
    for (bool connect : {false, true})
    {
        SCOPED_TRACE(connect ? "connected with null callbacks" : "not connected");
        if (connect)
        {
            GW_EXPORT(PairMaker_director_connect)(maker, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
        }
        // The first round leaves two reports behind; without this the second round would fail its
        // check for none.
        g_reports.clear();
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(maker), 0u);
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiverSwigExplicitPairMaker)(maker), 0u);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetAddress)(maker, 0), nullptr);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressSwigExplicitPairMaker)(maker, 0), nullptr);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(maker), 0);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetPortSwigExplicitPairMaker)(maker), 0);
        GW_EXPORT(PairMaker_Update)(maker);
        GW_EXPORT(PairMaker_UpdateSwigExplicitPairMaker)(maker);
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(maker), 0u);
        EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnectSwigExplicitPairMaker)(maker), 0u);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKey)(maker), 0);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKeySwigExplicitPairMaker)(maker), 0);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKey)(maker), 0);
        EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKeySwigExplicitPairMaker)(maker), 0);
        // A null address from the interface's own default is no managed answer: no report.
        EXPECT_TRUE(g_reports.empty());

        // The one operation without a default: reported through the general raiser, 0,
        // and no C++ exception, neither at the export nor inside the library.
        EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressCount)(maker), 0);
        // Starts at a value the call mustn't give, so the 0 checked below proves that the
        // assignment took place.
        int count = -1;
        // Calls the virtual method directly, as code inside the library would, and so bypasses
        // whatever the export itself might catch.
        EXPECT_NO_THROW(count = static_cast<Korvix::PairMaker*>(maker)->GetAddressCount());
        EXPECT_EQ(count, 0);
        // One report comes from the export and one from the direct call.
        ASSERT_EQ(g_reports.size(), 2u);
        for (const Report& report : g_reports)
        {
            EXPECT_EQ(report.kind, "general 0");
            EXPECT_EQ(report.message, kPureVirtualReport);
        }
    }
    EXPECT_EQ(RefCount(maker), 1);
    GW_EXPORT(delete_PairMaker)(maker);
}

// What the connected director's callbacks answer and record.
struct ManagedMaker
{
    // The members are static because the director takes plain function pointers, which carry no
    // object to keep state in.
    static int calls;
    // The indexes in the order received, which shows that the argument reaches the callback
    // unchanged.
    static std::vector<int> indexes;
    static void* address; // handed out by GetAddress; the test owns its one reference

    // Static members outlive a test, so a test calls this before it connects. It just forgets the
    // address and doesn't release it; the test must have done that already.
    static void Reset()
    {
        calls = 0;
        indexes.clear();
        address = nullptr;
    }

    static unsigned int IsReceiver()
    {
        ++calls;
        return 7; // any non-zero value is true
    }
    static int GetAddressCount()
    {
        ++calls;
        return 3;
    }
    static void* GetAddress(int index)
    {
        ++calls;
        indexes.push_back(index);
        // Hands out the pointer without adding a reference. Whoever keeps it on the native side
        // has to take one, which is what the test measures.
        return address;
    }
    static unsigned short GetPort()
    {
        ++calls;
        // Above 32767, so a signed 16-bit step on the way would change it to -536.
        return 65000;
    }
    static void Update() { ++calls; }
    static unsigned int IsReadyToConnect()
    {
        ++calls;
        return 0x100; // non-zero only above the low byte: still true
    }
    static int GetLocalKey()
    {
        ++calls;
        // Negative, to show that the sign survives the way through the director.
        return -5;
    }
    static int GetRemoteKey()
    {
        ++calls;
        // The largest positive int: losing any of the upper bits would show.
        return 0x7fffffff;
    }
};
int ManagedMaker::calls = 0;
std::vector<int> ManagedMaker::indexes;
void* ManagedMaker::address = nullptr;

// Fills all eight slots. The order must be that of PairMaker_director_connect, since the three int
// callbacks have one type and could be swapped without a compile error.
void ConnectManagedMaker(void* maker)
{
    GW_EXPORT(PairMaker_director_connect)(maker, ManagedMaker::IsReceiver, ManagedMaker::GetAddressCount,
                                          ManagedMaker::GetAddress, ManagedMaker::GetPort, ManagedMaker::Update,
                                          ManagedMaker::IsReadyToConnect, ManagedMaker::GetLocalKey,
                                          ManagedMaker::GetRemoteKey);
}

// Follows each answer from the callback to the export's result, then the ownership of the address,
// the explicit forms, a null address and finally a second connect. The steps share one maker and
// the static ManagedMaker state, so their order matters.
TEST_F(PairingExportsTest, AConnectedPairMakerCallsBackAndConvertsTheAnswers)
{
    ManagedMaker::Reset();
    void* maker = GW_EXPORT(new_PairMaker)();
    ConnectManagedMaker(maker);
    // Set after the connect without harm, because the callback reads the static member when it is
    // called.
    ManagedMaker::address = GW_EXPORT(new_XString__SWIG_1)("198.51.100.4");

    // The callback answers 7, and the export must bring it down to exactly 1.
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(maker), 1u);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressCount)(maker), 3);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(maker), 65000);
    GW_EXPORT(PairMaker_Update)(maker);
    // The callback answers 0x100. Cut to its low byte that would be 0, so the result of 1 shows
    // that the full 32 bits were tested.
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(maker), 1u);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKey)(maker), -5);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKey)(maker), 0x7fffffff);
    // One call for each of the seven exports above; GetAddress hasn't been called yet, so a higher
    // number would mean a callback ran twice.
    EXPECT_EQ(ManagedMaker::calls, 7);

    // The address: the export hands out a reference of its own; inside the library the
    // director's answer holds one too, besides the managed side's.
    void* answered = GW_EXPORT(PairMaker_GetAddress)(maker, 2);
    EXPECT_EQ(answered, ManagedMaker::address);
    // One reference is the test's own, the other came with the answer and is given back on the
    // next line.
    EXPECT_EQ(RefCount(ManagedMaker::address), 2);
    GW_EXPORT(delete_XString)(answered);
    {
        // Goes through the virtual method, whose result is a smart pointer; its reference ends
        // with this block, and the count returns to 1 after it.
        const ref_ptr<Korvix::XString> held = static_cast<Korvix::PairMaker*>(maker)->GetAddress(1);
        EXPECT_EQ(held.get(), ManagedMaker::address);
        EXPECT_EQ(RefCount(ManagedMaker::address), 2);
    }
    EXPECT_EQ(RefCount(ManagedMaker::address), 1);
    // Index 2 came through the export and index 1 through the direct call, one callback each.
    EXPECT_EQ(ManagedMaker::indexes, (std::vector<int>{2, 1}));
    EXPECT_TRUE(g_reports.empty());

    // The explicit forms never reach managed code.
    const int before = ManagedMaker::calls;
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiverSwigExplicitPairMaker)(maker), 0u);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressSwigExplicitPairMaker)(maker, 0), nullptr);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPortSwigExplicitPairMaker)(maker), 0);
    GW_EXPORT(PairMaker_UpdateSwigExplicitPairMaker)(maker);
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnectSwigExplicitPairMaker)(maker), 0u);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKeySwigExplicitPairMaker)(maker), 0);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKeySwigExplicitPairMaker)(maker), 0);
    EXPECT_EQ(ManagedMaker::calls, before);

    // A managed GetAddress that answers null: the null-argument report, and the library
    // sees an empty address.
    GW_EXPORT(delete_XString)(ManagedMaker::address);
    // The release above gave up the last reference, so the pointer is cleared before the callback
    // can hand it out again.
    ManagedMaker::address = nullptr;
    EXPECT_EQ(GW_EXPORT(PairMaker_GetAddress)(maker, 0), nullptr);
    // Holds a real string at first, so that the null found afterwards must come from the call and
    // not from an empty start.
    ref_ptr<Korvix::XString> inside(new Korvix::XString("not replaced yet"));
    EXPECT_NO_THROW(inside = static_cast<Korvix::PairMaker*>(maker)->GetAddress(0));
    EXPECT_EQ(inside, nullptr);
    // The export and the direct call each ask the callback once, and each null answer is reported
    // once.
    ASSERT_EQ(g_reports.size(), 2u);
    for (const Report& report : g_reports)
    {
        EXPECT_EQ(report.kind, "argument 1");
        EXPECT_EQ(report.message, kNullAddressReport);
        EXPECT_FALSE(report.hasParameter);
    }

    // A second connect replaces every callback: null ones turn back to the defaults.
    g_reports.clear();
    // Keeps just the address count. IsReceiver, which answered 1 before, must now answer 0, while
    // the count stays 3.
    GW_EXPORT(PairMaker_director_connect)(maker, nullptr, ManagedMaker::GetAddressCount, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(maker), 0u);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(maker), 0);
    EXPECT_EQ(GW_EXPORT(PairMaker_GetAddressCount)(maker), 3);
    // The count still has its callback, so going back to the defaults raises no pure virtual
    // report.
    EXPECT_TRUE(g_reports.empty());
    GW_EXPORT(delete_PairMaker)(maker);
}

// ---- The pairing listener's director ---------------------------------------------------

TEST_F(PairingExportsTest, APairingListenerHearsTheResultAsAFull32BitValue)
{
    // Lambdas can be passed as plain function pointers only if they capture nothing, so what they
    // record has to be static. It is emptied at the start because it would survive a repeated run.
    static std::vector<int> failures;
    static int successes = 0;
    failures.clear();
    successes = 0;
    void* listener = GW_EXPORT(new_PairingListener)();
    GW_EXPORT(PairingListener_director_connect)(listener, [] { ++successes; },
                                                [](int result) { failures.push_back(result); });

    // The values expose a narrowed result: 256 becomes 0 in a byte, 0x12345678 needs all four
    // bytes, and -1 tests the sign.
    const std::vector<int> results = {1, 5, 6, 256, 0x12345678, -1};
    for (int result : results)
    {
        GW_EXPORT(PairingListener_PairingConnectionFailed)(listener, result);
    }
    // And from the library's side, as the pairing manager calls it.
    static_cast<Korvix::PairingListener*>(listener)->PairingConnectionFailed(Korvix::PairingResult::NoAddresses);
    // Six results went through the export. The seventh, the 6 at the end, is NoAddresses from the
    // direct virtual call.
    EXPECT_EQ(failures, (std::vector<int>{1, 5, 6, 256, 0x12345678, -1, 6}));

    GW_EXPORT(PairingListener_PairingConnectionSucceeded)(listener);
    EXPECT_EQ(successes, 1);
    // The explicit forms run the listener's own methods and not the callbacks, so one success and
    // seven failures remain and the 3 isn't recorded.
    GW_EXPORT(PairingListener_PairingConnectionSucceededSwigExplicitPairingListener)(listener);
    GW_EXPORT(PairingListener_PairingConnectionFailedSwigExplicitPairingListener)(listener, 3);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failures.size(), 7u);

    void* base = GW_EXPORT(PairingListener_SWIGUpcast)(listener);
    EXPECT_EQ(base, listener);
    // Nothing has registered this listener; the base export must answer so through the upcast
    // pointer.
    EXPECT_EQ(GW_EXPORT(Listener_IsRegistered)(base), 0u);
    GW_EXPORT(delete_PairingListener)(listener);
    EXPECT_TRUE(g_reports.empty());
}

// ---- The visual makers -------------------------------------------------------------------

TEST_F(PairingExportsTest, TheTagImageIsCopiedOnlyIntoABufferThatHoldsIt)
{
    void* receiver = GW_EXPORT(VisualPairReceiver_Create)();
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(RefCount(receiver), 1);
    void* base = GW_EXPORT(VisualPairReceiver_SWIGUpcast)(receiver);
    EXPECT_EQ(base, receiver);
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(base), 1u);
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(base), 1u);
    // The same port that the direct makers use when they are given none.
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(base), 20603);
    EXPECT_GT(GW_EXPORT(PairMaker_GetLocalKey)(base), 0);
    EXPECT_GT(GW_EXPORT(PairMaker_GetRemoteKey)(base), 0);

    void* image = GW_EXPORT(VisualPairReceiver_CreateTagImage)(receiver);
    // A second call gives a new object of the same size, with a reference of its own, and not the
    // first image again.
    void* again = GW_EXPORT(VisualPairReceiver_CreateTagImage)(receiver);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(image, again);
    EXPECT_EQ(RefCount(image), 1);
    const int width = GW_EXPORT(TagImage_GetWidth)(image);
    const int height = GW_EXPORT(TagImage_GetHeight)(image);
    EXPECT_GT(width, 0);
    EXPECT_EQ(GW_EXPORT(TagImage_GetWidth)(again), width);
    EXPECT_EQ(GW_EXPORT(TagImage_GetHeight)(again), height);

    // The size in bytes at four per pixel: an image of 100 by 100 pixels, for example, takes
    // 40000.
    const int size = width * height * 4;
    // The eight bytes past the image are guards. The fill value 0x5A is neither 0 nor 255, so any
    // pixel left unwritten fails the checks below.
    std::vector<unsigned char> rgba(size + 8, 0x5A);
    GW_EXPORT(TagImage_CopyImageData)(image, rgba.data(), size, 4);
    size_t dark = 0;
    // Each pixel must be pure black or pure white, with three equal colour bytes and a full fourth
    // byte. The asserts end the test at the first bad pixel instead of printing one failure for
    // each.
    for (int i = 0; i < size; i += 4)
    {
        ASSERT_TRUE(rgba[i] == 0 || rgba[i] == 255) << i;
        ASSERT_EQ(rgba[i + 1], rgba[i]);
        ASSERT_EQ(rgba[i + 2], rgba[i]);
        ASSERT_EQ(rgba[i + 3], 255);
        // Counts the dark pixels, because a blank white image would pass every other check in this
        // loop.
        dark += rgba[i] == 0 ? 1 : 0;
    }
    EXPECT_EQ(rgba[0], 255) << "the quiet zone is light";
    EXPECT_GT(dark, 0u);
    EXPECT_EQ(rgba[size], 0x5A) << "nothing past the image";

    // What does not fit, or has no buffer, is refused with an error line, nothing written.
    struct Case
    {
        const char* what;
        bool withBuffer;
        int bufferSize;
        int bytesPerPixel;
    };
    // Each row spoils one argument of the copy that succeeded above, so a refusal can be traced to
    // that argument.
    const Case refused[] = {
        {"one byte short", true, size - 1, 4},
        {"no buffer", false, size, 4},
        {"no bytes per pixel", true, size, 0},
        {"a negative size", true, -size, 4},
    };
    for (const Case& c : refused)
    {
        // Always of the full size, whatever size the row claims, so that a wrongly accepted copy
        // shows up as changed bytes and doesn't overrun the buffer.
        std::vector<unsigned char> untouched(size, 0x5A);
        // Read before each call because the lines of earlier rows stay in the log; the row must
        // add exactly one.
        const size_t errors = m_log.Writer().Count("CopyImageData", 2);
        GW_EXPORT(TagImage_CopyImageData)(image, c.withBuffer ? untouched.data() : nullptr, c.bufferSize,
                                          c.bytesPerPixel);
        EXPECT_EQ(untouched, std::vector<unsigned char>(size, 0x5A)) << c.what;
        EXPECT_EQ(m_log.Writer().Count("CopyImageData", 2), errors + 1) << c.what;
    }
    EXPECT_TRUE(g_reports.empty());

    // Two CreateTagImage calls gave two references, so each image is released once.
    GW_EXPORT(delete_TagImage)(again);
    GW_EXPORT(delete_TagImage)(image);
    GW_EXPORT(delete_VisualPairReceiver)(receiver);
}

// The receiver's tag, copied out through the exports as an application would, read back by
// a visual connector through its exports: the connector then offers what the receiver did.
// The receiver offers two set addresses with this machine's port and keys: a machine (or a
// private network namespace) with no address but loopback offers none, and such an offer
// is never read as one.
TEST_F(PairingExportsTest, AVisualConnectorReadsTheOfferOfTheTagThatTheReceiverDraws)
{
    Korvix::PairingInfo offer = Korvix::VisualPairReceiverImpl::CreateLocalOffer();
    offer.SetAddresses(
        {Korvix::IPAddressV4(std::string("192.0.2.10")), Korvix::IPAddressV4(std::string("198.51.100.20"))});
    // The smart pointer owns the receiver for the whole test. The exports below borrow the raw
    // pointer, so delete_VisualPairReceiver must not be called on it.
    const ref_ptr<Korvix::VisualPairReceiver> held(new Korvix::VisualPairReceiverImpl(offer));
    void* receiver = held.get();
    void* image = GW_EXPORT(VisualPairReceiver_CreateTagImage)(receiver);
    ASSERT_NE(image, nullptr);
    const int width = GW_EXPORT(TagImage_GetWidth)(image);
    const int height = GW_EXPORT(TagImage_GetHeight)(image);
    // The cast comes first so that the whole product is computed as size_t and not as int.
    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4);
    GW_EXPORT(TagImage_CopyImageData)(image, rgba.data(), static_cast<int>(rgba.size()), 4);

    void* connector = GW_EXPORT(VisualPairConnector_Create)();
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(RefCount(connector), 1);
    void* base = GW_EXPORT(VisualPairConnector_SWIGUpcast)(connector);
    EXPECT_EQ(base, connector);
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReceiver)(base), 0u);
    // No tag has been read yet, so there is nothing to connect to; this is the state that decoding
    // must change.
    EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(base), 0u);

    // Refused at once: no image, sizes that are not positive, or a product beyond 64 bits.
    EXPECT_EQ(GW_EXPORT(VisualPairConnector_ProcessImage)(connector, nullptr, width, height, 4), 0u);
    EXPECT_EQ(GW_EXPORT(VisualPairConnector_ProcessImage)(connector, rgba.data(), 0, height, 4), 0u);
    EXPECT_EQ(GW_EXPORT(VisualPairConnector_ProcessImage)(connector, rgba.data(), width, -height, 4), 0u);
    // The product of the two sizes, about 4.6e18, still fits a signed 64-bit number. Times 4 it is
    // about 1.8e19, past the limit of about 9.2e18, so the check must notice the overflow and not
    // trust a wrapped value.
    EXPECT_EQ(GW_EXPORT(VisualPairConnector_ProcessImage)(connector, rgba.data(), 0x7FFFFFFF, 0x7FFFFFFF, 4), 0u);
    // A refused image mustn't leave the connector busy, or the valid call below would start from
    // the wrong state.
    EXPECT_EQ(GW_EXPORT(VisualPairConnector_IsProcessingImage)(connector), 0u);

    ASSERT_EQ(GW_EXPORT(VisualPairConnector_ProcessImage)(connector, rgba.data(), width, height, 4), 1u);
    // The image was copied: the application's buffer is free again at once.
    std::fill(rgba.begin(), rgba.end(), 0);
    // A steady clock isn't moved by changes to the system time, and the limit keeps a decoder that
    // hangs from blocking the whole test run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop also ends at the deadline, so the assert after it asks again to tell a finished
    // decoding from one that ran out of time.
    while (GW_EXPORT(VisualPairConnector_IsProcessingImage)(connector) != 0u &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(GW_EXPORT(VisualPairConnector_IsProcessingImage)(connector), 0u) << "the decoding did not end";

    EXPECT_EQ(GW_EXPORT(PairMaker_IsReadyToConnect)(base), 1u);
    const int count = GW_EXPORT(PairMaker_GetAddressCount)(base);
    // The receiver goes in without an upcast; the pointer would be the same, as the tag image test
    // checks.
    EXPECT_EQ(count, GW_EXPORT(PairMaker_GetAddressCount)(receiver));
    // Compares the addresses index by index, so their order must survive the tag too. TakeText
    // releases both strings in each round.
    for (int i = 0; i < count; ++i)
    {
        EXPECT_EQ(TakeText(GW_EXPORT(PairMaker_GetAddress)(base, i)),
                  TakeText(GW_EXPORT(PairMaker_GetAddress)(receiver, i)));
    }
    EXPECT_EQ(GW_EXPORT(PairMaker_GetPort)(base), 20603);
    // Local is compared with local and remote with remote: the connector offers the keys just as
    // the receiver does, not exchanged.
    EXPECT_EQ(GW_EXPORT(PairMaker_GetLocalKey)(base), GW_EXPORT(PairMaker_GetLocalKey)(receiver));
    EXPECT_EQ(GW_EXPORT(PairMaker_GetRemoteKey)(base), GW_EXPORT(PairMaker_GetRemoteKey)(receiver));
    EXPECT_TRUE(g_reports.empty());

    // The checks above compare the two sides with each other and would pass if both had no
    // addresses. This fixed number ties them to the two addresses set at the start.
    EXPECT_EQ(count, 2);
    // The connector and image are released here, while the receiver goes when the smart pointer
    // leaves its scope.
    GW_EXPORT(delete_VisualPairConnector)(connector);
    GW_EXPORT(delete_TagImage)(image);
}

} // namespace
