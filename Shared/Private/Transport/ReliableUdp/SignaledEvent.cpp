#include "Private/Transport/ReliableUdp/SignaledEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace RakNet
{

namespace
{
// Waits on this many descriptors without allocating; more fall back to the heap.
const size_t kInlinePollCount = 16;
} // namespace

SignaledEvent::SignaledEvent() : m_eventFd(-1) {}

SignaledEvent::~SignaledEvent()
{
    CloseEvent();
}

void SignaledEvent::InitEvent()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_eventFd < 0)
    {
        m_eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
}

void SignaledEvent::CloseEvent()
{
    Korvix::ScopedLock lock(m_mutex);
    if (m_eventFd >= 0)
    {
        close(m_eventFd);
        m_eventFd = -1;
    }
}

void SignaledEvent::SetEvent()
{
    // Under the lock, so that CloseEvent cannot close (and the system reuse) the
    // descriptor between reading it and writing to it.
    Korvix::ScopedLock lock(m_mutex);
    if (m_eventFd >= 0)
    {
        const uint64_t one = 1;
        // EAGAIN means the counter is already (nearly) full: the event is set anyway.
        ssize_t written;
        do
        {
            written = write(m_eventFd, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
    }
}

void SignaledEvent::AddSocket(int socketDescriptor)
{
    if (socketDescriptor < 0)
    {
        return;
    }
    Korvix::ScopedLock lock(m_mutex);
    if (std::find(m_sockets.begin(), m_sockets.end(), socketDescriptor) == m_sockets.end())
    {
        m_sockets.push_back(socketDescriptor);
    }
}

void SignaledEvent::RemoveSocket(int socketDescriptor)
{
    {
        Korvix::ScopedLock lock(m_mutex);
        std::vector<int>::iterator found = std::find(m_sockets.begin(), m_sockets.end(), socketDescriptor);
        if (found == m_sockets.end())
        {
            return;
        }
        *found = m_sockets.back();
        m_sockets.pop_back();
    }
    SetEvent();
}

void SignaledEvent::WaitOnEvent(int timeoutMs)
{
    pollfd inlineFds[kInlinePollCount];
    std::vector<pollfd> heapFds;
    pollfd* fds = inlineFds;
    nfds_t count = 0;
    int eventFd;
    {
        Korvix::ScopedLock lock(m_mutex);
        eventFd = m_eventFd;
        const size_t needed = m_sockets.size() + 1;
        if (needed > kInlinePollCount)
        {
            heapFds.resize(needed);
            fds = heapFds.data();
        }
        if (eventFd >= 0)
        {
            fds[count].fd = eventFd;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            ++count;
        }
        for (int socketDescriptor : m_sockets)
        {
            fds[count].fd = socketDescriptor;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            ++count;
        }
    }

    const int ready = poll(fds, count, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready <= 0 || eventFd < 0 || (fds[0].revents & POLLIN) == 0)
    {
        return;
    }

    // Clear the event. The descriptor is read under the lock for the same reason as in
    // SetEvent; if it was closed meanwhile there is nothing left to clear.
    Korvix::ScopedLock lock(m_mutex);
    if (m_eventFd == eventFd)
    {
        uint64_t value;
        ssize_t bytesRead;
        do
        {
            bytesRead = read(m_eventFd, &value, sizeof(value));
        } while (bytesRead < 0 && errno == EINTR);
    }
}

} // namespace RakNet
