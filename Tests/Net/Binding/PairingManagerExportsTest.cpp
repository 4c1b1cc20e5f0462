// The pairing manager's exports on clients made through the exports, as a managed
// application makes them (servers on free ports where nothing answers, so each client
// stands alone): BeginPairing's result as a full int32, a running pairing left alone, a
// managed pair maker that the manager keeps after the proxy let go of it and whose broken
// answers are reported from the frame that asked, and two clients that pair through the
// exports with the library's direct makers after their upcasts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Support/PumpUntil.h"
#include "Support/ScopedWorkingDirectory.h"
#include "Support/TestLog.h"
#include "Unit/Binding/PairingBindingExports.h"
#include "Unit/Binding/RecordedReports.h"

namespace
{

std::vector<std::string> g_reports;

void General(const char* message)
{
    g_reports.push_back(std::string("general: ") + message);
}

void Argument(const char* message, const char*)
{
    g_reports.push_back(std::string("argument: ") + message);
}

char* NoText(const char*)
{
    return nullptr;
}

using Korvix::Test::RefCount;

// One client made as a managed application makes it; its Update is a frame.
class Client : public Korvix::IUpdateable
{
public:
    Client(int role, unsigned short serverPort)
    {
        void* config = GW_EXPORT(new_ClientConfig)(role);
        GW_EXPORT(ClientConfig_SetServerAddress)(config, "127.0.0.1");
        GW_EXPORT(ClientConfig_SetServerPort)(config, serverPort);
        GW_EXPORT(ClientConfig_SetProfilerEnabled)(config, 0);
        m_manager = GW_EXPORT(SharingManager_Create)(config);
        GW_EXPORT(delete_ClientConfig)(config);
        m_pairing = GW_EXPORT(SharingManager_GetPairingManager)(m_manager);
    }

    ~Client() override
    {
        GW_EXPORT(delete_PairingManager)(m_pairing);
        GW_EXPORT(delete_SharingManager)(m_manager);
    }

    void Update() override { GW_EXPORT(SharingManager_Update)(m_manager); }

    int UserID()
    {
        void* user = GW_EXPORT(SharingManager_GetLocalUser)(m_manager);
        const int id = GW_EXPORT(User_GetID)(user);
        GW_EXPORT(delete_User)(user);
        return id;
    }

    void* Pairing() const { return m_pairing; }

private:
    void* m_manager = nullptr;
    void* m_pairing = nullptr;
};

const std::chrono::milliseconds kPumpTimeout = std::chrono::seconds(30);

// A pairing listener director whose callbacks record into their own list (callbacks carry
// no context, so each record is a separate instantiation).
template <int N>
struct Heard
{
    static std::vector<std::string> events;

    static void* Make()
    {
        events.clear();
        void* listener = GW_EXPORT(new_PairingListener)();
        GW_EXPORT(PairingListener_director_connect)(
            listener, [] { events.push_back("succeeded"); },
            [](int result) { events.push_back("failed " + std::to_string(result)); });
        return listener;
    }
};
template <int N>
std::vector<std::string> Heard<N>::events;

// A managed pair maker: a connector whose readiness and address the test sets.
struct ManagedConnector
{
    static bool ready;
    static void* address;
    static int readyAsked;
    static int addressAsked;

    static void* Make()
    {
        ready = false;
        address = nullptr;
        readyAsked = 0;
        addressAsked = 0;
        void* maker = GW_EXPORT(new_PairMaker)();
        GW_EXPORT(PairMaker_director_connect)(
            maker, nullptr, [] { return 1; },
            [](int) {
                ++addressAsked;
                return address;
            },
            [] { return static_cast<unsigned short>(20999); }, nullptr,
            [] {
                ++readyAsked;
                return ready ? 1u : 0u;
            },
            nullptr, nullptr);
        return maker;
    }
};
bool ManagedConnector::ready = false;
void* ManagedConnector::address = nullptr;
int ManagedConnector::readyAsked = 0;
int ManagedConnector::addressAsked = 0;

const char kNullAddressReport[] = "argument: Unexpected null return for type Korvix::XStringPtr";
const char kPureVirtualReport[] = "general: Attempt to invoke pure virtual method Korvix::PairMaker::GetAddressCount";

class PairingManagerExportsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        SWIGRegisterExceptionCallbacks_GatherwellClient(General, General, General, General, General, General, General,
                                                        General, General, General, General);
        SWIGRegisterExceptionArgumentCallbacks_GatherwellClient(Argument, Argument, Argument);
        SWIGRegisterStringCallback_GatherwellClient(NoText);
        m_serverPort = Korvix::Test::FindFreeUdpPort();
        ASSERT_NE(m_serverPort, 0);
    }

    Korvix::Test::ScopedWorkingDirectory m_directory;
    Korvix::Test::ScopedTestLogger m_log;
    unsigned short m_serverPort = 0;
};

TEST_F(PairingManagerExportsTest, BeginPairingAnswersInFullAndLeavesARunningPairingAlone)
{
    Client primary(0, m_serverPort);
    void* pairing = primary.Pairing();
    void* listener = Heard<0>::Make();
    void* other = Heard<1>::Make();

    // The operations kept for the binding answer the same whatever the state.
    const auto checkKept = [&] {
        EXPECT_EQ(GW_EXPORT(PairingManager_HasPairingInfo)(pairing), 0u);
        EXPECT_EQ(GW_EXPORT(PairingManager_BeginConnecting)(pairing, other), 0u);
        GW_EXPORT(PairingManager_ClearPairingInfo)(pairing);
        GW_EXPORT(PairingManager_CancelConnecting)(pairing);
    };
    checkKept();

    // A null maker is refused and changes nothing.
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, nullptr, listener), 3);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 0u);

    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    void* receiver = GW_EXPORT(new_DirectPairReceiver__SWIG_1)(port);
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, GW_EXPORT(DirectPairReceiver_SWIGUpcast)(receiver),
                                                     listener),
              0);
    EXPECT_EQ(m_log.Writer().Count("Listening for connections on port " + std::to_string(port)), 1u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 1u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsConnected)(pairing), 0u);
    checkKept();

    // While it listens, another request is refused with 4 and the listening goes on.
    void* connector = GW_EXPORT(new_DirectPairConnector__SWIG_0)();
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, GW_EXPORT(DirectPairConnector_SWIGUpcast)(connector),
                                                     other),
              4);
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, nullptr, other), 4);
    primary.Update();
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 1u);
    EXPECT_FALSE(m_log.Writer().Contains("Attempting to connect"));

    // Cancelled, heard by the first listener only.
    GW_EXPORT(PairingManager_CancelPairing)(pairing);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 0u);
    EXPECT_EQ(Heard<0>::events, std::vector<std::string>{"failed 1"});
    EXPECT_TRUE(Heard<1>::events.empty());
    EXPECT_TRUE(g_reports.empty());

    GW_EXPORT(delete_DirectPairConnector)(connector);
    GW_EXPORT(delete_DirectPairReceiver)(receiver);
    GW_EXPORT(delete_PairingListener)(other);
    GW_EXPORT(delete_PairingListener)(listener);
}

// The manager holds the managed maker after the proxy let go of it and keeps asking it
// each frame; once it is ready, its null address is reported from the frame that asked,
// and the attempt ends with CannotConnect for the listener.
TEST_F(PairingManagerExportsTest, AManagedMakerIsHeldAfterItsProxyLetGoAndItsNullAddressIsReported)
{
    Client primary(0, m_serverPort);
    void* pairing = primary.Pairing();
    void* listener = Heard<0>::Make();
    void* maker = ManagedConnector::Make();

    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, maker, listener), 0);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 0u) << "waiting for the maker";
    EXPECT_EQ(RefCount(maker), 2);
    GW_EXPORT(delete_PairMaker)(maker);
    EXPECT_EQ(RefCount(maker), 1);

    // A null maker while this one waits is refused without dropping it.
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, nullptr, listener), 3);
    const int asked = ManagedConnector::readyAsked;
    ASSERT_TRUE(Korvix::Test::PumpUntil({&primary}, [asked] { return ManagedConnector::readyAsked >= asked + 3; },
                                        kPumpTimeout));
    EXPECT_TRUE(Heard<0>::events.empty());
    EXPECT_TRUE(g_reports.empty());

    ManagedConnector::ready = true;
    ASSERT_TRUE(Korvix::Test::PumpUntil({&primary}, [] { return !Heard<0>::events.empty(); }, kPumpTimeout));
    EXPECT_EQ(Heard<0>::events, std::vector<std::string>{"failed 3"});
    EXPECT_EQ(ManagedConnector::addressAsked, 1);
    EXPECT_EQ(g_reports, std::vector<std::string>{kNullAddressReport});
    EXPECT_EQ(m_log.Writer().Count("The pair maker gave no address for index 0", 2), 1u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 0u);

    // The maker is gone with its last reference: nothing asks it any more.
    const int askedAtEnd = ManagedConnector::readyAsked;
    primary.Update();
    primary.Update();
    EXPECT_EQ(ManagedConnector::readyAsked, askedAtEnd);
    GW_EXPORT(delete_PairingListener)(listener);
}

// A managed maker that gives no address count: reported through the general raiser, the
// director answers 0, and BeginPairing ends with NoAddresses, which only its result says.
TEST_F(PairingManagerExportsTest, AManagedMakerWithoutAnAddressCountEndsWithNoAddressesAndAReport)
{
    Client primary(0, m_serverPort);
    void* pairing = primary.Pairing();
    void* listener = Heard<0>::Make();
    void* maker = GW_EXPORT(new_PairMaker)();
    GW_EXPORT(PairMaker_director_connect)(maker, nullptr, nullptr, nullptr, nullptr, nullptr, [] { return 1u; },
                                          nullptr, nullptr);

    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, maker, listener), 6);
    EXPECT_EQ(g_reports, std::vector<std::string>{kPureVirtualReport});
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(pairing), 0u);
    EXPECT_EQ(RefCount(maker), 1) << "the manager let go of the maker";
    primary.Update();
    EXPECT_TRUE(Heard<0>::events.empty());

    // The client goes on: the next request is taken.
    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    void* receiver = GW_EXPORT(new_DirectPairReceiver__SWIG_1)(port);
    EXPECT_EQ(GW_EXPORT(PairingManager_BeginPairing)(pairing, GW_EXPORT(DirectPairReceiver_SWIGUpcast)(receiver),
                                                     listener),
              0);
    GW_EXPORT(PairingManager_CancelPairing)(pairing);
    GW_EXPORT(delete_DirectPairReceiver)(receiver);
    GW_EXPORT(delete_PairMaker)(maker);
    GW_EXPORT(delete_PairingListener)(listener);
}

// A primary and a secondary pair through the exports, with the library's direct makers
// after their upcasts, released by the application as soon as the requests are taken.
TEST_F(PairingManagerExportsTest, TwoClientsPairThroughTheExports)
{
    Client primary(0, m_serverPort);
    Client secondary(1, m_serverPort);
    void* receiving = Heard<0>::Make();
    void* connecting = Heard<1>::Make();
    EXPECT_EQ(secondary.UserID(), -1);

    const unsigned short port = Korvix::Test::FindFreeUdpPort();
    void* receiver = GW_EXPORT(new_DirectPairReceiver__SWIG_1)(port);
    ASSERT_EQ(GW_EXPORT(PairingManager_BeginPairing)(primary.Pairing(),
                                                     GW_EXPORT(DirectPairReceiver_SWIGUpcast)(receiver), receiving),
              0);
    GW_EXPORT(delete_DirectPairReceiver)(receiver);

    void* address = GW_EXPORT(new_XString__SWIG_1)("127.0.0.1");
    void* connector = GW_EXPORT(new_DirectPairConnector__SWIG_2)(address, port);
    GW_EXPORT(delete_XString)(address);
    ASSERT_EQ(GW_EXPORT(PairingManager_BeginPairing)(secondary.Pairing(),
                                                     GW_EXPORT(DirectPairConnector_SWIGUpcast)(connector), connecting),
              0);
    GW_EXPORT(delete_DirectPairConnector)(connector);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(secondary.Pairing()), 1u);

    ASSERT_TRUE(Korvix::Test::PumpUntil(
        {&primary, &secondary}, [] { return !Heard<0>::events.empty() && !Heard<1>::events.empty(); }, kPumpTimeout));
    EXPECT_EQ(Heard<0>::events, std::vector<std::string>{"succeeded"});
    EXPECT_EQ(Heard<1>::events, std::vector<std::string>{"succeeded"});
    EXPECT_EQ(GW_EXPORT(PairingManager_IsConnected)(primary.Pairing()), 1u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsConnected)(secondary.Pairing()), 1u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(primary.Pairing()), 0u);
    EXPECT_EQ(GW_EXPORT(PairingManager_IsPairing)(secondary.Pairing()), 0u);
    EXPECT_EQ(secondary.UserID(), primary.UserID());
    EXPECT_TRUE(g_reports.empty());

    GW_EXPORT(delete_PairingListener)(connecting);
    GW_EXPORT(delete_PairingListener)(receiving);
}

} // namespace
