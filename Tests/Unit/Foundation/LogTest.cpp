// ctest: labels=unit,tsan
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Private/Profiling/ProfileManagerImpl.h"
#include "Public/Assert.h"
#include "Public/Log.h"
#include "Public/Logger.h"
#include "Public/Profile.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::ScopedTestLogger;

namespace
{

// The severity travels to the writer beside the text, so no "Warning: " appears in it. Only
// Warning and Error lines name the file and line number; Info and the cast value 3 leave them out.
TEST(LogFormatTest, LineFormatsBySeverity)
{
    struct Case
    {
        LogSeverity severity;
        std::string expected;
    };
    const std::string file = "/src/Shared/Private/Thing.cpp";
    const Case cases[] = {
        {LogSeverity::Warning, "Gatherwell [/src/Shared/Private/Thing.cpp (57)]: hello 5"},
        {LogSeverity::Error, "Gatherwell [/src/Shared/Private/Thing.cpp (57)]: hello 5"},
        {LogSeverity::Info, "Gatherwell: hello 5"},
        {static_cast<LogSeverity>(3), "Gatherwell: hello 5"},
    };
    for (const Case& c : cases)
    {
        // A new logger for each case starts with no lines, which is what makes the count of one
        // meaningful.
        ScopedTestLogger log;
        LogFormat(c.severity, file.c_str(), 57, "hello %d", 5);
        auto lines = log.Writer().Lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.expected, lines[0].text);
        EXPECT_EQ(c.severity, lines[0].severity);
    }
}

TEST(LogFormatTest, MessageCutAt511AndLineAt1023)
{
    ScopedTestLogger log;
    const std::string longMessage(600, 'm');
    LogFormat(LogSeverity::Info, "f", 1, "%s", longMessage.c_str());
    // The prefix is 12 characters, so the line has 523 and stays below the line limit: only the
    // message limit is at work here.
    EXPECT_EQ("Gatherwell: " + std::string(511, 'm'), log.Writer().Lines().at(0).text);

    log.Writer().Clear();
    const std::string longFile(900, 'p');
    // The message of 500 fits its own limit, but the prefix takes 12 + 900 + 7 = 919 characters.
    // The full line would be 1419 long, so it is cut to 1023 and keeps 104 of the x characters.
    LogNative(LogSeverity::Error, longFile.c_str(), 3, std::string(500, 'x').c_str());
    const std::string line = log.Writer().Lines().at(0).text;
    EXPECT_EQ(1023u, line.size());
    EXPECT_EQ(0u, line.find("Gatherwell [" + longFile + " (3)]: xxx"));
}

TEST(LogFormatTest, HostTextIsDeliveredUnchanged)
{
    ScopedTestLogger log;
    // At 2000 characters this is beyond both limits of the formatted path, so it would come out
    // shorter if host text went through the same buffers or gained a prefix.
    const std::string text(2000, 'h');
    Log::Info(text.c_str());
    Log::Warning("w");
    Log::Error("e");
    auto lines = log.Writer().Lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(text, lines[0].text);
    EXPECT_EQ(LogSeverity::Warning, lines[1].severity);
    EXPECT_EQ("e", lines[2].text);
}

TEST(LoggerTest, WriterOrStandardOutput)
{
    ScopedTestLogger log;
    // Without a writer the logger prints the line itself and adds the newline, while the test's
    // writer, now detached, must stay empty.
    log.GetLogger()->ClearWriter();
    EXPECT_FALSE(log.GetLogger()->IsWriterSet());
    testing::internal::CaptureStdout();
    KVX_LOG_INFO("to stdout");
    EXPECT_EQ("Gatherwell: to stdout\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(log.Writer().Lines().empty());

    log.GetLogger()->SetWriter(&log.Writer());
    testing::internal::CaptureStdout();
    KVX_LOG_INFO("to writer");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(log.Writer().Contains("to writer"));
}

TEST(LoggerTest, FirstLoggerStaysTheProcessLoggerUntilDestroyed)
{
    // Both writers are declared before the loggers, which hold plain pointers to them. Locals are
    // destroyed in reverse order, so the writers outlive the loggers.
    Korvix::Test::CapturingLogWriter first;
    Korvix::Test::CapturingLogWriter second;
    ref_ptr<Logger> a(new Logger());
    a->SetWriter(&first);
    ref_ptr<Logger> b(new Logger());
    b->SetWriter(&second);
    EXPECT_EQ(a, Logger::GetInstance());

    KVX_LOG_INFO("one");
    EXPECT_EQ(1u, first.Lines().size());
    EXPECT_TRUE(second.Lines().empty());

    // Releasing the only reference destroys the process logger. The second logger does not move up
    // into its place, so the next line is dropped even though that logger has a writer.
    a = nullptr;
    EXPECT_FALSE(Logger::GetInstance());
    KVX_LOG_INFO("dropped");
    EXPECT_TRUE(second.Lines().empty());
    b->ClearWriter();
}

// A host may shut its client down from inside its own writer: the writer replaces, or
// clears, the writer of the logger that is calling it. The line in progress ends in the
// writer it started with; later lines go to the new one, or to standard output.
TEST(LoggerTest, AWriterMayReplaceOrClearTheWriterOfTheLoggerCallingIt)
{
    struct Replacing : public LogWriter
    {
        void WriteLogEntry(LogSeverity severity, const std::string& text) override
        {
            ++m_lines;
            // This runs inside the logger's own call. If the logger held a non-recursive lock here
            // that SetWriter also takes, the thread would block on itself.
            m_logger->SetWriter(m_next);
        }
        Logger* m_logger = nullptr;
        // Left null, it makes SetWriter clear the writer; that is the whole difference between the
        // two objects below.
        LogWriter* m_next = nullptr;
        int m_lines = 0;
    };

    ScopedTestLogger log;
    // Both writers are destroyed before the logger, so neither may still be set at the end. The
    // first replaces itself with the test's writer, and the other clears itself.
    Replacing clearing;
    clearing.m_logger = log.GetLogger().get();
    Replacing replacing;
    replacing.m_logger = log.GetLogger().get();
    replacing.m_next = &log.Writer();
    log.GetLogger()->SetWriter(&replacing);

    KVX_LOG_INFO("to the replacing writer");
    KVX_LOG_INFO("to the next one");
    // The count stays at one because the second line already goes to the new writer.
    EXPECT_EQ(replacing.m_lines, 1);
    ASSERT_EQ(log.Writer().Lines().size(), 1u);
    EXPECT_NE(log.Writer().Lines()[0].text.find("to the next one"), std::string::npos);

    log.GetLogger()->SetWriter(&clearing);
    KVX_LOG_INFO("to the clearing writer");
    EXPECT_EQ(clearing.m_lines, 1);
    EXPECT_FALSE(log.GetLogger()->IsWriterSet());
}

TEST(LoggerTest, ConcurrentLinesAllArriveWhole)
{
    ScopedTestLogger log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // The thread number is captured by value, since the loop goes on changing its variable
        // while the threads run.
        threads.emplace_back([t]() {
            for (int i = 0; i < 250; ++i)
            {
                KVX_LOG_WARNING("thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& t : threads)
    {
        // The lines are read only after every thread has finished, so the count is final.
        t.join();
    }

    // Every line whole, from one call site: the same prefix, then exactly one message;
    // and every message exactly once.
    const std::vector<Korvix::Test::LogLine> lines = log.Writer().Lines();
    ASSERT_EQ(1000u, lines.size());
    const std::string marker = "]: thread ";
    // Adding 3 keeps the "]: " of the marker and stops just before "thread", so the prefix holds
    // the file and line shared by all threads.
    const std::string prefix = lines[0].text.substr(0, lines[0].text.find(marker) + 3);
    EXPECT_EQ(0u, prefix.find("Gatherwell [")) << prefix;
    std::set<std::pair<int, int>> seen;
    for (const Korvix::Test::LogLine& line : lines)
    {
        ASSERT_EQ(0u, line.text.find(prefix)) << line.text;
        int t = -1;
        int i = -1;
        char rest = 0;
        ASSERT_EQ(2, std::sscanf(line.text.c_str() + prefix.size(), "thread %d line %d%c", &t, &i, &rest))
            << line.text;
        // sscanf tolerates extra spaces and leading zeros, so the line is rebuilt from its numbers
        // and compared exactly.
        EXPECT_EQ(line.text, prefix + "thread " + std::to_string(t) + " line " + std::to_string(i));
        EXPECT_TRUE(seen.insert(std::make_pair(t, i)).second) << "twice: " << line.text;
        EXPECT_TRUE(t >= 0 && t < 4 && i >= 0 && i < 250) << line.text;
    }
    // 1000 different pairs, all within 4 threads and 250 lines, leave no room for a lost message.
    EXPECT_EQ(1000u, seen.size());
}

// Records what the logger and the profile ranges hand to the process profiler.
class RecordingProfiler : public ProfileManagerImpl
{
public:
    // Without a socket manager the profiler never listens for a viewer.
    RecordingProfiler() : ProfileManagerImpl(ref_ptr<XSocketManager>(), SystemRole::PrimaryClient) {}
    // All three overrides append to one list, so the order between ranges and log lines can be
    // checked too. The list has no lock and is used from a single thread here.
    void BeginRange(const std::string& name) override { m_events.push_back("begin " + name); }
    void EndRange() override { m_events.push_back("end"); }
    void Log(LogSeverity severity, const std::string& text) override { m_events.push_back("log " + text); }
    std::vector<std::string> m_events;
};

TEST(ProfileEntryTest, RangesAndLinesReachTheProfilerOnlyWhileItExists)
{
    ScopedTestLogger log;
    {
        // A range must work with no profiler present, and its name must not turn up later in the
        // recorded events.
        ScopedProfile noProfiler("ignored");
    }
    // Constructing the profiler is enough to make it the one GetInstance returns; releasing this
    // reference removes it again.
    ref_ptr<RecordingProfiler> profiler(new RecordingProfiler());
    EXPECT_EQ(profiler.get(), ProfileManagerImpl::GetInstance().get());
    {
        // The inner scope closes the range before the events are compared; otherwise "end" would
        // be missing.
        ScopedProfile outer("outer");
        KVX_LOG_INFO("inside");
    }
    const std::vector<std::string> expected = {"begin outer", "log Gatherwell: inside", "end"};
    EXPECT_EQ(expected, profiler->m_events);
    EXPECT_TRUE(log.Writer().Contains("inside"));
    profiler = nullptr;
    EXPECT_FALSE(ProfileManagerImpl::GetInstance());
}

TEST(AssertDeathTest, FailedAssertionLogsAndEndsTheProcess)
{
    // The statement runs in a child process, and the pattern is matched against what that child
    // writes to stderr. The size of 0 makes the condition false, and its source text is expected
    // in the message.
    EXPECT_DEATH(
        {
            ScopedTestLogger log;
            log.GetLogger()->ClearWriter();
            int size = 0;
            KVX_ASSERT(size > 0);
        },
        "Assert \\(.*LogTest.cpp:[0-9]+\\) size > 0");
}

TEST(AssertDeathTest, VerifyYieldsTruthAndFailsLikeAssert)
{
    // The macro is an expression that yields the tested value, so it can stand inside another
    // check, whereas a false condition ends the process.
    EXPECT_TRUE(KVX_VERIFY(1 + 1 == 2));
    EXPECT_DEATH({ (void)KVX_VERIFY(false); }, "Assert \\(.*\\) false");
}

TEST(AssertDeathTest, AssertionWithoutLoggerStillEndsTheProcess)
{
    // A string literal is never null, so negating it is always false, and its words appear in the
    // message as part of the condition. No logger is created here.
    EXPECT_DEATH({ KVX_ASSERT(!"unreachable"); }, "unreachable");
}

} // namespace
