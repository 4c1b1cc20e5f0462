/*
 * Turns the program's arguments into a ServerOptions value and holds the console texts.
 * ParseServerOptions walks the arguments once, taking key options with their paths wherever they
 * stand and giving the first other argument to ReadCommand.
 */
#include "Server/Core/ServerCommandLine.h"

#include <strings.h>

namespace Korvix
{

const char* const kServerUsageText = "Parameters:\n"
                                     " -install  to install the service.\n"
                                     " -remove   to remove the service.\n"
                                     " -local    to run from the command line, not as a service.\n"
                                     " -key-file PATH  (with or without -local) to take the access key from\n"
                                     "           that file, which only its owner may read.\n"
                                     " -new-key PATH   to write a new access key to that file and end.\n";

const char* const kServerLocalBannerText = "Running Gatherwell Service locally.  Enter 'q' to quit.  \n";

const char* const kServerServiceManagerText =
    "On this platform the Gatherwell service is installed and removed through the system's service "
    "manager (for example a systemd unit that runs GatherwellServer), not by this program.\n";

namespace
{

bool IsOption(const char* argument, const char* name)
{
    return (argument[0] == '-' || argument[0] == '/') && strcasecmp(argument + 1, name) == 0;
}

// An empty argument has neither prefix and so means the service, while a lone "-" leaves an empty
// option name and is unknown.
ServerCommand ReadCommand(const char* argument)
{
    if (argument[0] != '-' && argument[0] != '/')
    {
        return ServerCommand::RunAsService;
    }
    const char* option = argument + 1;
    if (strcasecmp(option, "install") == 0)
    {
        return ServerCommand::Install;
    }
    if (strcasecmp(option, "remove") == 0)
    {
        return ServerCommand::Remove;
    }
    if (strcasecmp(option, "local") == 0)
    {
        return ServerCommand::RunLocally;
    }
    return ServerCommand::UnknownOption;
}

} // namespace

ServerOptions ParseServerOptions(int argc, const char* const* argv)
{
    ServerOptions options;
    bool commandRead = false;
    for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; ++i)
    {
        const char* argument = argv[i];
        const bool keyFile = IsOption(argument, "key-file");
        if (keyFile || IsOption(argument, "new-key"))
        {
            // A missing or empty path ends the parsing at once. The next argument is otherwise
            // taken as the path whatever it looks like: in "-key-file -local" the path is "-local"
            // and no command is read.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0')
            {
                options.error = std::string(argument) + " needs the path of a key file";
                options.command = ServerCommand::UnknownOption;
                return options;
            }
            (keyFile ? options.keyFile : options.newKeyPath) = argv[++i];
            continue;
        }
        // Only the first argument that is no key option decides: "-local -remove" runs locally.
        // Later ones are skipped, but the loop goes on because key options may still follow.
        if (!commandRead)
        {
            options.command = ReadCommand(argument);
            commandRead = true;
        }
    }
    // Writing a key takes precedence over any known command, so "-install -new-key k" gives
    // NewKey. An unknown option keeps its result, so a mistyped command writes no key.
    if (!options.newKeyPath.empty() && options.command != ServerCommand::UnknownOption)
    {
        options.command = ServerCommand::NewKey;
    }
    return options;
}

ServerCommand ParseServerCommandLine(int argc, const char* const* argv)
{
    return ParseServerOptions(argc, argv).command;
}

} // namespace Korvix
