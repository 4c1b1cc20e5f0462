#include "Private/Utils/Platform.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>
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

} // namespace Platform
} // namespace Korvix
