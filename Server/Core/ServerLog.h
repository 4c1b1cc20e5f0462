#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "Public/Logger.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class FileLogWriter;

// The session server's log: the process logger with a dated-file writer, so that every
// line of every thread goes to standard output and to
//   GatherwellLogs/SessionServer_<start date YYYYMMDD>.log_<date %Y-%m-%d>.txt
// under the working directory. The base name keeps the start date for the life of the
// process; the writer moves to a new file at each new local date. Every line carries
// the local time in front, "[%Y-%m-%d %X] ", inside the writer's severity prefix:
//   "Warning: [2026-12-15 10:04:59] Gatherwell [file (line)]: text".
//
// Open comes before anything else the server logs, Close after the server thread has
// stopped. Lines logged after Close reach standard output only, and nothing at all once
// the log object (with its logger) is gone.
class ServerLog
{
public:
    static const char* const kLogFolder;

    ServerLog();
    // Closes the log when it is still open, then lets go of the logger.
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Creates the folder when missing and the writer with its file, creates the process
    // logger, installs the writer and logs " ** Logging Session Began at <time>". When
    // the folder can be neither created nor found the log goes to standard output only,
    // with a warning saying so.
    void Open();

    // Removes the writer from the logger, logs " ** Logging Session Ended at <time>"
    // (standard output only, never the file) and deletes the writer, closing its file.
    void Close();

    // "SessionServer_" + year, month, day (eight digits) + ".log".
    static std::string GetLogFileName(const tm& localTime);

    // "H:M:S, M-D-YYYY", every number without leading zeros: "9:5:3, 3-7-2026".
    static std::string GetTimeString(const tm& localTime);

    const ref_ptr<Logger>& GetLogger() const { return m_logger; }

private:
    ref_ptr<Logger> m_logger;
    std::unique_ptr<FileLogWriter> m_writer;
};

} // namespace Korvix
