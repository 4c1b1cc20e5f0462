// ctest: labels=unit
#include <gtest/gtest.h>

#include <vector>

#include "Server/Core/ServerCommandLine.h"

using namespace Korvix;

namespace
{

// The command is matched as a whole word without regard to case, after one leading '-' or '/'. A
// shortened, lengthened or space-padded word is an unknown option, while a first argument without
// that leading character runs the service. Later arguments do not change the command here, as
// "-lOcAl" followed by "-install" shows.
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
        // Ends the array with a null pointer, as main receives it. The count passed below is one
        // less than the size to leave it out.
        argv.push_back(nullptr);
        // The empty case needs its own text, since there is no arguments[0] to read.
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        EXPECT_EQ(c.expected, ParseServerCommandLine(static_cast<int>(argv.size() - 1), argv.data()));
    }
}

// The key options stand before or after the command, and take the next argument as
// their path; the command is read as before from the first other argument.
TEST(ServerCommandLineTest, KeyOptionsTakeAPathBeforeOrAfterTheCommand)
{
    struct Case
    {
        std::vector<const char*> arguments;
        ServerCommand command;
        const char* keyFile;
        const char* newKeyPath;
        // Whether an error text is expected. An unknown option such as "-x" gives UnknownOption
        // without one.
        bool error;
    };
    // A key option takes the next argument as it stands, so "-key-file" followed by "-install"
    // yields the path "-install" and installs nothing. A missing or empty path gives UnknownOption
    // with an error. A valid "-new-key" replaces "-local" as the command but not an unknown
    // option: "-x" keeps UnknownOption, though the path "/n" is still recorded.
    const Case cases[] = {
        {{"-key-file", "/k"}, ServerCommand::RunAsService, "/k", "", false},
        {{"-key-file", "/k", "-local"}, ServerCommand::RunLocally, "/k", "", false},
        {{"-local", "/KEY-FILE", "/k"}, ServerCommand::RunLocally, "/k", "", false},
        {{"-new-key", "/n"}, ServerCommand::NewKey, "", "/n", false},
        {{"-local", "-new-key", "/n"}, ServerCommand::NewKey, "", "/n", false},
        {{"-key-file"}, ServerCommand::UnknownOption, "", "", true},
        {{"-local", "-new-key", ""}, ServerCommand::UnknownOption, "", "", true},
        {{"-x", "-new-key", "/n"}, ServerCommand::UnknownOption, "", "/n", false},
        {{"-local", "-key-file", "-install"}, ServerCommand::RunLocally, "-install", "", false},
    };
    for (const Case& c : cases)
    {
        std::vector<const char*> argv = {"GatherwellServer"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        argv.push_back(nullptr);
        // All arguments go into the trace because several cases share the same first one.
        std::string trace;
        for (const char* argument : c.arguments)
        {
            trace += std::string(argument) + " ";
        }
        SCOPED_TRACE(trace);
        const ServerOptions options = ParseServerOptions(static_cast<int>(argv.size() - 1), argv.data());
        EXPECT_EQ(c.command, options.command);
        EXPECT_EQ(c.keyFile, options.keyFile);
        EXPECT_EQ(c.newKeyPath, options.newKeyPath);
        EXPECT_EQ(c.error, !options.error.empty());
        // Both entry points must agree on the command, also when key options are present.
        EXPECT_EQ(c.command, ParseServerCommandLine(static_cast<int>(argv.size() - 1), argv.data()));
    }
}

} // namespace
