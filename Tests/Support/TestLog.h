#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Public/Logger.h"

namespace Korvix
{
namespace Test
{

struct LogLine
{
    LogSeverity severity;
    std::string text;
};

// Records every line it receives; safe to read while other threads log.
class CapturingLogWriter : public LogWriter
{
public:
    void WriteLogEntry(LogSeverity severity, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({severity, text});
    }

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    // Lines containing the fragment, at the given severity or any when omitted.
    size_t Count(const std::string& fragment, int severity = -1) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const LogLine& line : m_lines)
        {
            if ((severity < 0 || static_cast<int>(line.severity) == severity) &&
                line.text.find(fragment) != std::string::npos)
            {
                ++n;
            }
        }
        return n;
    }

    bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// Note: inside a TEST body `Test` names testing::Test; spell this namespace Korvix::Test there.
// Makes a process logger that writes into a CapturingLogWriter for its lifetime.
class ScopedTestLogger
{
public:
    ScopedTestLogger() : m_logger(new Logger()) { m_logger->SetWriter(&m_writer); }
    ~ScopedTestLogger()
    {
        m_logger->ClearWriter();
        m_logger = nullptr;
    }

    CapturingLogWriter& Writer() { return m_writer; }
    const ref_ptr<Logger>& GetLogger() const { return m_logger; }

private:
    CapturingLogWriter m_writer;
    ref_ptr<Logger> m_logger;
};

} // namespace Test
} // namespace Korvix
