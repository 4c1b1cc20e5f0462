/*
 * Runs the server's log from Open to Close. Open creates a writer that stamps each line with the
 * local time, points it at a file in the log folder and installs it in the logger; Close takes it
 * out again and deletes it. The logger is given only a raw pointer while this object owns the
 * writer, so the writer must outlive its installation.
 */
#include "Server/Core/ServerLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Private/Foundation/FileLogWriter.h"
#include "Private/Utils/Platform.h"

namespace Korvix
{

namespace
{

tm LocalTimeNow()
{
    const time_t now = time(nullptr);
    tm local = {};
    localtime_r(&now, &local);
    return local;
}

// The server's lines carry the local time in front of the text that the logging
// functions made, inside the writer's severity prefix.
class TimeStampedFileLogWriter : public FileLogWriter
{
public:
    void WriteLogEntry(LogSeverity severity, const std::string& text) override
    {
        const tm local = LocalTimeNow();
        char stamp[64];
        // strftime returns 0 when the result does not fit and leaves the buffer's contents
        // unspecified, so the stamp is emptied before it is used.
        if (strftime(stamp, sizeof(stamp), "[%Y-%m-%d %X] ", &local) == 0)
        {
            stamp[0] = '\0';
        }
        FileLogWriter::WriteLogEntry(severity, stamp + text);
    }
};

} // namespace

const char* const ServerLog::kLogFolder = "GatherwellLogs";

ServerLog::ServerLog()
{
}

ServerLog::~ServerLog()
{
    // Close still needs the logger to detach the writer, so it runs before the reference is
    // dropped.
    Close();
    m_logger = nullptr;
}

void ServerLog::Open()
{
    const tm local = LocalTimeNow();

    int folderError = 0;
    // When the log is already open, the writer and its file are kept, and only the session line is
    // logged again.
    if (!m_writer)
    {
        m_writer.reset(new TimeStampedFileLogWriter());
        folderError = Platform::CreateFolder(kLogFolder);
        if (folderError == 0)
        {
            m_writer->AddLogFile(std::string(kLogFolder) + "/" + GetLogFileName(local));
        }
    }

    if (!m_logger)
    {
        m_logger = new Logger();
    }
    m_logger->SetWriter(m_writer.get());

    LogFormat(LogSeverity::Info, __FILE__, __LINE__, " ** Logging Session Began at %s", GetTimeString(local).c_str());
    if (folderError != 0)
    {
        LogFormat(LogSeverity::Warning, __FILE__, __LINE__,
                  "Cannot create the log folder \"%s\" (%s): logging to standard output only", kLogFolder,
                  strerror(folderError));
    }
}

void ServerLog::Close()
{
    if (!m_writer)
    {
        return;
    }
    // The writer is detached before it is deleted below, so the logger is not left with a dangling
    // pointer.
    if (m_logger)
    {
        m_logger->ClearWriter();
    }
    LogFormat(LogSeverity::Info, __FILE__, __LINE__, " ** Logging Session Ended at %s",
              GetTimeString(LocalTimeNow()).c_str());
    m_writer.reset();
}

std::string ServerLog::GetLogFileName(const tm& localTime)
{
    char name[64];
    // tm counts years from 1900 and months from 0: 126, 11 and 15 give SessionServer_20261215.log.
    snprintf(name, sizeof(name), "SessionServer_%04d%02d%02d.log", localTime.tm_year + 1900, localTime.tm_mon + 1,
             localTime.tm_mday);
    return name;
}

std::string ServerLog::GetTimeString(const tm& localTime)
{
    char text[64];
    snprintf(text, sizeof(text), "%d:%d:%d, %d-%d-%d", localTime.tm_hour, localTime.tm_min, localTime.tm_sec,
             localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_year + 1900);
    return text;
}

} // namespace Korvix
