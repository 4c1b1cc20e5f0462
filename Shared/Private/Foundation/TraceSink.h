#pragma once

// Where the process's log lines and profile ranges go besides the log writer: the
// profiler, which streams them to a viewer. Everything logs and profiles, the profiler
// included, so the interface lives down here with the logger, and the profiler installs
// its implementation when it starts; until then lines and ranges go nowhere else.
//
// Calls come from any thread, the logging or profiling one, and may run at the same time.
// A sink must not log: a line logged from inside OnLogLine would come back to it.

#include <string>

#include "Public/Log.h"

namespace Korvix
{

class TraceSink
{
public:
    virtual void OnLogLine(LogSeverity severity, const std::string& line) = 0;
    virtual void OnBeginRange(const std::string& name) = 0;
    virtual void OnEndRange() = 0;

    // Installs the process's sink, in place of any before it. The sink must live until
    // the process ends: a thread may still be calling a replaced one.
    static void Install(TraceSink* sink);
    // The installed sink, or null.
    static TraceSink* Installed();

protected:
    ~TraceSink() = default;
};

} // namespace Korvix
