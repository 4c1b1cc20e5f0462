#pragma once

// The platform unit: the operating system's calls that the subsystems need, as plain
// functions with a narrow interface, so that no other unit includes a system header.
// (The thread wrappers of Public/Utils, the transport's Platform/Sockets and
// SignaledEvent, and the server's Host are the other units whose concern is the
// platform.) None of these functions keeps state; every one may be called from any
// thread.

#include <cstddef>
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

// Files read and written by descriptor, so that what is checked is the file that was
// opened and not whatever the path names later. A descriptor is -1 when there is none.
// The functions that answer an int answer 0, or the errno value of the failure.

// Opens an existing file to read, links followed. Non-blocking, so that a FIFO or device
// put in the file's place is never waited on; never made the controlling terminal.
int OpenFileToRead(const std::string& path, int& descriptor);

// Creates a new file to write, with mode 0600 before the umask. Never over an existing
// file nor through a link in its place: both are EEXIST.
int CreateNewFile(const std::string& path, int& descriptor);

struct FileStatus
{
    bool regular;             // a plain file (not a folder, FIFO, device ...)
    unsigned int permissions; // the permission bits, 0640 for rw-r-----
};
int GetFileStatus(int descriptor, FileStatus& status);

// Sets the permission bits exactly, whatever the umask took away at creation.
int SetFilePermissions(int descriptor, unsigned int permissions);

// Reads until `capacity` bytes are in or the file ends, resuming after an interruption;
// `length` is what was read, also when the read fails part way.
int ReadFile(int descriptor, void* buffer, size_t capacity, size_t& length);

// Writes all `size` bytes, resuming after an interruption; EIO when the file takes none.
int WriteFile(int descriptor, const void* data, size_t size);

// Waits until what was written is on the storage device.
int SyncFile(int descriptor);

// Closes the descriptor in every case; the answer says whether pending writes failed.
int CloseFile(int descriptor);

int RemoveFile(const std::string& path);

// Opens a shared library with every symbol bound at once (a library that needs a missing
// symbol fails here, not when the symbol is first used) and its symbols kept local to
// it. Null, with the loader's text in `error`, when it cannot be opened. A library is
// never closed.
void* OpenLibrary(const std::string& path, std::string& error);

// The address of the symbol `name` of a library opened above; null when it has none.
void* FindLibrarySymbol(void* library, const char* name);

// The return addresses on the calling thread's stack, innermost first, starting at the
// function that calls this one; at most `capacity` (and at most 128) are stored. Answers
// how many were.
int CaptureStack(void** frames, int capacity);

// The name (as linked, not demangled) of the function holding `address`, when the
// dynamic linker knows one; null otherwise. Valid while the code stays loaded.
const char* FindSymbolAt(const void* address);

} // namespace Platform
} // namespace Korvix
