#pragma once

// Helpers for tests that drive socket managers (or anything else updated per frame) on
// the test's own thread: pump until a condition holds or a deadline passes, and pick a
// free UDP port.

#include <chrono>
#include <initializer_list>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Public/IUpdateable.h"

namespace Korvix
{
namespace Test
{

// Calls Update on every updateable, then tests `done`, until `done` is true (returns
// true) or `timeout` has passed (returns false). Sleeps 1 ms between rounds.
template <typename Predicate>
bool PumpUntil(std::initializer_list<IUpdateable*> updateables, Predicate done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        for (IUpdateable* updateable : updateables)
        {
            updateable->Update();
        }
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A UDP port that was free on every local address a moment ago; 0 when none was found.
inline unsigned short FindFreeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
    {
        return 0;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    unsigned short port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

} // namespace Test
} // namespace Korvix
