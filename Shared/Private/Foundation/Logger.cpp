#include "Public/Logger.h"

#include <cstdio>
#include <string>

#include "Private/Foundation/InstanceSlot.h"
#include "Private/Foundation/TraceSink.h"

namespace Korvix
{

namespace
{
InstanceSlot<Logger>& ProcessLogger()
{
    return InstanceSlot<Logger>::Forever();
}
} // namespace

Logger::Logger() : m_writer(nullptr)
{
    ProcessLogger().Claim(this);
}

Logger::~Logger()
{
    ProcessLogger().Release(this);
}

ref_ptr<Logger> Logger::GetInstance()
{
    return ProcessLogger().Get();
}

namespace
{
// Set while this thread is inside the host's log writer, which runs under the logger's
// lock: a line logged from there (by the writer itself, or by anything it calls) cannot
// reach the writer again, and goes to standard error instead. The logger is the one whose
// lock this thread holds.
thread_local const Logger* t_writingLogger = nullptr;
} // namespace

void Logger::Log(LogSeverity severity, const char* text)
{
    // Managed code may hand over a null text: there is nothing to log.
    if (text == nullptr)
    {
        return;
    }
    if (t_writingLogger != nullptr)
    {
        fputs(text, stderr);
        fputc('\n', stderr);
        fflush(stderr);
        return;
    }
    std::string line(text);
    TraceSink* sink = TraceSink::Installed();
    if (sink != nullptr)
    {
        sink->OnLogLine(severity, line);
    }

    ScopedLock lock(m_mutex);
    // The line goes to the writer it starts with, even if the writer replaces itself.
    LogWriter* const writer = m_writer;
    if (writer != nullptr)
    {
        t_writingLogger = this;
        try
        {
            writer->WriteLogEntry(severity, line);
        }
        catch (...)
        {
            t_writingLogger = nullptr;
            throw;
        }
        t_writingLogger = nullptr;
    }
    else
    {
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

void Logger::ReplaceWriter(LogWriter* writer)
{
    if (t_writingLogger == this)
    {
        // Called from inside this logger's writer (a host that shuts its client down from
        // there): this thread already holds the lock.
        m_writer = writer;
        return;
    }
    ScopedLock lock(m_mutex);
    m_writer = writer;
}

void Logger::SetWriter(LogWriter* writer)
{
    ReplaceWriter(writer);
}

void Logger::ClearWriter()
{
    ReplaceWriter(nullptr);
}

bool Logger::IsWriterSet()
{
    if (t_writingLogger == this)
    {
        return m_writer != nullptr;
    }
    ScopedLock lock(m_mutex);
    return m_writer != nullptr;
}

} // namespace Korvix
