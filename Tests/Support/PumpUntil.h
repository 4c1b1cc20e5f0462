#pragma once

// Helpers for tests that drive socket managers (or anything else updated per frame) on
// the test's own thread: pump until a condition holds or a deadline passes, and pick a
// free UDP port.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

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
bool PumpUntil(const std::vector<IUpdateable*>& updateables, Predicate done,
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

template <typename Predicate>
bool PumpUntil(std::initializer_list<IUpdateable*> updateables, Predicate done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    return PumpUntil(std::vector<IUpdateable*>(updateables), done, timeout);
}

// A UDP port that was free on every local address a moment ago; 0 when none was found.
//
// The port is drawn at random from below the kernel's ephemeral range (and above the
// system's own fixed ports), never from it: tests run in parallel, and every client socket
// that binds port 0 takes an ephemeral port, so a port handed out from that range could be
// taken by another test's client between this probe and the caller's own bind.
inline unsigned short FindFreeUdpPort()
{
    int ephemeralLow = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        int low = 0;
        int high = 0;
        if (std::fscanf(range, "%d %d", &low, &high) == 2 && low > 0)
        {
            ephemeralLow = low;
        }
        std::fclose(range);
    }
    int first = 21000;
    int last = ephemeralLow - 1;
    if (last < first + 1000)
    {
        // An unusual range leaves little room below it: fall back to anything above 1024.
        first = 1025;
        last = 65535;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const unsigned short candidate = static_cast<unsigned short>(pick(random));
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
        {
            return 0;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(candidate);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (free)
        {
            return candidate;
        }
    }
    return 0;
}

} // namespace Test
} // namespace Korvix
