// ctest: labels=slow lock=fixed-ports
// The C# program (Tests/Managed/BindingProgram.cs) under Mono against the real server: one
// process creates a session, builds a tree and awaits the other's changes through its
// director listeners, uses rooms and anchors, receives a secondary's pairing on the
// pairing port and disposes of everything; the second joins and makes those changes; the
// third is a secondary client that pairs with the first, takes over its user and renames
// it through presence. Each must end with status 0 and "N passed, 0 failed".
#include <gtest/gtest.h>

#include "Net/Binding/ManagedRun.h"
#include "Support/ServerTestDriver.h"

namespace
{

using Korvix::Test::ManagedRun;
using Korvix::Test::ServerProcess;

// One role of the program, in a working directory of its own under the server's.
class ManagedClient : public ManagedRun
{
public:
    ManagedClient(const std::string& serverDir, const std::string& role)
        : ManagedRun(serverDir, role, GW_MANAGED_PROGRAM_DIR "/BindingProgram.exe", {role, "ManagedSession"},
                     GW_CLIENT_LIBRARY)
    {
    }
};

TEST(ManagedProgramTest, ManagedClientsShareATreeThroughTheServerAndPairASecondary)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();

    ManagedClient peer(server.GetWorkDir(), "peer");
    ManagedClient secondary(server.GetWorkDir(), "secondary");
    ManagedClient main(server.GetWorkDir(), "main");
    ASSERT_TRUE(peer.IsStarted());
    ASSERT_TRUE(secondary.IsStarted());
    ASSERT_TRUE(main.IsStarted());

    EXPECT_EQ(main.WaitAndCheck(), "");
    EXPECT_EQ(peer.WaitAndCheck(), "");
    EXPECT_EQ(secondary.WaitAndCheck(), "");
    EXPECT_EQ(server.QuitAndCheck(), "");
}

} // namespace
