// ctest: labels=net lock=fixed-ports
// The end-to-end tests' server driver judges how the server ended, whenever that was:
// stand-in server programs (shell scripts that print the start line and then behave) take
// the place of GatherwellServer. The driver waits for the fixed ports to be free before it
// starts a program, so these tests share the fixed ports' lock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "Harness/ServerTestDriver.h"

using Korvix::Test::ServerProcess;

namespace
{

TEST(ServerTestDriverTest, QuitAndCheckJudgesTheExitWheneverTheServerEnded)
{
    struct Case
    {
        const char* name;
        const char* behaviour;   // shell commands after the start line
        bool endsByItself;       // the test waits for the end before its teardown
        const char* problem;     // a part of what QuitAndCheck reports; empty: nothing
    };
    const Case cases[] = {
        {"quits cleanly on q", "read line; exit 0", false, ""},
        {"fails on q", "read line; exit 3", false, "exit status 3"},
        {"crashes before the teardown", "kill -SEGV $$", true, "signal 11"},
        {"fails before the teardown", "exit 4", true, "exit status 4"},
        {"prints a sanitizer report", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free'; read line; exit 0",
         false, "the server printed a report (Sanitizer)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        const std::string program = server.GetWorkDir() + "/stand-in.sh";
        {
            std::ofstream script(program);
            script << "#!/bin/sh\necho 'Created Session \"Default\" with ID 0 on port 20601'\n" << c.behaviour << "\n";
        }
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        ASSERT_TRUE(server.Start(program)) << server.Output();
        if (c.endsByItself)
        {
            ASSERT_TRUE(server.Process().WaitForExit(std::chrono::milliseconds(10000)));
        }

        const std::string problems = server.QuitAndCheck();
        if (std::string(c.problem).empty())
        {
            EXPECT_EQ("", problems);
        }
        else
        {
            EXPECT_NE(std::string::npos, problems.find(c.problem)) << problems;
        }
    }
}

} // namespace
