// ctest: labels=slow lock=fixed-ports
// The C# program (Tests/Managed/BindingProgram.cs) under Mono against the real server: one
// process creates a session, builds a tree and awaits the other's changes through its
// director listeners, uses rooms and anchors, receives a secondary's pairing on the
// pairing port and disposes of everything; the second joins and makes those changes; the
// third is a secondary client that pairs with the first, takes over its user and renames
// it through presence. Each must end with status 0 and "N passed, 0 failed".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "Support/ServerTestDriver.h"

namespace
{

using Korvix::Test::ChildProcess;
using Korvix::Test::DescribeStatus;
using Korvix::Test::ServerProcess;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string LibraryFolder()
{
    const std::string library = GW_CLIENT_LIBRARY;
    return library.substr(0, library.rfind('/'));
}

// One run of the program in a working directory of its own under the server's.
class ManagedClient
{
public:
    ManagedClient(const std::string& serverDir, const std::string& role) : m_role(role)
    {
        const std::string workDir = serverDir + "/" + role;
        mkdir(workDir.c_str(), 0700);
        m_output = serverDir + "/" + role + ".txt";
        m_started = m_process.Start(GW_MONO, {"--debug", GW_MANAGED_PROGRAM, role, "ManagedSession"}, workDir,
                                    m_output, {"LD_LIBRARY_PATH=" + LibraryFolder()});
    }

    bool IsStarted() const { return m_started; }

    // Empty when the program ended with status 0 and reported no failed check.
    std::string WaitAndCheck()
    {
        int status = 0;
        if (!m_process.WaitForExit(std::chrono::minutes(4), &status))
        {
            m_process.Kill();
            return m_role + " did not end:\n" + ReadFile(m_output);
        }
        const std::string output = ReadFile(m_output);
        std::smatch summary;
        const std::regex line("(^|\\n)" + m_role + ": ([0-9]+) passed, ([0-9]+) failed\\n");
        if (status != 0 || !std::regex_search(output, summary, line) || summary[3] != "0" || summary[2] == "0")
        {
            return m_role + " ended with " + DescribeStatus(status) + ":\n" + output;
        }
        return "";
    }

private:
    std::string m_role;
    std::string m_output;
    ChildProcess m_process;
    bool m_started = false;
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
