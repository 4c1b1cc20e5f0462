#include <cstdio>

#include "Server/Core/ServerCommandLine.h"
#include "Server/Host/ServerEntry.h"

int main(int argc, char** argv)
{
    Korvix::EnsureStandardDescriptors();

    switch (Korvix::ParseServerCommandLine(argc, argv))
    {
    case Korvix::ServerCommand::Install:
    case Korvix::ServerCommand::Remove:
        fputs(Korvix::kServerServiceManagerText, stderr);
        return 1;
    case Korvix::ServerCommand::RunLocally:
        return Korvix::RunLocally();
    case Korvix::ServerCommand::UnknownOption:
        // Ends without output, as before; the status tells a script it did nothing.
        return 1;
    case Korvix::ServerCommand::RunAsService:
        break;
    }
    return Korvix::RunAsService();
}
