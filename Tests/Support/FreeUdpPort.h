#pragma once

// A free UDP port for a test to bind, and a port held by a plain socket. Nothing here
// includes the project's headers, so a test that links only libGatherwellClient can use it
// too.

#include <cstdio>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Korvix
{
namespace Test
{

// A plain UDP socket bound to `port` on every local address, as another program would hold
// the port, until Release or the end of its scope.
class HeldUdpPort
{
public:
    explicit HeldUdpPort(unsigned short port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            Release();
        }
    }
    ~HeldUdpPort() { Release(); }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;

    // False when the port could not be bound (someone else holds it).
    bool IsHeld() const { return m_fd >= 0; }

    void Release()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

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
        if (HeldUdpPort(candidate).IsHeld())
        {
            return candidate;
        }
    }
    return 0;
}

} // namespace Test
} // namespace Korvix
