#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvix
{
namespace Platform
{

// Suspends the calling thread for `milliseconds`; 0 returns at once.
void SleepMS(unsigned int milliseconds);

// The machine's network (host) name; empty when it cannot be read.
std::string GetLocalMachineNetworkName();

// An identifier of the calling thread: stable for the thread's life and different
// between live threads.
uint64_t GetThreadID();

// Creates the folder (mode 0755 before the umask). 0 when it was created or a folder of
// that name already exists; otherwise the errno value that says why it cannot be used
// (ENOTDIR when something else has the name).
int CreateFolder(const std::string& path);

// The names of the entries of a folder, "." and ".." among them, in the order the file
// system gives them. The folder's path is resolved first (links followed); false, with
// nothing listed, when it cannot be resolved or opened.
bool ListFolder(const std::string& folder, std::vector<std::string>& names);

// What a file is, seen without following a link in its place.
enum class FileKind
{
    Missing,       // nothing can be read at the path
    NotRegular,    // a folder, a link, a device ...
    Regular,       // a plain file that only its owner may write to
    OthersWrite,   // a plain file that its group or anyone may write to
};
FileKind GetFileKind(const std::string& path);

// The IPv4 addresses, in network byte order, of the machine's network interfaces that are
// up, loopback ones left out, in the order the system lists them; empty when they cannot
// be read.
std::vector<uint32_t> GetLocalIPv4Addresses();

} // namespace Platform
} // namespace Korvix
