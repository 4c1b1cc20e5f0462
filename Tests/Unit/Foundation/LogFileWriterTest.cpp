// ctest: labels=unit
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Private/Foundation/FileLogWriter.h"
#include "Public/Log.h"
#include "Server/Core/ServerLog.h"
#include "Support/TempFolder.h"

using namespace Korvix;

namespace
{

using Test::TempFolder;

// Copies the whole stream buffer in one step. A file that cannot be opened gives an empty string
// and no error, so a missing file shows up as a mismatch in the caller, and a dated name that was
// not written adds nothing when several files are joined.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ReadFile returns the same empty text for a missing and an empty file, so a test that needs
// absence asks stat instead.
bool FileExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A writer whose calendar the test turns.
class ClockedFileLogWriter : public FileLogWriter
{
public:
    explicit ClockedFileLogWriter(std::string date) : m_date(std::move(date)) {}
    void SetDate(const std::string& date) { m_date = date; }

private:
    // The base class gets its date from this override, and the text ends up in the file name: base
    // "x" with date "2026-12-15" is written to "x_2026-12-15.txt". A date given to SetDate takes
    // effect with the next entry.
    std::string GetDateString() const override { return m_date; }
    std::string m_date;
};

TEST(FileLogWriterTest, SeverityPrefixesOnConsoleAndFile)
{
    struct Case
    {
        LogSeverity severity;
        const char* expected;
    };
    // Only Warning and Error expect a prefix. The two cast values check that an unlisted severity
    // is still written, as plain text like Info.
    const Case cases[] = {
        {LogSeverity::Info, "plain text\n"},
        {LogSeverity::Warning, "Warning: plain text\n"},
        {LogSeverity::Error, "Error: plain text\n"},
        {static_cast<LogSeverity>(3), "plain text\n"},
        {static_cast<LogSeverity>(200), "plain text\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.severity));
        // Each case needs its own folder: the writer appends, so a shared file would still hold
        // the lines of the earlier cases.
        TempFolder folder;
        const std::string base = folder.Path() + "/server.log";
        ClockedFileLogWriter writer("2026-12-15");
        writer.AddLogFile(base);

        // Capturing has to start before the write and end with GetCapturedStdout, because
        // googletest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        writer.WriteLogEntry(c.severity, "plain text");
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.expected, ReadFile(base + "_2026-12-15.txt"));
    }
}

TEST(FileLogWriterTest, NewLocalDateMovesToANewFileKeepingTheBaseName)
{
    TempFolder folder;
    // The base name already carries a date of its own. It must stay 20261215 in both files, and
    // only the suffix added by the writer moves on to the 16th.
    const std::string base = folder.Path() + "/SessionServer_20261215.log";
    ClockedFileLogWriter writer("2026-12-15");
    writer.AddLogFile(base);

    testing::internal::CaptureStdout();
    writer.WriteLogEntry(LogSeverity::Info, "at 23:59:59");
    writer.SetDate("2026-12-16");
    writer.WriteLogEntry(LogSeverity::Error, "at 00:00:01");
    // The text is discarded here; the call is needed to end the capture.
    testing::internal::GetCapturedStdout();

    EXPECT_EQ("at 23:59:59\n", ReadFile(base + "_2026-12-15.txt"));
    EXPECT_EQ("Error: at 00:00:01\n", ReadFile(base + "_2026-12-16.txt"));
}

TEST(FileLogWriterTest, SecondWriterOnTheSameDayAppends)
{
    TempFolder folder;
    const std::string base = folder.Path() + "/server.log";
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the first writer before the second one is made, which imitates
        // a restart on the same day. Opening with truncation would leave only "second run".
        ClockedFileLogWriter first("2026-12-15");
        first.AddLogFile(base);
        first.WriteLogEntry(LogSeverity::Info, "first run");
    }
    {
        ClockedFileLogWriter second("2026-12-15");
        second.AddLogFile(base);
        second.WriteLogEntry(LogSeverity::Info, "second run");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("first run\nsecond run\n", ReadFile(base + "_2026-12-15.txt"));
}

TEST(FileLogWriterTest, EveryLineOnceOnTheConsoleAndOnceInEachFile)
{
    TempFolder folder;
    ClockedFileLogWriter writer("2026-12-15");
    // Two files on one writer must not double the console output, so the captured text is compared
    // as a whole and not just searched.
    writer.AddLogFile(folder.Path() + "/a");
    writer.AddLogFile(folder.Path() + "/b");

    testing::internal::CaptureStdout();
    writer.WriteLogEntry(LogSeverity::Info, "one");
    writer.WriteLogEntry(LogSeverity::Warning, "two");
    EXPECT_EQ("one\nWarning: two\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("one\nWarning: two\n", ReadFile(folder.Path() + "/a_2026-12-15.txt"));
    EXPECT_EQ("one\nWarning: two\n", ReadFile(folder.Path() + "/b_2026-12-15.txt"));
}

TEST(FileLogWriterTest, FileThatCannotBeOpenedIsRetriedOnTheNextDate)
{
    TempFolder folder;
    // The "later" folder does not exist yet, so opening the file for the 15th fails.
    const std::string base = folder.Path() + "/later/server.log";
    ClockedFileLogWriter writer("2026-12-15");
    writer.AddLogFile(base);

    testing::internal::CaptureStdout();
    writer.WriteLogEntry(LogSeverity::Info, "no folder yet");
    // From here on the path is usable, yet the next entry still goes only to the console: a failed
    // open is not tried again while the date stays the same.
    ASSERT_EQ(0, mkdir((folder.Path() + "/later").c_str(), 0755));
    writer.WriteLogEntry(LogSeverity::Info, "same day, still no file");
    writer.SetDate("2026-12-16");
    writer.WriteLogEntry(LogSeverity::Info, "next day");
    EXPECT_EQ("no folder yet\nsame day, still no file\nnext day\n", testing::internal::GetCapturedStdout());

    // Shows that the second entry of the 15th made no file either, although the folder was there
    // by then.
    EXPECT_FALSE(FileExists(base + "_2026-12-15.txt"));
    EXPECT_EQ("next day\n", ReadFile(base + "_2026-12-16.txt"));
}

// A tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11. The
// weekday, day of the year and daylight saving fields stay zero, so the result suits only code
// that reads the date and time fields.
tm MakeLocalTime(int year, int month, int day, int hour, int minute, int second)
{
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ServerLogTest, FileNameAndTimeText)
{
    struct Case
    {
        tm time;
        const char* fileName;
        const char* timeText;
    };
    // The file name pads month and day to two digits, while the time text pads nothing and puts
    // the month first: 9 December gives "20261209" in one and "12-9-2026" in the other.
    const Case cases[] = {
        {MakeLocalTime(2026, 12, 9, 9, 5, 3), "SessionServer_20261209.log", "9:5:3, 12-9-2026"},
        {MakeLocalTime(2027, 3, 10, 23, 59, 59), "SessionServer_20270310.log", "23:59:59, 3-10-2027"},
        {MakeLocalTime(2026, 3, 7, 0, 0, 0), "SessionServer_20260307.log", "0:0:0, 3-7-2026"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.fileName, ServerLog::GetLogFileName(c.time));
        EXPECT_EQ(c.timeText, ServerLog::GetTimeString(c.time));
    }
}

// Runs the test body with the working directory in a fresh temporary folder, where the
// server log makes its folder.
class ServerLogFolderTest : public testing::Test
{
protected:
    // The working directory belongs to the whole process, so the old one is saved before the
    // change. A failed ASSERT here keeps the test body from running in the wrong folder.
    void SetUp() override
    {
        char previous[4096];
        ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
        m_previous = previous;
        ASSERT_EQ(0, chdir(m_folder.Path().c_str()));
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time m_folder goes away.
    void TearDown() override { EXPECT_EQ(0, chdir(m_previous.c_str())); }

    // The day's file of a log opened now; both names when the test ran across midnight.
    static std::vector<std::string> TodaysFiles(time_t before, time_t after)
    {
        std::vector<std::string> names;
        // A start on 15 December 2026 gives
        // "GatherwellLogs/SessionServer_20261215.log_2026-12-15.txt". If the second time falls on
        // the 16th, that day's name follows, so joined contents keep their time order.
        for (time_t when : {before, after})
        {
            tm local = {};
            localtime_r(&when, &local);
            char date[16];
            strftime(date, sizeof(date), "%Y-%m-%d", &local);
            const std::string name =
                std::string("GatherwellLogs/") + ServerLog::GetLogFileName(local) + "_" + date + ".txt";
            // Both times usually share a date; without this check the same file would be read
            // twice and its lines would appear doubled.
            if (names.empty() || names.back() != name)
            {
                names.push_back(name);
            }
        }
        return names;
    }

    TempFolder m_folder;
    std::string m_previous;
};

// Matches a stamp such as "[2026-12-15 09:05:03] ", including the space after it. Unlike the
// session lines, its numbers are always two digits wide.
const char* const kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

TEST_F(ServerLogFolderTest, LinesCarryTimeAndSeverityInTheDatedFileButNotTheEndedLine)
{
    const time_t before = time(nullptr);
    testing::internal::CaptureStdout();
    {
        ServerLog log;
        log.Open();
        KVX_LOG_WARNING("disk %d nearly full", 3);
        // Closing takes the file away but leaves the logger, so the next line still reaches the
        // console. Only the end of the scope silences logging.
        log.Close();
        KVX_LOG_INFO("after close");
    }
    KVX_LOG_INFO("after the logger is gone");
    const std::string console = testing::internal::GetCapturedStdout();
    const time_t after = time(nullptr);

    std::string file;
    for (const std::string& name : TodaysFiles(before, after))
    {
        file += ReadFile(name);
    }
    const std::string began = std::string(kStamp) + R"(Gatherwell:  \*\* Logging Session Began at \d{1,2}:\d{1,2}:\d{1,2}, \d{1,2}-\d{1,2}-\d{4}\n)";
    // The severity comes before the stamp, and the source position after it. The bracket pattern
    // accepts any directory in front of the file name, since that depends on how the build names
    // its sources.
    const std::string warning = std::string("Warning: ") + kStamp + R"(Gatherwell \[[^\]]*LogFileWriterTest\.cpp \(\d+\)\]: disk 3 nearly full\n)";
    // regex_match has to cover the entire text, so an Ended line or a later message in the file
    // would fail here.
    EXPECT_TRUE(std::regex_match(file, std::regex(began + warning))) << file;

    // The console gets the same lines; the Ended line and anything later go only there,
    // without the time (the writer is gone), and nothing once the logger is released.
    const std::string ended = R"(Gatherwell:  \*\* Logging Session Ended at \d{1,2}:\d{1,2}:\d{1,2}, \d{1,2}-\d{1,2}-\d{4}\n)";
    EXPECT_TRUE(std::regex_match(console, std::regex(began + warning + ended + "Gatherwell: after close\n")))
        << console;
}

TEST_F(ServerLogFolderTest, SecondStartOnTheSameDayAppends)
{
    const time_t before = time(nullptr);
    testing::internal::CaptureStdout();
    // Each pass builds and destroys its own log without calling Close, so the destructor alone has
    // to leave things ready for the next start.
    for (int run = 0; run < 2; ++run)
    {
        ServerLog log;
        log.Open();
        KVX_LOG_INFO("run %d", run);
    }
    testing::internal::GetCapturedStdout();
    const time_t after = time(nullptr);

    std::string file;
    for (const std::string& name : TodaysFiles(before, after))
    {
        file += ReadFile(name);
    }
    EXPECT_NE(std::string::npos, file.find("run 0\n")) << file;
    EXPECT_NE(std::string::npos, file.find("run 1\n")) << file;
    // A missing text gives npos, the largest value, so this comparison could pass without "run 1";
    // the two checks above rule that out.
    EXPECT_LT(file.find("run 0\n"), file.find("run 1\n"));
}

TEST_F(ServerLogFolderTest, UnusableFolderLeavesTheConsoleWithAWarning)
{
    // A plain file where the folder should be: the log cannot go there.
    std::ofstream("GatherwellLogs") << "not a folder";

    testing::internal::CaptureStdout();
    {
        ServerLog log;
        log.Open();
        KVX_LOG_INFO("still heard");
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, console.find("Cannot create the log folder \"GatherwellLogs\"")) << console;
    // The stamp shows that the writer is still in place and only the file is lacking. A search is
    // used because other lines surround this one.
    EXPECT_TRUE(std::regex_search(console, std::regex(std::string(kStamp) + "Gatherwell: still heard\n")))
        << console;
    EXPECT_EQ("not a folder", ReadFile("GatherwellLogs"));
}

} // namespace
