/*
 * Prints each log line to standard output, then appends it to every added file whose stream is
 * good. WriteLogEntry compares each file's stored date with today's and has OpenLogFile switch
 * files when they differ; AddLogFile uses the same helper for the first opening. One mutex guards
 * the file list and the streams, and OpenLogFile relies on its callers holding it.
 */
#include "Private/Foundation/FileLogWriter.h"

#include <cstdio>
#include <ctime>

namespace Korvix
{

FileLogWriter::FileLogWriter() : m_infoPrefix(""), m_warningPrefix("Warning: "), m_errorPrefix("Error: ")
{
}

FileLogWriter::~FileLogWriter()
{
    ScopedLock lock(m_mutex);
    for (std::unique_ptr<LogFile>& file : m_logFiles)
    {
        if (file->stream.is_open())
        {
            file->stream.close();
        }
    }
}

void FileLogWriter::AddLogFile(const std::string& basePath)
{
    ScopedLock lock(m_mutex);
    std::unique_ptr<LogFile> file(new LogFile());
    file->basePath = basePath;
    OpenLogFile(*file, GetDateString());
    m_logFiles.push_back(std::move(file));
}

void FileLogWriter::WriteLogEntry(LogSeverity severity, const std::string& text)
{
    ScopedLock lock(m_mutex);
    const std::string& prefix = GetSeverityPrefix(severity);

    fputs(prefix.c_str(), stdout);
    // Written by size, so a zero byte inside the text does not cut the line short.
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);

    if (m_logFiles.empty())
    {
        return;
    }
    // One reading of the calendar for the whole line: every file moves to the same day.
    const std::string today = GetDateString();
    for (std::unique_ptr<LogFile>& file : m_logFiles)
    {
        if (file->date != today)
        {
            OpenLogFile(*file, today);
        }
        if (file->stream.good())
        {
            file->stream << prefix << text << '\n';
            file->stream.flush();
        }
    }
}

const std::string& FileLogWriter::GetSeverityPrefix(LogSeverity severity) const
{
    switch (severity)
    {
    case LogSeverity::Info:
        return m_infoPrefix;
    case LogSeverity::Warning:
        return m_warningPrefix;
    case LogSeverity::Error:
        return m_errorPrefix;
    }
    // Reached only by a value outside the cases above; returning a temporary would leave a
    // dangling reference.
    return m_noPrefix;
}

std::string FileLogWriter::GetDateString() const
{
    const time_t now = time(nullptr);
    tm local = {};
    localtime_r(&now, &local);
    char text[32];
    // Zero means the text did not fit; a four-digit year needs 10 characters and the terminator.
    if (strftime(text, sizeof(text), "%Y-%m-%d", &local) == 0)
    {
        return std::string();
    }
    return text;
}

void FileLogWriter::OpenLogFile(LogFile& file, const std::string& date)
{
    if (file.stream.is_open())
    {
        file.stream.close();
    }
    // A stream left failed by the last day's file must start clean.
    file.stream.clear();
    // Stored even if the open below fails, so a failing file is not retried on every line.
    file.date = date;
    file.path = file.basePath + "_" + file.date + ".txt";
    file.stream.open(file.path, std::ios::out | std::ios::app);
}

} // namespace Korvix
