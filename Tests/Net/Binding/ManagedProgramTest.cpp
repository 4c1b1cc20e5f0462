// ctest: labels=slow lock=fixed-ports
// The C# program (Tests/Managed/BindingProgram.cs) under Mono against the real server: one
// process creates a session, builds a tree and awaits the other's changes through its
// director listeners, uses rooms and anchors, receives a secondary's pairing on the
// pairing port and disposes of everything; the second joins and makes those changes; the
// third is a secondary client that pairs with the first, takes over its user and renames
// it through presence. Each must end with status 0 and "N passed, 0 failed".
#include <gtest/gtest.h>

#include "Net/Binding/ManagedRun.h"
#include "Private/Transport/ReliableUdp/AccessKey.h"
#include "Support/TempFolder.h"
#include "Support/ServerTestDriver.h"

namespace
{

using Korvix::Test::ManagedRun;
using Korvix::Test::ServerProcess;

// One role of the program, in a working directory of its own under the server's.
class ManagedClient : public ManagedRun
{
public:
    // With a key file, the server's access key: the program keys every client with it.
    ManagedClient(const std::string& serverDir, const std::string& role, const std::string& keyFile = "")
        : ManagedRun(serverDir, role, GW_MANAGED_PROGRAM_DIR "/BindingProgram.exe",
                     keyFile.empty() ? std::vector<std::string>{role, "ManagedSession"}
                                     : std::vector<std::string>{role, "ManagedSession", keyFile},
                     GW_CLIENT_LIBRARY)
    {
    }
};

// Runs the three roles against a started server, keyed with the key file when one is named.
void RunRoles(ServerProcess& server, const std::string& keyFile)
{
    ManagedClient peer(server.GetWorkDir(), "peer", keyFile);
    ManagedClient secondary(server.GetWorkDir(), "secondary", keyFile);
    ManagedClient main(server.GetWorkDir(), "main", keyFile);
    ASSERT_TRUE(peer.IsStarted());
    ASSERT_TRUE(secondary.IsStarted());
    ASSERT_TRUE(main.IsStarted());

    EXPECT_EQ(main.WaitAndCheck(), "");
    EXPECT_EQ(peer.WaitAndCheck(), "");
    EXPECT_EQ(secondary.WaitAndCheck(), "");
    EXPECT_EQ(server.QuitAndCheck(), "");
}

TEST(ManagedProgramTest, ManagedClientsShareATreeThroughTheServerAndPairASecondary)
{
    ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM)) << server.Output();
    RunRoles(server, "");
}

// The same with an access key: the server started with -key-file, two clients keyed
// through their configuration and the secondary through its settings file.
TEST(ManagedProgramTest, ManagedClientsDoTheSameWithAnAccessKey)
{
    Korvix::Test::TempFolder keyFolder;
    const std::string keyFile = keyFolder.Path() + "/access.key";
    std::string error;
    ASSERT_TRUE(Korvix::WriteNewAccessKeyFile(keyFile, error)) << error;
    ServerProcess server;
    ASSERT_TRUE(server.Start(GW_SERVER_PROGRAM, {"-key-file", keyFile})) << server.Output();
    ASSERT_EQ(1u, server.CountLines("Connections need the access key")) << server.Output();
    RunRoles(server, keyFile);
}

} // namespace
