#pragma once

// The system-service frame of the server program. It hands the process to the service
// control loop, reports the service's state, turns control requests into calls of
// OnStart, OnStop, OnPause, OnContinue and OnShutdown, and writes event-log entries.
//
// On this platform the service runs in the foreground under the system's service
// manager: the stop control is SIGTERM (which systemd also sends at shutdown), and
// event-log entries go to the server log. States, controls and event types keep the
// numbers the service managers use, so log lines and exit reports read the same
// everywhere.
//
// Stands outside the system's namespace. The parts a derived server needs in its own
// library (construction, the handlers, the event log) are defined here in the header;
// the control loop lives with the program entry.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Public/Log.h"

class ServiceBase
{
public:
    // Service states.
    static constexpr uint32_t kStateStopped = 1;
    static constexpr uint32_t kStateStartPending = 2;
    static constexpr uint32_t kStateStopPending = 3;
    static constexpr uint32_t kStateRunning = 4;
    static constexpr uint32_t kStateContinuePending = 5;
    static constexpr uint32_t kStatePausePending = 6;
    static constexpr uint32_t kStatePaused = 7;

    // Control requests.
    static constexpr uint32_t kControlStop = 1;
    static constexpr uint32_t kControlPause = 2;
    static constexpr uint32_t kControlContinue = 3;
    static constexpr uint32_t kControlShutdown = 5;

    // Accepted-control flags, and the service type of a service in a process of its own.
    static constexpr uint32_t kAcceptStop = 1;
    static constexpr uint32_t kAcceptPauseContinue = 2;
    static constexpr uint32_t kAcceptShutdown = 4;
    static constexpr uint32_t kServiceOwnProcess = 16;

    // Event-log entry types.
    static constexpr uint16_t kEventLogError = 1;
    static constexpr uint16_t kEventLogWarning = 2;
    static constexpr uint16_t kEventLogInformation = 4;

    // Exit code of a start that failed without a system error code of its own.
    static constexpr uint32_t kServiceSpecificError = 1066;

    struct Status
    {
        uint32_t serviceType;
        uint32_t currentState;
        uint32_t controlsAccepted;
        uint32_t win32ExitCode;
        uint32_t serviceSpecificExitCode;
        uint32_t checkPoint;
        uint32_t waitHint;
    };

    explicit ServiceBase(const char* serviceName, uint32_t controlsAccepted = kAcceptStop | kAcceptShutdown)
        : m_serviceName(serviceName), m_status(), m_controlHandlerRegistered(false)
    {
        m_status.serviceType = kServiceOwnProcess;
        m_status.currentState = kStateStartPending;
        m_status.controlsAccepted = controlsAccepted;
    }

    virtual ~ServiceBase() {}

    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    // The handlers; each default does nothing. A handler reports failure by throwing:
    // std::system_error carries a system error code (for example EADDRINUSE when a port
    // cannot be bound), any other exception is a failure without one. The frame catches
    // both and turns them into event-log entries and service states.
    virtual void OnStart(uint32_t argc, char** argv) {}
    virtual void OnStop() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}

    // Runs `service` as the system service on the calling thread: registers the control
    // handler, starts the service and returns once it has stopped, true. False, with the
    // system error code in errno, when the control handler cannot be registered.
    //
    // SIGTERM must already be blocked in every thread of the process (block it before the
    // service object starts any thread), so that it reaches the control loop only.
    static bool Run(ServiceBase& service);

    const char* GetServiceName() const { return m_serviceName; }
    const Status& GetStatus() const { return m_status; }

    // The text of the last failure that a handler raised; empty when none did.
    const std::string& GetLastFailure() const { return m_lastFailure; }

    // One entry with the service name and the message, written to the server log with
    // the severity of its type.
    void WriteEventLogEntry(const char* message, uint16_t type)
    {
        Korvix::LogSeverity severity = Korvix::LogSeverity::Info;
        if (type == kEventLogError)
        {
            severity = Korvix::LogSeverity::Error;
        }
        else if (type == kEventLogWarning)
        {
            severity = Korvix::LogSeverity::Warning;
        }
        Korvix::LogFormat(severity, __FILE__, __LINE__, "Event log (%s): %s", m_serviceName, message);
    }

    // "<function> failed w/err 0x%08x", as an error entry.
    void WriteErrorLogEntry(const char* function, uint32_t error)
    {
        char message[260];
        snprintf(message, sizeof(message), "%s failed w/err 0x%08lx", function, static_cast<unsigned long>(error));
        WriteEventLogEntry(message, kEventLogError);
    }

protected:
    // The state changes around each handler: a pending state, the handler, the final
    // state. A failing handler leaves an error entry, and: a failed start ends stopped
    // with its exit code; a failed stop goes back to the state before it; a failed pause
    // stays running; a failed resume stays paused; a failed shutdown changes nothing.
    void Start(uint32_t argc, char** argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

    // Stores the state, exit code and wait hint and reports them. The check point is 0
    // for running and stopped, otherwise the next value of the process's counter.
    void SetServiceStatus(uint32_t state, uint32_t exitCode = 0, uint32_t waitHint = 0);

private:
    static void ServiceMain(uint32_t argc, char** argv);
    static void ServiceCtrlHandler(uint32_t control);

    // Runs one handler; on failure writes the entry, keeps the text and answers the
    // exit code (0 for success, kServiceSpecificError when the failure had no code).
    template <typename Handler>
    uint32_t RunHandler(Handler handler, const char* operation, const char* failureText, bool* failed);

    static ServiceBase* s_service;
    static uint32_t s_checkPoint;

    const char* m_serviceName;
    Status m_status;
    bool m_controlHandlerRegistered;
    std::string m_lastFailure;
};
