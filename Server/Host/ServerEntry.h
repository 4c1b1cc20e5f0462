#pragma once

#include <memory>

class ServiceBase;

namespace Korvix
{

class AccessKey;

// The program's ways of running, each answering the process exit status.
//
// Server/Host is the server's platform layer: the entry, the service frame and the
// control signals call the system directly (standard descriptors, signals, signalfd,
// poll on standard input), so that the server core below needs no system header.

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were closed), so
// that no socket or file the server opens later takes their place and gets read as
// standard input or written to as output.
void EnsureStandardDescriptors();

// Console mode: runs the server until 'q' on standard input, SIGINT or SIGTERM. Must be
// called before the process has started any thread.
int RunLocally(const AccessKey& key);

// Service mode: prints the usage and runs the server as the service "Gatherwell" in the
// foreground until SIGTERM. Must be called before the process has started any thread.
int RunAsService(const AccessKey& key);

// The session-list server, as the service frame sees it; every connection of it runs the
// key exchange when the key is set.
std::unique_ptr<ServiceBase> CreateSessionServer(const AccessKey& key);

} // namespace Korvix
