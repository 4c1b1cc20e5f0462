#pragma once

#include <cstdint>
#include <string>

namespace Korvix
{

enum class LogSeverity : uint8_t
{
    Info = 0,
    Warning = 1,
    Error = 2,
};

// Host-supplied sink of log lines. The host owns it; the logger keeps a plain pointer.
// WriteLogEntry is called with the logger's lock held: it must not log through this system.
class LogWriter
{
public:
    virtual ~LogWriter() {}
    virtual void WriteLogEntry(LogSeverity severity, const std::string& text) {}
};

// The one entry for the system's own log lines: printf-style, with the calling source
// file and line. The message is cut at 511 characters, the whole line at 1,023.
void LogFormat(LogSeverity severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Builds the line ("Gatherwell [file (line)]: message" for warnings and errors,
// "Gatherwell: message" otherwise) and hands it to the process logger.
void LogNative(LogSeverity severity, const char* file, int line, const char* message);

// Text the host logs itself: delivered unchanged, without prefix or length limit.
namespace Log
{
void Info(const char* text);
void Warning(const char* text);
void Error(const char* text);
} // namespace Log

} // namespace Korvix

#define KVX_LOG_INFO(...) ::Korvix::LogFormat(::Korvix::LogSeverity::Info, __FILE__, __LINE__, __VA_ARGS__)
#define KVX_LOG_WARNING(...) ::Korvix::LogFormat(::Korvix::LogSeverity::Warning, __FILE__, __LINE__, __VA_ARGS__)
#define KVX_LOG_ERROR(...) ::Korvix::LogFormat(::Korvix::LogSeverity::Error, __FILE__, __LINE__, __VA_ARGS__)
