// ctest: labels=net lock=fixed-ports
// A primary and a secondary client in two processes pair directly over loopback on the
// pairing port: the secondary takes over the primary's user, and presence keeps the two
// in step both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Public/DirectPairConnector.h"
#include "Public/DirectPairReceiver.h"
#include "Net/Pairing/PairingTestKit.h"
#include "Support/TestLog.h"

extern char** environ;

using namespace Korvix;
using Korvix::Test::PairingClient;
using Korvix::Test::PumpClients;
using Korvix::Test::RecordingPairingListener;

// The test runs its own program again as the secondary, running only
// PairingTwoProcessTest.DISABLED_Secondary with the flag below, which carries the
// primary's user ID. The secondary's side is disabled so that ctest does not list it as a
// test of its own.
namespace
{

const char kPeerFlag[] = "--pairing-primary-id=";
const std::chrono::seconds kWait(15);

// The primary's user ID given to the second process; false in the first.
bool PrimaryIDFromCommandLine(int& id)
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < cmdline.size())
    {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos)
        {
            end = cmdline.size();
        }
        const std::string arg = cmdline.substr(start, end - start);
        if (arg.compare(0, sizeof(kPeerFlag) - 1, kPeerFlag) == 0)
        {
            id = static_cast<int>(std::strtoll(arg.c_str() + sizeof(kPeerFlag) - 1, nullptr, 10));
            return true;
        }
        start = end + 1;
    }
    return false;
}

TEST(PairingTwoProcessTest, DISABLED_Secondary)
{
    int primaryID = 0;
    if (!PrimaryIDFromCommandLine(primaryID))
    {
        GTEST_SKIP() << "runs only as the second process of PairingTwoProcessTest.PairAndKeepPresenceInStep";
    }
    Korvix::Test::ScopedTestLogger log;
    PairingClient secondary(ClientRole::Secondary);
    RecordingPairingListener listener;
    // The defaults: "localhost" on the pairing port.
    ASSERT_EQ(secondary.m_pairing->BeginPairing(new DirectPairConnector(), &listener), PairingResult::Success);
    ASSERT_TRUE(PumpClients({&secondary}, [&] { return !listener.m_events.empty(); }, {}, kWait));
    ASSERT_EQ(listener.m_events, std::vector<std::string>{"succeeded"});

    const ref_ptr<User>& user = secondary.LocalUser();
    EXPECT_EQ(user->GetID(), primaryID);
    EXPECT_EQ(user->GetName()->GetString(), "Ada");
    EXPECT_TRUE(user->GetMuteState());

    // Renamed here, through the primary; the primary answers by unmuting.
    secondary.m_context->GetUserPresenceManager()->SetName(new XString("Bea"));
    ASSERT_TRUE(PumpClients({&secondary}, [&] { return !user->GetMuteState(); }, {}, kWait));
    EXPECT_EQ(user->GetName()->GetString(), "Bea");
    EXPECT_EQ(user->GetID(), primaryID);
}

TEST(PairingTwoProcessTest, PairAndKeepPresenceInStep)
{
    int ignored = 0;
    if (PrimaryIDFromCommandLine(ignored))
    {
        GTEST_SKIP();
    }
    Korvix::Test::ScopedTestLogger log;
    PairingClient primary(ClientRole::Primary);
    primary.LocalUser()->SetName(new XString("Ada"));
    primary.LocalUser()->SetMuteState(true);
    RecordingPairingListener listener;
    ASSERT_EQ(primary.m_pairing->BeginPairing(new DirectPairReceiver(), &listener), PairingResult::Success);
    ASSERT_EQ(log.Writer().Count("Listening for connections on port 20603"), 1u);

    const std::string idFlag = std::string(kPeerFlag) + std::to_string(primary.LocalUser()->GetID());
    const std::string filter = "--gtest_filter=PairingTwoProcessTest.DISABLED_Secondary";
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                               const_cast<char*>("--gtest_also_run_disabled_tests"),
                               const_cast<char*>(idFlag.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);

    bool exited = false;
    int status = 0;
    const auto childEnded = [&] {
        if (!exited && waitpid(child, &status, WNOHANG) == child)
        {
            exited = true;
        }
        return exited;
    };

    const bool renamed = PumpClients(
        {&primary}, [&] { return childEnded() || primary.LocalUser()->GetName()->GetString() == "Bea"; }, {}, kWait);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(listener.m_events, std::vector<std::string>{"succeeded"});
    EXPECT_EQ(primary.LocalUser()->GetName()->GetString(), "Bea");
    primary.m_context->GetUserPresenceManager()->SetMuteState(false);

    if (!PumpClients({&primary}, childEnded, {}, std::chrono::seconds(30)))
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the secondary did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "secondary status " << status;
    EXPECT_FALSE(primary.m_pairing->IsPairing());
}

} // namespace
