// ctest: labels=unit
#include <gtest/gtest.h>

#include <vector>

#include "Server/Core/ServerCommandLine.h"

using namespace Korvix;

namespace
{

TEST(ServerCommandLineTest, FirstArgumentPicksTheCommand)
{
    struct Case
    {
        std::vector<const char*> arguments; // after the program name
        ServerCommand expected;
    };
    const Case cases[] = {
        {{}, ServerCommand::RunAsService},
        {{"-install"}, ServerCommand::Install},
        {{"/INSTALL"}, ServerCommand::Install},
        {{"-Install"}, ServerCommand::Install},
        {{"-remove"}, ServerCommand::Remove},
        {{"/Remove"}, ServerCommand::Remove},
        {{"-local"}, ServerCommand::RunLocally},
        {{"/LOCAL"}, ServerCommand::RunLocally},
        {{"-lOcAl", "-install"}, ServerCommand::RunLocally},
        // Options that are none of the three.
        {{"-x"}, ServerCommand::UnknownOption},
        {{"-"}, ServerCommand::UnknownOption},
        {{"/"}, ServerCommand::UnknownOption},
        {{"--local"}, ServerCommand::UnknownOption},
        {{"-locals"}, ServerCommand::UnknownOption},
        {{"-loc"}, ServerCommand::UnknownOption},
        {{"-local "}, ServerCommand::UnknownOption},
        // Not an option at all: the service, whatever the word.
        {{"install"}, ServerCommand::RunAsService},
        {{"local"}, ServerCommand::RunAsService},
        {{""}, ServerCommand::RunAsService},
        {{" -local"}, ServerCommand::RunAsService},
    };
    for (const Case& c : cases)
    {
        std::vector<const char*> argv = {"GatherwellServer"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(nullptr);
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        EXPECT_EQ(c.expected, ParseServerCommandLine(static_cast<int>(argv.size() - 1), argv.data()));
    }
}

} // namespace
