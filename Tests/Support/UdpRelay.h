#pragma once

// A loopback UDP relay that a test controls: a client sends to the relay's port and the
// relay forwards to a listening peer, and the answers back, so that the test sees every
// datagram of the connection and may alter, drop or send again any of them. The listening
// peer sees the relay's port as the client's address.
//
// One thread forwards; it sleeps in poll until a datagram arrives or the relay is stopped.
// Every member may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Korvix
{
namespace Test
{

class UdpRelay
{
public:
    enum class Direction
    {
        ToServer, // from the client to the listening peer
        ToClient, // from the listening peer to the client
    };

    struct Datagram
    {
        Direction direction;
        std::vector<unsigned char> bytes;
    };

    // Decides about one datagram before it is forwarded: it may change the bytes, and
    // returns false to drop it. Runs on the relay's thread.
    typedef std::function<bool(Direction, std::vector<unsigned char>&)> Filter;

    // Forwards to 127.0.0.1:serverPort from a free port of its own.
    explicit UdpRelay(unsigned short serverPort);
    ~UdpRelay();

    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // The port that clients dial; 0 when the relay could not start.
    unsigned short Port() const { return m_port; }

    // Replaces the filter; an empty one forwards everything unchanged.
    void SetFilter(const Filter& filter);

    // Every datagram forwarded so far, as it was forwarded (after the filter).
    std::vector<Datagram> Captured() const;
    // All forwarded bytes of one direction, one datagram after the other.
    std::vector<unsigned char> CapturedBytes(Direction direction) const;

    // Sends bytes on as if the relay had forwarded them: to the server, or to the client
    // that last sent (nothing when no client has sent yet). Not captured.
    void Inject(Direction direction, const std::vector<unsigned char>& bytes);

    // Waits until `count` datagrams in all were forwarded, up to the timeout.
    bool WaitForForwarded(size_t count, std::chrono::milliseconds timeout);

private:
    void Run();

    int m_socket;
    int m_wake[2];
    unsigned short m_port;
    unsigned short m_serverPort;
    mutable std::mutex m_mutex;
    std::condition_variable m_forwarded;
    Filter m_filter;
    std::vector<Datagram> m_captured;
    bool m_haveClient;
    unsigned int m_clientHost; // network byte order
    unsigned short m_clientPort; // network byte order
    std::thread m_thread;
};

} // namespace Test
} // namespace Korvix
