#include "Server/Host/ServerEntry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "Public/Log.h"
#include "Server/Core/ServerCommandLine.h"
#include "Server/Host/ControlSignals.h"
#include "Server/Host/ServiceBase.h"

namespace Korvix
{

namespace
{

// Why the console loop ended.
enum class QuitReason
{
    QuitCommand,
    Signal,
};

// Waits for 'q' on standard input or one of the control signals. White space and every
// other character are passed over. When standard input ends (or fails) it is no longer
// watched, and the wait goes on for a signal alone: a closed input must neither stop
// the server nor make this loop spin.
QuitReason WaitForQuit(ControlSignalDescriptor& controls, int* signalNumber)
{
    bool watchInput = true;
    for (;;)
    {
        pollfd entries[2] = {{controls.GetDescriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(entries, watchInput ? 2 : 1, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // Standard input may be what poll cannot handle: give it up and wait for a
            // signal alone, which blocks.
            if (!watchInput)
            {
                *signalNumber = controls.Wait();
                return QuitReason::Signal;
            }
            watchInput = false;
            continue;
        }
        if (entries[0].revents != 0)
        {
            const int signal = controls.Take();
            if (signal != 0)
            {
                *signalNumber = signal;
                return QuitReason::Signal;
            }
        }
        if (watchInput && entries[1].revents != 0)
        {
            char buffer[256];
            const ssize_t length = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (length > 0)
            {
                for (ssize_t i = 0; i < length; ++i)
                {
                    if (buffer[i] == 'q')
                    {
                        return QuitReason::QuitCommand;
                    }
                }
            }
            else if (length == 0 || (errno != EINTR && errno != EAGAIN))
            {
                watchInput = false;
                KVX_LOG_INFO("Standard input has ended; stop the server with SIGINT or SIGTERM");
            }
        }
    }
}

void PrintStartFailure(const char* reason)
{
    fprintf(stderr, "GatherwellServer: the server could not start: %s\n", reason);
    fflush(stderr);
}

} // namespace

void EnsureStandardDescriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
    {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF)
        {
            // The lowest free descriptor is this one.
            const int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != descriptor)
            {
                close(opened);
            }
        }
    }
}

int RunLocally(const AccessKey& key)
{
    fputs(kServerLocalBannerText, stdout);
    fflush(stdout);

    // Before the server starts its threads, so that the signals reach only this loop.
    if (!BlockControlSignals({SIGINT, SIGTERM}))
    {
        fprintf(stderr, "GatherwellServer: cannot block SIGINT and SIGTERM: %s\n", strerror(errno));
        return 1;
    }
    ControlSignalDescriptor controls({SIGINT, SIGTERM});
    if (!controls.IsOpen())
    {
        fprintf(stderr, "GatherwellServer: cannot watch SIGINT and SIGTERM: %s\n", strerror(controls.GetError()));
        return 1;
    }

    std::unique_ptr<ServiceBase> server = CreateSessionServer(key);
    try
    {
        server->OnStart(0, nullptr);
    }
    catch (const std::exception& e)
    {
        KVX_LOG_ERROR("The server could not start: %s", e.what());
        server.reset();
        PrintStartFailure(e.what());
        return 1;
    }
    catch (...)
    {
        KVX_LOG_ERROR("The server could not start");
        server.reset();
        PrintStartFailure("unknown failure");
        return 1;
    }

    int signalNumber = 0;
    if (WaitForQuit(controls, &signalNumber) == QuitReason::Signal)
    {
        KVX_LOG_INFO("Stopping on signal %s", strsignal(signalNumber));
    }
    else
    {
        KVX_LOG_INFO("Stopping on 'q' from standard input");
    }

    int status = 0;
    try
    {
        server->OnStop();
    }
    catch (const std::exception& e)
    {
        KVX_LOG_ERROR("The server did not stop cleanly: %s", e.what());
        status = 1;
    }
    catch (...)
    {
        KVX_LOG_ERROR("The server did not stop cleanly");
        status = 1;
    }
    server.reset();
    return status;
}

int RunAsService(const AccessKey& key)
{
    fputs(kServerUsageText, stdout);
    fflush(stdout);

    if (!BlockControlSignals({SIGTERM}))
    {
        fprintf(stderr, "GatherwellServer: cannot block SIGTERM: %s\n", strerror(errno));
        return 1;
    }

    std::unique_ptr<ServiceBase> server = CreateSessionServer(key);
    if (!ServiceBase::Run(*server))
    {
        printf("Service failed to run w/err 0x%08lx\n", static_cast<unsigned long>(errno));
        fflush(stdout);
        return 1;
    }
    const uint32_t exitCode = server->GetStatus().win32ExitCode;
    const std::string failure = server->GetLastFailure();
    server.reset();
    if (exitCode != 0)
    {
        PrintStartFailure(failure.empty() ? "unknown failure" : failure.c_str());
        return 1;
    }
    return 0;
}

} // namespace Korvix
