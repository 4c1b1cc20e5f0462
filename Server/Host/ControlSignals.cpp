/*
 * Turns blocked signals into numbers that a thread reads when it is ready for them.
 * BlockControlSignals masks the set, and a ControlSignalDescriptor built from the same set opens a
 * signalfd on it. Take reads that descriptor without blocking, while Wait alternates poll and Take
 * until a signal number comes out. The mask has to come first, since an unblocked signal would be
 * delivered in the ordinary way instead of staying pending.
 */
#include "Server/Host/ControlSignals.h"

#include <cerrno>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Korvix
{

namespace
{

sigset_t MakeSet(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
    {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

bool BlockControlSignals(std::initializer_list<int> signals)
{
    const sigset_t set = MakeSet(signals);
    const int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (result != 0)
    {
        // pthread_sigmask returns its error code instead of setting errno, so the code is copied
        // for callers that print strerror(errno).
        errno = result;
        return false;
    }
    return true;
}

ControlSignalDescriptor::ControlSignalDescriptor(std::initializer_list<int> signals)
    : m_signals(MakeSet(signals)), m_descriptor(-1), m_error(0)
{
    m_descriptor = signalfd(-1, &m_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_descriptor < 0)
    {
        m_error = errno;
    }
}

ControlSignalDescriptor::~ControlSignalDescriptor()
{
    if (m_descriptor >= 0)
    {
        close(m_descriptor);
    }
}

int ControlSignalDescriptor::Take()
{
    if (m_descriptor < 0)
    {
        return 0;
    }
    signalfd_siginfo info;
    for (;;)
    {
        const ssize_t length = read(m_descriptor, &info, sizeof(info));
        if (length == static_cast<ssize_t>(sizeof(info)))
        {
            return static_cast<int>(info.ssi_signo);
        }
        if (length < 0 && errno == EINTR)
        {
            continue;
        }
        // With SFD_NONBLOCK, an empty queue makes read fail with EAGAIN, which ends here as 0.
        return 0;
    }
}

int ControlSignalDescriptor::Wait()
{
    for (;;)
    {
        if (m_descriptor >= 0)
        {
            pollfd entry = {m_descriptor, POLLIN, 0};
            const int ready = poll(&entry, 1, -1);
            if (ready > 0)
            {
                const int signal = Take();
                if (signal != 0)
                {
                    return signal;
                }
                // Another reader can take the signal between poll and read, so a 0 from Take means
                // polling again.
                continue;
            }
            if (ready < 0 && errno == EINTR)
            {
                continue;
            }
        }
        // Without a working descriptor, wait for the blocked signals directly: still a
        // blocking wait, never a spin.
        const int signal = sigwaitinfo(&m_signals, nullptr);
        if (signal > 0)
        {
            return signal;
        }
    }
}

} // namespace Korvix
