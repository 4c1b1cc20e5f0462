// ctest: labels=unit
//
// The settings file "KorvixConfig.txt": how its lines are split, which are comments,
// how ports are read, where a line is cut and reading stops, and what a file with CRLF
// line ends leaves in the values.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Public/Settings.h"
#include "Support/TestLog.h"

using namespace Korvix;

namespace
{

// The five settings as plain values. The initialisers are what a fresh Settings must report, so
// each case names only what its file changes, and a case that expects a bare Values() also checks
// these defaults.
struct Values
{
    std::string serverAddress = "";
    int serverPort = 20602;
    std::string viewerAddress = "localhost";
    int viewerPort = 20603;
    std::string userName = "UnknownUser";
};

Values Read(const Settings& settings)
{
    Values values;
    values.serverAddress = settings.GetServerAddress()->GetString();
    values.serverPort = settings.GetServerPort();
    values.viewerAddress = settings.GetViewerAddress()->GetString();
    values.viewerPort = settings.GetViewerPort();
    values.userName = settings.GetLocalUserName()->GetString();
    return values;
}

// Puts all five values in one string, so a single comparison covers them and a failure prints
// every setting. The quotes make a stray space or carriage return at the end of a value count and
// show.
std::string Describe(const Values& values)
{
    return "server \"" + values.serverAddress + "\":" + std::to_string(values.serverPort) + ", viewer \"" +
           values.viewerAddress + "\":" + std::to_string(values.viewerPort) + ", user \"" + values.userName + "\"";
}

class SettingsFileTest : public ::testing::Test
{
protected:
    SettingsFileTest()
    {
        // mkstemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal. It also creates the file; the descriptor is closed at once
        // because Write opens the file by its path.
        char pattern[] = "/tmp/gw-settings-XXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        m_path = pattern;
    }
    // The result is ignored because a test may have deleted the file already.
    ~SettingsFileTest() override { std::remove(m_path.c_str()); }

    void Write(const std::string& content)
    {
        // Binary mode keeps the carriage returns and the zero byte as given, and truncation drops
        // the previous case's content. The stream closes on return, so the content is written out
        // before LoadSettings opens the file.
        std::ofstream file(m_path, std::ios::binary | std::ios::trunc);
        file << content;
    }

    Korvix::Test::ScopedTestLogger m_log;
    std::string m_path;
};

TEST_F(SettingsFileTest, LinesAreReadByTheFileFormatsRules)
{
    // 14 is the length of "ServerAddress " with its space. The first line is thus 300 characters
    // long, the second exactly 255 with a value of 241.
    const std::string longValue(300 - 14, 'x');
    const std::string line255 = "ServerAddress " + std::string(255 - 14, 'y');

    struct Case
    {
        const char* name;
        std::string content;
        Values expected;
        size_t portErrors; // error lines for ports that come out as 0
    };
    // Builds an expectation by applying one change to the defaults.
    const auto with = [](auto change) {
        Values values;
        change(values);
        return values;
    };
    const Case cases[] = {
        {"comments change nothing; a lone slash is just an unknown key",
         "# ServerPort 1\n//ServerPort 2\n// ServerPort 3\n/ ServerPort\nServerPort 20700\nServerAddress 10.0.0.5\n",
         with([](Values& v) { v.serverPort = 20700; v.serverAddress = "10.0.0.5"; }), 0},
        {"ports keep their low 16 bits", "ServerPort 70000\nViewerPort -1\n",
         with([](Values& v) { v.serverPort = 4464; v.viewerPort = 65535; }), 0},
        {"digits followed by text give the digits' number", "ServerPort 2070x\nViewerPort  +21000\n",
         with([](Values& v) { v.serverPort = 2070; v.viewerPort = 21000; }), 0},
        {"a port that comes out as 0 is refused and the old one kept",
         "ServerPort 65536\nViewerPort 0\nServerPort port\n", Values(), 3},
        {"a key alone, an unknown key and a key in the wrong case change nothing",
         "ServerPort\nserverport 1234\nColour blue\n   \n\n", Values(), 0},
        {"the last line of a key wins", "ServerAddress first\nServerAddress second\nServerPort 1\nServerPort 2\n",
         with([](Values& v) { v.serverAddress = "second"; v.serverPort = 2; }), 0},
        {"a value is one word; a tab is part of it",
         "UserNameOverride Ann Lee\nViewerAddress host\tmore\n   ServerAddress   spaced   out\n",
         with([](Values& v) { v.userName = "Ann"; v.viewerAddress = "host\tmore"; v.serverAddress = "spaced"; }), 0},
        {"CRLF line ends leave no carriage return in a value",
         "ServerAddress 10.0.0.5\r\nServerPort 20700\r\nUserNameOverride Bo\r\nViewerAddress v\r\n",
         with([](Values& v) {
             v.serverAddress = "10.0.0.5";
             v.serverPort = 20700;
             v.userName = "Bo";
             v.viewerAddress = "v";
         }),
         0},
        {"line ends converted to CRLF twice leave no carriage return either",
         "ServerAddress 10.0.0.6\r\r\nUserNameOverride Cy\r\r\r\n",
         with([](Values& v) {
             // The lines end in two and three carriage returns, so removing just one would not
             // pass.
             v.serverAddress = "10.0.0.6";
             v.userName = "Cy";
         }),
         0},
        {"a line of 255 characters is read whole and the reading goes on", line255 + "\nViewerPort 1500\n",
         with([&](Values& v) { v.serverAddress = line255.substr(14); v.viewerPort = 1500; }), 0},
        {"a longer line is cut at 255 characters and ends the reading",
         "ServerPort 20701\nServerAddress " + longValue + "\nViewerPort 1500\n",
         with([&](Values& v) { v.serverPort = 20701; v.serverAddress = longValue.substr(0, 255 - 14); }), 0},
        {"a zero byte ends its line", std::string("ServerAddress abc\0def\nViewerPort 1500\n", 38),
         with([](Values& v) { v.serverAddress = "abc"; v.viewerPort = 1500; }), 0},
        {"the last line needs no line feed", "ViewerAddress viewer",
         with([](Values& v) { v.viewerAddress = "viewer"; }), 0},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write(c.content);
        // The log belongs to the fixture and outlives a case; without this, port errors of earlier
        // cases would be counted again.
        m_log.Writer().Clear();
        const ref_ptr<Settings> settings(new Settings());
        // Loading succeeds even when ports are refused or an overlong line ends the reading.
        EXPECT_TRUE(settings->LoadSettings(m_path));
        EXPECT_EQ(Describe(Read(*settings)), Describe(c.expected));
        EXPECT_EQ(m_log.Writer().Count("gives port 0", static_cast<int>(LogSeverity::Error)), c.portErrors);
    }
}

TEST_F(SettingsFileTest, AMissingFileChangesNothing)
{
    const ref_ptr<Settings> settings(new Settings());
    // Both values differ from the defaults, so a failed load that reset the settings would be
    // noticed.
    settings->ApplySetting(Settings::kServerAddressSettingName, "configured");
    settings->ApplySetting(Settings::kServerPortSettingName, "20650");
    // The fixture has already created the file, so it has to go before the load.
    std::remove(m_path.c_str());

    EXPECT_FALSE(settings->LoadSettings(m_path));
    EXPECT_EQ(settings->GetServerAddress()->GetString(), "configured");
    EXPECT_EQ(settings->GetServerPort(), 20650);
    // A missing file is reported by the return value alone, without a log line.
    EXPECT_TRUE(m_log.Writer().Lines().empty());
}

} // namespace
