/*
 * Passes UDP datagrams between a client and a server on the loopback interface through a single
 * socket and one background thread. The constructor binds the socket and starts the thread; the
 * destructor wakes it through a pipe and joins it before closing the descriptors the thread polls.
 * The thread tells a datagram's direction from its sender's address, runs the filter, records what
 * is left and sends it on. One mutex guards the filter, the client's address and the captured
 * datagrams, which the thread shares with the callers.
 */
#include "Support/UdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Korvix
{
namespace Test
{

UdpRelay::UdpRelay(unsigned short serverPort)
    : m_socket(::socket(AF_INET, SOCK_DGRAM, 0)), m_wake{-1, -1}, m_port(0), m_serverPort(serverPort),
      m_haveClient(false), m_clientHost(0), m_clientPort(0)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // On a failure here the port stays 0 and no thread starts. The destructor still closes
    // whatever was opened, because descriptors that were never made remain -1.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(m_wake) != 0)
    {
        return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this]() { Run(); });
}

UdpRelay::~UdpRelay()
{
    if (m_thread.joinable())
    {
        const char stop = 's';
        (void)::write(m_wake[1], &stop, 1);
        m_thread.join();
    }
    for (int descriptor : {m_socket, m_wake[0], m_wake[1]})
    {
        if (descriptor >= 0)
        {
            ::close(descriptor);
        }
    }
}

void UdpRelay::SetFilter(const Filter& filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filter = filter;
}

std::vector<UdpRelay::Datagram> UdpRelay::Captured() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captured;
}

std::vector<unsigned char> UdpRelay::CapturedBytes(Direction direction) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<unsigned char> bytes;
    for (const Datagram& datagram : m_captured)
    {
        if (datagram.direction == direction)
        {
            bytes.insert(bytes.end(), datagram.bytes.begin(), datagram.bytes.end());
        }
    }
    return bytes;
}

void UdpRelay::Inject(Direction direction, const std::vector<unsigned char>& bytes)
{
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (direction == Direction::ToServer)
        {
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            target.sin_port = htons(m_serverPort);
        }
        else
        {
            if (!m_haveClient)
            {
                return;
            }
            target.sin_addr.s_addr = m_clientHost;
            target.sin_port = m_clientPort;
        }
    }
    ::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
}

bool UdpRelay::WaitForForwarded(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate looks at the total since construction, so datagrams forwarded before the call
    // count too: with 3 already captured, waiting for 3 returns at once.
    return m_forwarded.wait_for(lock, timeout, [&]() { return m_captured.size() >= count; });
}

void UdpRelay::Run()
{
    // The largest UDP payload over IPv4 is 65507 bytes, so this buffer never cuts a datagram
    // short.
    std::vector<unsigned char> buffer(65536);
    for (;;)
    {
        pollfd entries[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0)
        {
            continue;
        }
        // The pipe is looked at before the socket, so waiting datagrams do not delay the stop.
        if (entries[1].revents != 0)
        {
            return;
        }
        sockaddr_in from = {};
        socklen_t fromLength = sizeof(from);
        const ssize_t received = ::recvfrom(m_socket, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0)
        {
            continue;
        }
        // Address and port are compared in network byte order. Whatever does not come from the
        // server counts as the client, and the latest such sender receives the answers.
        const bool fromServer =
            from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && from.sin_port == htons(m_serverPort);
        const Direction direction = fromServer ? Direction::ToClient : Direction::ToServer;
        std::vector<unsigned char> bytes(buffer.begin(), buffer.begin() + received);
        Filter filter;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!fromServer)
            {
                m_haveClient = true;
                m_clientHost = from.sin_addr.s_addr;
                m_clientPort = from.sin_port;
            }
            else if (!m_haveClient)
            {
                continue;
            }
            filter = m_filter;
        }
        // The filter runs on a copy and without the mutex, so it may call SetFilter or Inject
        // itself without deadlocking. A dropped datagram is neither captured nor counted.
        if (filter && !filter(direction, bytes))
        {
            continue;
        }
        sockaddr_in target = {};
        target.sin_family = AF_INET;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            target.sin_addr.s_addr = fromServer ? m_clientHost : htonl(INADDR_LOOPBACK);
            target.sin_port = fromServer ? m_clientPort : htons(m_serverPort);
            // Recorded before the sendto below, so a peer that has received the datagram already
            // finds it in Captured.
            m_captured.push_back(Datagram{direction, bytes});
        }
        m_forwarded.notify_all();
        ::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
    }
}

} // namespace Test
} // namespace Korvix
