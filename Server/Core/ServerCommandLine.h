#pragma once

namespace Korvix
{

// What the server program was asked to do by its command line.
enum class ServerCommand
{
    RunAsService,  // no option: print the usage and run as the system service
    Install,       // -install
    Remove,        // -remove
    RunLocally,    // -local: run in the console until 'q', SIGINT or SIGTERM
    UnknownOption, // an option that is none of the three: end without output
};

// Reads the first argument only. An option begins with '-' or '/' and is matched
// without regard to case; an argument that begins with neither, or none at all, means
// the service.
ServerCommand ParseServerCommandLine(int argc, const char* const* argv);

// Console texts of the program entry.
extern const char* const kServerUsageText;
extern const char* const kServerLocalBannerText;
// Printed for -install and -remove, which the program cannot do on this platform.
extern const char* const kServerServiceManagerText;

} // namespace Korvix
