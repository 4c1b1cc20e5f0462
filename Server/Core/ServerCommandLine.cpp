#include "Server/Core/ServerCommandLine.h"

#include <strings.h>

namespace Korvix
{

const char* const kServerUsageText = "Parameters:\n"
                                     " -install  to install the service.\n"
                                     " -remove   to remove the service.\n"
                                     " -local    to run from the command line, not as a service.\n";

const char* const kServerLocalBannerText = "Running Gatherwell Service locally.  Enter 'q' to quit.  \n";

const char* const kServerServiceManagerText =
    "On this platform the Gatherwell service is installed and removed through the system's service "
    "manager (for example a systemd unit that runs GatherwellServer), not by this program.\n";

ServerCommand ParseServerCommandLine(int argc, const char* const* argv)
{
    if (argc < 2 || argv == nullptr || argv[1] == nullptr)
    {
        return ServerCommand::RunAsService;
    }
    const char* argument = argv[1];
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

} // namespace Korvix
