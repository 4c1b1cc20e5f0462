/*
 * Turns POSIX and dynamic-linker calls into plain functions whose failures come back as an errno
 * value, a false, a null or an empty result. The file functions work together through a
 * descriptor: one of the two open functions yields it, the status, permission, read, write and
 * sync functions use it, and CloseFile ends it. The caller owns the descriptor in between, as
 * nothing here remembers it. Errno is read straight after the failing call, before another call
 * can change it.
 */
#include "Private/Utils/Platform.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Korvix
{
namespace Platform
{

void SleepMS(unsigned int milliseconds)
{
    if (milliseconds == 0)
    {
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string GetLocalMachineNetworkName()
{
    char name[512];
    if (gethostname(name, sizeof(name)) != 0)
    {
        return std::string();
    }
    // A name that filled the buffer may come back without its terminating zero.
    name[sizeof(name) - 1] = '\0';
    return std::string(name);
}

uint64_t GetThreadID()
{
    const pthread_t self = pthread_self();
    uint64_t id = 0;
    // pthread_t is an opaque type, so its bytes are copied rather than cast; when it is narrower
    // than 64 bits, the remaining bytes of id stay zero.
    std::memcpy(&id, &self, sizeof(self) < sizeof(id) ? sizeof(self) : sizeof(id));
    return id;
}

int CreateFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) == 0)
    {
        return 0;
    }
    const int error = errno;
    // EEXIST says only that the name is taken, so the code goes on to ask what has it. stat
    // follows links, so a link to a folder counts as a folder.
    if (error != EEXIST)
    {
        return error;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
    {
        return errno;
    }
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

bool ListFolder(const std::string& folder, std::vector<std::string>& names)
{
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr)
    {
        return false;
    }
    DIR* directory = opendir(resolved);
    if (directory == nullptr)
    {
        return false;
    }
    for (const dirent* entry = readdir(directory); entry != nullptr; entry = readdir(directory))
    {
        // Names are appended: whatever the caller's vector already held stays in front of them.
        names.push_back(entry->d_name);
    }
    closedir(directory);
    return true;
}

FileKind GetFileKind(const std::string& path)
{
    struct stat status;
    // lstat looks at the link itself, so a link to a plain file is NotRegular, where stat would
    // report the file behind it.
    if (lstat(path.c_str(), &status) != 0)
    {
        return FileKind::Missing;
    }
    if (!S_ISREG(status.st_mode))
    {
        return FileKind::NotRegular;
    }
    // One write bit for group or others is enough: 0664 and 0602 give OthersWrite, 0644 gives
    // Regular.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? FileKind::OthersWrite : FileKind::Regular;
}

std::vector<uint32_t> GetLocalIPv4Addresses()
{
    std::vector<uint32_t> addresses;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0)
    {
        for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next)
        {
            // An interface may be listed without an address, so the null test has to come before
            // the family is read.
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            {
                continue;
            }
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(address->sin_addr.s_addr);
        }
        // The list belongs to this function once getifaddrs succeeds; the addresses were copied
        // out by value, so it can go here.
        freeifaddrs(interfaces);
    }
    return addresses;
}

int OpenFileToRead(const std::string& path, int& descriptor)
{
    descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return descriptor < 0 ? errno : 0;
}

int CreateNewFile(const std::string& path, int& descriptor)
{
    // O_EXCL with O_CREAT also refuses a link in the file's place; O_NOFOLLOW says so.
    descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return descriptor < 0 ? errno : 0;
}

int GetFileStatus(int descriptor, FileStatus& status)
{
    struct stat found;
    if (fstat(descriptor, &found) != 0)
    {
        return errno;
    }
    status.regular = S_ISREG(found.st_mode);
    // The mask cuts off the file type that st_mode also carries: 0100640 becomes 0640. The
    // set-user-ID, set-group-ID and sticky bits are kept.
    status.permissions = static_cast<unsigned int>(found.st_mode & 07777);
    return 0;
}

int SetFilePermissions(int descriptor, unsigned int permissions)
{
    return fchmod(descriptor, static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int ReadFile(int descriptor, void* buffer, size_t capacity, size_t& length)
{
    length = 0;
    while (length < capacity)
    {
        // One read may return fewer bytes than asked, so each pass continues at `length`: with a
        // capacity of 100 and a first read of 60, the next asks for 40 at offset 60.
        const ssize_t got = read(descriptor, static_cast<char*>(buffer) + length, capacity - length);
        // A signal arrived before any byte was transferred; nothing is lost by asking again.
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return errno;
        }
        if (got == 0)
        {
            break;
        }
        length += static_cast<size_t>(got);
    }
    return 0;
}

int WriteFile(int descriptor, const void* data, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t put = write(descriptor, static_cast<const char*>(data) + done, size - done);
        if (put < 0 && errno == EINTR)
        {
            continue;
        }
        if (put < 0)
        {
            return errno;
        }
        // With no progress and no errno to report, another pass could repeat forever, so the loop
        // ends with an error of its own.
        if (put == 0)
        {
            return EIO;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

int SyncFile(int descriptor)
{
    return fsync(descriptor) == 0 ? 0 : errno;
}

int CloseFile(int descriptor)
{
    // Not repeated on EINTR, unlike read and write: on Linux the descriptor is already released
    // then, and a second close could hit one that another thread has just opened.
    return close(descriptor) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path)
{
    return unlink(path.c_str()) == 0 ? 0 : errno;
}

void* OpenLibrary(const std::string& path, std::string& error)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        const char* text = dlerror();
        // dlerror may answer null, from which a std::string must not be built.
        error = text != nullptr ? text : "unknown error";
    }
    return library;
}

void* FindLibrarySymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

int CaptureStack(void** frames, int capacity)
{
    const int kMostFrames = 128;
    // Frames that may lie above the caller's: this function's, and a wrapper that a
    // sanitizer puts around backtrace.
    const int kOwnFrames = 4;
    if (capacity <= 0)
    {
        return 0;
    }
    if (capacity > kMostFrames)
    {
        capacity = kMostFrames;
    }
    // Room for the frames asked for plus those to be dropped, so that skipping the top ones does
    // not shorten the result. Both terms are constants, which keeps the array on the stack.
    void* all[kMostFrames + kOwnFrames];
    const int captured = backtrace(all, capacity + kOwnFrames);
    // The caller's frame is the one that returns to where this function was called from.
    void* const caller = __builtin_return_address(0);
    // Used when the return address is not among the first four frames: only this function's own
    // frame is then left out.
    int first = 1;
    for (int i = 0; i < captured && i < kOwnFrames; ++i)
    {
        if (all[i] == caller)
        {
            first = i;
            break;
        }
    }
    if (captured <= first)
    {
        return 0;
    }
    // With capacity 10, up to 14 frames are captured; if the caller is at index 2, 12 remain and
    // 10 are copied. A stack with only 5 captured frames gives 3.
    const int count = captured - first < capacity ? captured - first : capacity;
    std::memcpy(frames, all + first, static_cast<size_t>(count) * sizeof(void*));
    return count;
}

const char* FindSymbolAt(const void* address)
{
    Dl_info info;
    // Zero means that the address lies in no loaded object. When the object is known but no symbol
    // matches, dli_sname itself is null, so both cases answer null.
    if (dladdr(address, &info) == 0)
    {
        return nullptr;
    }
    return info.dli_sname;
}

} // namespace Platform
} // namespace Korvix
