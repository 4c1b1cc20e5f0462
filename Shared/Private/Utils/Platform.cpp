#include "Private/Utils/Platform.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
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
        names.push_back(entry->d_name);
    }
    closedir(directory);
    return true;
}

FileKind GetFileKind(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
    {
        return FileKind::Missing;
    }
    if (!S_ISREG(status.st_mode))
    {
        return FileKind::NotRegular;
    }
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
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
                (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            {
                continue;
            }
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(address->sin_addr.s_addr);
        }
        freeifaddrs(interfaces);
    }
    return addresses;
}

} // namespace Platform
} // namespace Korvix
