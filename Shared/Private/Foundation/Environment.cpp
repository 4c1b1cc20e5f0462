#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/Logger.h"

namespace Korvix
{

namespace
{
constexpr size_t kMessageBufferSize = 512;
constexpr size_t kLineBufferSize = 1024;

void DeliverToLogger(LogSeverity severity, const char* text)
{
    ref_ptr<Logger> logger = Logger::GetInstance();
    if (logger)
    {
        logger->Log(severity, text);
    }
}

// Builds the line and hands it to the logger.
void LogLine(Logger& logger, LogSeverity severity, const char* file, int line, const char* message)
{
    char text[kLineBufferSize];
    int written;
    if (severity == LogSeverity::Warning || severity == LogSeverity::Error)
    {
        written = snprintf(text, sizeof(text), "Gatherwell [%s (%i)]: %s", file, line, message);
    }
    else
    {
        written = snprintf(text, sizeof(text), "Gatherwell: %s", message);
    }
    if (written < 0)
    {
        return;
    }
    logger.Log(severity, text);
}
} // namespace

void LogFormat(LogSeverity severity, const char* file, int line, const char* format, ...)
{
    // A process without a logger drops every line: nothing is formatted for it.
    const ref_ptr<Logger> logger = Logger::GetInstance();
    if (!logger)
    {
        return;
    }
    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (written < 0)
    {
        message[0] = '\0';
    }
    LogLine(*logger, severity, file, line, message);
}

void LogNative(LogSeverity severity, const char* file, int line, const char* message)
{
    const ref_ptr<Logger> logger = Logger::GetInstance();
    if (logger)
    {
        LogLine(*logger, severity, file, line, message);
    }
}

namespace Log
{
void Info(const char* text)
{
    DeliverToLogger(LogSeverity::Info, text);
}

void Warning(const char* text)
{
    DeliverToLogger(LogSeverity::Warning, text);
}

void Error(const char* text)
{
    DeliverToLogger(LogSeverity::Error, text);
}
} // namespace Log

void DoAssert(const char* condition, const char* file, unsigned int line)
{
    // An assertion that fails while the first one is being reported (for example inside
    // the logger) must not recurse: go straight to the end.
    static std::atomic<bool> s_reporting(false);
    if (!s_reporting.exchange(true))
    {
        try
        {
            LogFormat(LogSeverity::Error, __FILE__, __LINE__, "Assert (%s:%u) %s", file, line, condition);
        }
        catch (...)
        {
            fprintf(stderr, "Assert (%s:%u) %s", file, line, condition);
        }
    }
    // The C library's assertion diagnostic, in our own words, then the end.
    fprintf(stderr, "Assert (%s:%u) %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

} // namespace Korvix
