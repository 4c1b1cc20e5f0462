#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Public/Log.h"
#include "Public/Utils/Mutex.h"

namespace Korvix
{

// A log writer that echoes every line to standard output and appends it to dated log
// files. Each file is named after its base path, the local date and ".txt"
// (base + "_" + "%Y-%m-%d" + ".txt"), so the first line of a new day closes
// yesterday's file and opens, or creates, today's; a day without lines leaves no file.
// Files are opened for appending and never truncated, so a restart on the same day
// continues the same file.
//
// Every line is flushed at once, so nothing is lost when the process ends abruptly. A
// file that cannot be opened gets no lines until the date changes and it is tried
// again; the console still gets everything. Nothing about such failures is logged: the
// writer runs under the logger's lock and must not log itself.
//
// Any thread may write; the writer's own lock keeps each line whole in every output.
class FileLogWriter : public LogWriter
{
public:
    FileLogWriter();
    ~FileLogWriter() override;
    FileLogWriter(const FileLogWriter&) = delete;
    FileLogWriter& operator=(const FileLogWriter&) = delete;

    void WriteLogEntry(LogSeverity severity, const std::string& text) override;

    // Opens the file for today under `basePath` (used unchanged, it may carry an
    // extension of its own); every later line goes to it as well.
    virtual void AddLogFile(const std::string& basePath);

private:
    struct LogFile
    {
        std::ofstream stream;
        std::string basePath;
        std::string path;
        std::string date;
    };

    const std::string& GetSeverityPrefix(LogSeverity severity) const;

    // The local date now, "%Y-%m-%d". Virtual so that tests can move the day on.
    virtual std::string GetDateString() const;

    // Closes the file's stream and opens the one for `date`.
    void OpenLogFile(LogFile& file, const std::string& date);

    // Records are never moved once made: a stream stays where it was opened.
    std::vector<std::unique_ptr<LogFile>> m_logFiles;
    std::string m_infoPrefix;
    std::string m_warningPrefix;
    std::string m_errorPrefix;
    std::string m_noPrefix;
    Mutex m_mutex;
};

} // namespace Korvix
