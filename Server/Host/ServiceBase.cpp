/*
 * Runs one service in the foreground, with SIGTERM as its stop control. Run publishes the instance
 * in s_service, and ServiceMain opens the signal descriptor, starts the service and passes each
 * SIGTERM to ServiceCtrlHandler until the recorded state is stopped. The transitions call their
 * hooks through RunHandler, which turns exceptions into a code, log entries and m_lastFailure, and
 * then record the outcome in m_status. SIGTERM must already be blocked when Run is called, or it
 * would not wait for the descriptor.
 */
#include "Server/Host/ServiceBase.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include <signal.h>

#include "Public/Assert.h"
#include "Server/Host/ControlSignals.h"

ServiceBase* ServiceBase::s_service = nullptr;
uint32_t ServiceBase::s_checkPoint = 1;

bool ServiceBase::Run(ServiceBase& service)
{
    s_service = &service;
    try
    {
        ServiceMain(0, nullptr);
    }
    catch (const std::system_error& e)
    {
        // RunAsService prints errno when Run returns false. A failed OnStart does not arrive here:
        // RunHandler has caught it, so Run returns true and the exit code in the status carries
        // the failure.
        errno = e.code().value();
        return false;
    }
    return true;
}

void ServiceBase::ServiceMain(uint32_t argc, char** argv)
{
    KVX_ASSERT(s_service != nullptr);

    // The control handler's registration: the stop control arrives as SIGTERM, which the
    // service manager sends to stop the service and at system shutdown alike.
    Korvix::ControlSignalDescriptor controls({SIGTERM});
    if (!controls.IsOpen())
    {
        throw std::system_error(controls.GetError(), std::system_category(), "registering the control handler");
    }
    s_service->m_controlHandlerRegistered = true;

    s_service->Start(argc, argv);
    // A failed start has already recorded the stopped state, so the loop is skipped. A failed stop
    // puts the earlier state back, so the loop waits for another SIGTERM and tries again.
    while (s_service->m_status.currentState != kStateStopped)
    {
        if (controls.Wait() == SIGTERM)
        {
            ServiceCtrlHandler(kControlStop);
        }
    }

    s_service->m_controlHandlerRegistered = false;
}

void ServiceBase::ServiceCtrlHandler(uint32_t control)
{
    switch (control)
    {
    case kControlStop:
        s_service->Stop();
        break;
    case kControlPause:
        s_service->Pause();
        break;
    case kControlContinue:
        s_service->Continue();
        break;
    case kControlShutdown:
        s_service->Shutdown();
        break;
    default:
        break;
    }
}

// Sets `failed` before calling the handler and clears it only after a normal return, so every
// exception leaves it true.
template <typename Handler>
uint32_t ServiceBase::RunHandler(Handler handler, const char* operation, const char* failureText, bool* failed)
{
    *failed = true;
    try
    {
        handler();
        *failed = false;
        return 0;
    }
    catch (const std::system_error& e)
    {
        m_lastFailure = e.what();
        const uint32_t code = static_cast<uint32_t>(e.code().value());
        WriteErrorLogEntry(operation, code);
        WriteEventLogEntry(e.what(), kEventLogError);
        // A system_error can carry code 0, which would read as success: 0 becomes
        // kServiceSpecificError, while 13 is returned as 13.
        return code != 0 ? code : kServiceSpecificError;
    }
    catch (const std::exception& e)
    {
        m_lastFailure = e.what();
        WriteEventLogEntry(failureText, kEventLogError);
        WriteEventLogEntry(e.what(), kEventLogError);
    }
    catch (...)
    {
        m_lastFailure = failureText;
        WriteEventLogEntry(failureText, kEventLogError);
    }
    // A failure without a system code still has to read as a failure to whoever
    // looks at the exit code.
    return kServiceSpecificError;
}

void ServiceBase::Start(uint32_t argc, char** argv)
{
    SetServiceStatus(kStateStartPending);
    bool failed = false;
    const uint32_t exitCode =
        RunHandler([&] { OnStart(argc, argv); }, "Service Start", "Service failed to start.", &failed);
    if (failed)
    {
        SetServiceStatus(kStateStopped, exitCode);
    }
    else
    {
        SetServiceStatus(kStateRunning);
    }
}

void ServiceBase::Stop()
{
    // Read before the pending state overwrites it, so that a failed OnStop can restore it.
    const uint32_t previousState = m_status.currentState;
    SetServiceStatus(kStateStopPending);
    bool failed = false;
    RunHandler([&] { OnStop(); }, "Service Stop", "Service failed to stop.", &failed);
    SetServiceStatus(failed ? previousState : kStateStopped);
}

void ServiceBase::Pause()
{
    SetServiceStatus(kStatePausePending);
    bool failed = false;
    RunHandler([&] { OnPause(); }, "Service Pause", "Service failed to pause.", &failed);
    // On failure the record returns to running, the state a pause normally starts from; Continue
    // mirrors this with paused.
    SetServiceStatus(failed ? kStateRunning : kStatePaused);
}

void ServiceBase::Continue()
{
    SetServiceStatus(kStateContinuePending);
    bool failed = false;
    RunHandler([&] { OnContinue(); }, "Service Continue", "Service failed to resume.", &failed);
    SetServiceStatus(failed ? kStatePaused : kStateRunning);
}

void ServiceBase::Shutdown()
{
    bool failed = false;
    RunHandler([&] { OnShutdown(); }, "Service Shutdown", "Service failed to shut down.", &failed);
    // No pending state was recorded, so a failed shutdown leaves the status untouched.
    if (!failed)
    {
        SetServiceStatus(kStateStopped);
    }
}

void ServiceBase::SetServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint)
{
    m_status.currentState = state;
    m_status.win32ExitCode = exitCode;
    m_status.waitHint = waitHint;
    // Running and stopped report 0, and other states take the next count: the first start pending
    // gets 1, and a stop pending straight after running gets 2.
    m_status.checkPoint = (state == kStateRunning || state == kStateStopped) ? 0 : s_checkPoint++;
    // The foreground service has no manager to report to beyond its exit status, which
    // the program entry derives from this record.
}
