#pragma once

#include <initializer_list>

#include <signal.h>

namespace Korvix
{

// The signals that control the server (SIGTERM, and SIGINT when it runs in a console)
// are read from a descriptor instead of interrupting whichever thread they hit.
// Part of the server's platform layer (see ServerEntry.h).
//
// BlockControlSignals must run before the process starts any thread: threads inherit
// the mask, so the signals then stay pending until the control loop reads them.
bool BlockControlSignals(std::initializer_list<int> signals);

// A descriptor that becomes readable when one of the signals is pending. The signals
// must be blocked (above).
class ControlSignalDescriptor
{
public:
    explicit ControlSignalDescriptor(std::initializer_list<int> signals);
    ~ControlSignalDescriptor();
    ControlSignalDescriptor(const ControlSignalDescriptor&) = delete;
    ControlSignalDescriptor& operator=(const ControlSignalDescriptor&) = delete;

    // False, with the reason in GetError, when the descriptor could not be opened.
    bool IsOpen() const { return m_descriptor >= 0; }
    int GetError() const { return m_error; }
    int GetDescriptor() const { return m_descriptor; }

    // Takes one pending signal and returns its number; 0 when none is pending.
    int Take();

    // Blocks until one of the signals is pending, takes it and returns its number.
    int Wait();

private:
    sigset_t m_signals;
    int m_descriptor;
    int m_error;
};

} // namespace Korvix
