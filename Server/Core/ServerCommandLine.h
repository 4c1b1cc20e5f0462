#pragma once

#include <string>

namespace Korvix
{

// What the server program was asked to do by its command line.
enum class ServerCommand
{
    RunAsService,  // no option: print the usage and run as the system service
    Install,       // -install
    Remove,        // -remove
    RunLocally,    // -local: run in the console until 'q', SIGINT or SIGTERM
    UnknownOption, // an option that is none of these: end without output
    NewKey,        // -new-key PATH: write a fresh access key file and end
};

// The whole command line: the command, and the key options, which may stand before or
// after it: "-key-file PATH" (the access key for every connection; the service or -local
// runs with it) and "-new-key PATH". Options are matched without regard to case.
struct ServerOptions
{
    ServerCommand command = ServerCommand::RunAsService;
    std::string keyFile;    // -key-file
    std::string newKeyPath; // -new-key
    std::string error;      // set when a key option lacks its path: end with it
};
ServerOptions ParseServerOptions(int argc, const char* const* argv);

// The command alone, as ParseServerOptions reads it: the first argument that is not a key
// option picks it, and the arguments after it are ignored. An option begins with '-' or '/' and is matched
// without regard to case; an argument that begins with neither, or none at all, means
// the service.
ServerCommand ParseServerCommandLine(int argc, const char* const* argv);

// Console texts of the program entry.
extern const char* const kServerUsageText;
extern const char* const kServerLocalBannerText;
// Printed for -install and -remove, which the program cannot do on this platform.
extern const char* const kServerServiceManagerText;

} // namespace Korvix
