#pragma once

#include <atomic>

#include "Public/Log.h"
#include "Public/RefCounted.h"
#include "Public/Utils/Mutex.h"

namespace Korvix
{

class LogManager : public AtomicRefCounted
{
public:
    virtual void Log(LogSeverity severity, const char* text) = 0;
};

// The process logger: the first Logger constructed receives every line until it is
// destroyed. Lines go first to the profiler's stream, then to the writer or stdout.
//
// Lines reach the writer one at a time, under the logger's lock. Once SetWriter or
// ClearWriter has returned, no other thread is inside the replaced writer; the writer may
// itself replace or clear the writer of the logger that is calling it (its own line ends
// with the writer it started with).
class Logger : public LogManager
{
public:
    Logger();
    ~Logger() override;

    static ref_ptr<Logger> GetInstance();

    void Log(LogSeverity severity, const char* text) override;

    void SetWriter(LogWriter* writer);
    void ClearWriter();
    bool IsWriterSet();

private:
    void ReplaceWriter(LogWriter* writer);

    LogWriter* m_writer;
    Mutex m_mutex;
};

} // namespace Korvix
