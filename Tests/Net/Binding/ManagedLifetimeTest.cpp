// ctest: labels=slow
// What managed code may drop, dispose and collect while the library holds or calls it, as
// C# programs under Mono against the real server (Tests/Managed/LifetimeProgram.cs and
// StressProgram.cs): one case per fault that crashed or silenced a managed application,
// discovery finding and losing the server, texts, and two processes that share a session
// for 2,000 frames while they drop, collect and dispose at random. Each program must end
// with status 0, "N passed, 0 failed" and no sanitizer report.
//
// Each case runs in a network namespace of its own with only loopback, where discovery's
// broadcast reaches the server on the same machine and nothing else, and the fixed ports
// are free. Making one needs root, as the test machines run.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>

#include "Net/Binding/ManagedRun.h"
#include "Harness/ServerTestDriver.h"

namespace
{

using Korvix::Test::ManagedRun;
using Korvix::Test::ServerProcess;

const std::string kLifetimeProgram = GW_MANAGED_PROGRAM_DIR "/LifetimeProgram.exe";
const std::string kStressProgram = GW_MANAGED_PROGRAM_DIR "/StressProgram.exe";

// Moves this test process (and so what it starts) into a new network namespace with
// loopback up and the broadcast address routed to it. Empty on success.
std::string EnterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0)
    {
        return "a network namespace of its own could not be made (the test needs root)";
    }
    if (std::system("ip link set lo up && ip route add broadcast 255.255.255.255 dev lo table local") != 0)
    {
        return "loopback could not be set up in the test's network namespace";
    }
    return "";
}

TEST(ManagedLifetimeTest, EachFaultOfAManagedApplicationsLifetimesHasItsCase)
{
    ASSERT_EQ(EnterPrivateNetwork(), "");
    ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();

    ManagedRun regressions(server.GetWorkDir(), "regressions", kLifetimeProgram, {"regressions"}, GW_CLIENT_LIBRARY);
    ASSERT_TRUE(regressions.IsStarted());
    EXPECT_EQ(regressions.WaitAndCheck(), "");
    EXPECT_EQ(server.QuitAndCheck(), "");
}

TEST(ManagedLifetimeTest, DiscoveryFindsAndLosesTheServerAndMayBeDisposedInItsCallback)
{
    ASSERT_EQ(EnterPrivateNetwork(), "");
    // The program starts and stops the server itself, in its own working directory.
    ServerProcess folder;
    ManagedRun discovery(folder.GetWorkDir(), "discovery", kLifetimeProgram, {"discovery", GW_SERVER_PROGRAM},
                         GW_CLIENT_LIBRARY);
    ASSERT_TRUE(discovery.IsStarted());
    EXPECT_EQ(discovery.WaitAndCheck(), "");
}

TEST(ManagedLifetimeTest, TwoProcessesShareASessionWhileTheyDropCollectAndDisposeAtRandom)
{
    ASSERT_EQ(EnterPrivateNetwork(), "");
    ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();

    ManagedRun a(server.GetWorkDir(), "a", kStressProgram, {"a", "StressSession", "2000", "discovery"},
                 GW_CLIENT_LIBRARY);
    ManagedRun b(server.GetWorkDir(), "b", kStressProgram, {"b", "StressSession", "2000"}, GW_CLIENT_LIBRARY);
    ASSERT_TRUE(a.IsStarted());
    ASSERT_TRUE(b.IsStarted());
    EXPECT_EQ(a.WaitAndCheck(), "");
    EXPECT_EQ(b.WaitAndCheck(), "");
    // The figures, for the log.
    for (ManagedRun* run : {&a, &b})
    {
        const std::string output = run->Output();
        const size_t figures = output.find(": frames ");
        if (figures != std::string::npos)
        {
            std::printf("%s\n", output.substr(figures - 1, output.find('\n', figures) - figures + 1).c_str());
        }
    }
    EXPECT_EQ(server.QuitAndCheck(), "");
}

} // namespace
