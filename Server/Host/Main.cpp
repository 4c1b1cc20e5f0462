/*
 * Turns the command line into one way of running and returns its exit status. A parse error or a
 * request for a new key ends the process before any key file is read. For the other commands a
 * named key file must load before the switch runs, and the console and service modes both receive
 * the resulting key, left as constructed when no file was named.
 */
#include <cstdio>
#include <string>

#include "Private/Transport/ReliableUdp/AccessKey.h"

#include "Server/Core/ServerCommandLine.h"
#include "Server/Host/ServerEntry.h"

int main(int argc, char** argv)
{
    // Comes first because a file opened while descriptor 0, 1 or 2 is closed would take that
    // number.
    Korvix::EnsureStandardDescriptors();

    const Korvix::ServerOptions options = Korvix::ParseServerOptions(argc, argv);
    if (!options.error.empty())
    {
        fprintf(stderr, "GatherwellServer: %s\n", options.error.c_str());
        return 1;
    }
    std::string error;
    if (options.command == Korvix::ServerCommand::NewKey)
    {
        if (!Korvix::WriteNewAccessKeyFile(options.newKeyPath, error))
        {
            fprintf(stderr, "GatherwellServer: %s\n", error.c_str());
            return 1;
        }
        printf("Wrote a new access key to %s\n", options.newKeyPath.c_str());
        return 0;
    }
    Korvix::AccessKey key;
    if (!options.keyFile.empty() && !Korvix::ReadAccessKeyFile(options.keyFile, key, error))
    {
        // A server told to use a key never runs without it.
        fprintf(stderr, "GatherwellServer: %s\n", error.c_str());
        return 1;
    }
    switch (options.command)
    {
    // The branch above has already returned for this command.
    case Korvix::ServerCommand::NewKey:
        return 1;
    case Korvix::ServerCommand::Install:
    case Korvix::ServerCommand::Remove:
        fputs(Korvix::kServerServiceManagerText, stderr);
        return 1;
    case Korvix::ServerCommand::RunLocally:
        return Korvix::RunLocally(key);
    case Korvix::ServerCommand::UnknownOption:
        // Ends without output, as before; the status tells a script it did nothing.
        return 1;
    case Korvix::ServerCommand::RunAsService:
        break;
    }
    return Korvix::RunAsService(key);
}
