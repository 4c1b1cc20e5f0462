#pragma once

// For the fuzz targets whose code under test logs: a logger that writes nowhere, for the
// whole run, so that what the run prints is libFuzzer's own.

#include <string>

#include "Public/Logger.h"

namespace Korvix
{
namespace FuzzRig
{

class QuietWriter : public LogWriter
{
public:
    void WriteLogEntry(LogSeverity, const std::string&) override {}
};

// The first call installs the logger; it stays until the process ends.
inline void SilenceLog()
{
    static QuietWriter s_writer;
    static ref_ptr<Logger> s_logger = [] {
        ref_ptr<Logger> logger = new Logger();
        logger->SetWriter(&s_writer);
        return logger;
    }();
}

} // namespace FuzzRig
} // namespace Korvix
