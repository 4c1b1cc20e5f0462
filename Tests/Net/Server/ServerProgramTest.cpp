// ctest: labels=net lock=fixed-ports
//
// End to end against the real server program: how it starts, idles, stops and fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/EndToEnd.h"

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kStartTimeout(20000);
const milliseconds kStopTimeout(10000);

// What the child gets as standard input.
enum class Input
{
    DevNull,   // at end from the start
    Closed,    // descriptor 0 not open at all
    Pipe,      // a pipe the test writes to and may close
};

const char* InputName(Input input)
{
    switch (input)
    {
    case Input::DevNull:
        return "/dev/null";
    case Input::Closed:
        return "closed";
    case Input::Pipe:
        return "pipe";
    }
    return "?";
}

// A fresh working directory for the child (it makes its log folder there).
class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/gw-servertest-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~TempFolder()
    {
        if (!m_path.empty())
        {
            (void)system(("rm -rf '" + m_path + "'").c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// One run of the server program, with standard output and error merged into one pipe
// that the test drains while it waits. The destructor kills and reaps a child that is
// still running, so a failing test leaves no process behind.
class ServerProcess
{
public:
    ~ServerProcess()
    {
        CloseInput();
        if (m_pid > 0 && !m_exited)
        {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_output >= 0)
        {
            close(m_output);
        }
    }

    bool Start(const std::vector<std::string>& arguments, Input input, const std::string& workingDirectory)
    {
#ifdef GW_SERVER_PROGRAM
        const std::string program = GW_SERVER_PROGRAM;
#else
        const std::string program;
        return false;
#endif
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments)
        {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);

        int outputPipe[2];
        int inputPipe[2] = {-1, -1};
        if (pipe2(outputPipe, O_CLOEXEC) != 0 || (input == Input::Pipe && pipe2(inputPipe, O_CLOEXEC) != 0))
        {
            return false;
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

        m_pid = fork();
        if (m_pid == 0)
        {
            // Only async-signal-safe calls from here to exec.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (chdir(workingDirectory.c_str()) != 0)
            {
                _exit(126);
            }
            dup2(outputPipe[1], 1);
            dup2(outputPipe[1], 2);
            switch (input)
            {
            case Input::DevNull:
                dup2(devNull, 0);
                break;
            case Input::Closed:
                close(0);
                break;
            case Input::Pipe:
                dup2(inputPipe[0], 0);
                break;
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outputPipe[1]);
        close(devNull);
        m_output = outputPipe[0];
        fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
        if (input == Input::Pipe)
        {
            close(inputPipe[0]);
            m_input = inputPipe[1];
        }
        return m_pid > 0;
    }

    void WriteInput(const std::string& text)
    {
        ASSERT_GE(m_input, 0);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(m_input, text.data(), text.size()));
    }

    void CloseInput()
    {
        if (m_input >= 0)
        {
            close(m_input);
            m_input = -1;
        }
    }

    void Signal(int signal) { kill(m_pid, signal); }

    // Drains the output until it contains `fragment`, the child ends or time runs out.
    bool WaitForOutput(const std::string& fragment, milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (m_text.find(fragment) == std::string::npos)
        {
            if (Clock::now() >= deadline || !Pump(deadline) || HasExited())
            {
                Drain();
                return m_text.find(fragment) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the child to end, draining its output; false when it is still running.
    bool WaitForExit(milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!HasExited())
        {
            if (Clock::now() >= deadline)
            {
                return false;
            }
            Pump(std::min(deadline, Clock::now() + milliseconds(20)));
        }
        Drain();
        return true;
    }

    // Keeps draining the output for the whole period; false if the child ended in it.
    bool StayRunningFor(milliseconds period)
    {
        const Clock::time_point end = Clock::now() + period;
        while (Clock::now() < end)
        {
            if (HasExited())
            {
                return false;
            }
            Pump(std::min(end, Clock::now() + milliseconds(20)));
        }
        return !HasExited();
    }

    // Processor time the child has used so far, user and system, in seconds.
    double CpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
        {
            return -1.0;
        }
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        unsigned long long user = 0;
        unsigned long long system = 0;
        // Fields 3 to 13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i)
        {
            fields >> field;
        }
        fields >> user >> system;
        return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    bool HasExited()
    {
        if (!m_exited && m_pid > 0)
        {
            const pid_t reaped = waitpid(m_pid, &m_status, WNOHANG);
            m_exited = reaped == m_pid;
        }
        return m_exited;
    }

    bool ExitedNormally() const { return m_exited && WIFEXITED(m_status); }
    int ExitCode() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }
    const std::string& Output() const { return m_text; }

private:
    // Reads what is there, waiting until `until` at most for something to arrive;
    // false at the end of the output.
    bool Pump(Clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        pollfd entry = {m_output, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(std::max<long long>(0, left))) <= 0)
        {
            return true;
        }
        return Drain();
    }

    bool Drain()
    {
        char buffer[4096];
        for (;;)
        {
            const ssize_t length = read(m_output, buffer, sizeof(buffer));
            if (length > 0)
            {
                m_text.append(buffer, static_cast<size_t>(length));
                continue;
            }
            return !(length == 0);
        }
    }

    pid_t m_pid = -1;
    int m_output = -1;
    int m_input = -1;
    bool m_exited = false;
    int m_status = 0;
    std::string m_text;
};

// The line the server logs at the end of a successful start.
const char* const kStartedLine = "Created Session \"Default\" with ID 0 on port 20601";

#ifndef GW_SERVER_PROGRAM
#define SKIP_WITHOUT_PROGRAM() GW_SKIP_END_TO_END("the server program is not built")
#else
#define SKIP_WITHOUT_PROGRAM() (void)0
#endif

TEST(ServerProgramTest, ServiceManagerOptionsPrintOneLineAndFail)
{
    SKIP_WITHOUT_PROGRAM();
    for (const char* option : {"-install", "/REMOVE", "-Remove", "/install"})
    {
        SCOPED_TRACE(option);
        TempFolder folder;
        ServerProcess server;
        ASSERT_TRUE(server.Start({option}, Input::DevNull, folder.Path()));
        ASSERT_TRUE(server.WaitForExit(kStopTimeout)) << server.Output();
        EXPECT_EQ(1, server.ExitCode());
        const std::string& output = server.Output();
        EXPECT_NE(std::string::npos, output.find("system's service manager")) << output;
        EXPECT_EQ(1, std::count(output.begin(), output.end(), '\n')) << output;
        EXPECT_EQ('\n', output.back());
    }
}

TEST(ServerProgramTest, UnknownOptionEndsWithoutOutputAndFails)
{
    SKIP_WITHOUT_PROGRAM();
    TempFolder folder;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"-x"}, Input::DevNull, folder.Path()));
    ASSERT_TRUE(server.WaitForExit(kStopTimeout));
    EXPECT_EQ(1, server.ExitCode());
    EXPECT_EQ("", server.Output());
}

// -local idles on closed or ended input without spinning and stops on SIGINT or
// SIGTERM with status 0, closing its log.
TEST(ServerProgramTest, LocalIdlesWithoutInputAndStopsOnSignal)
{
    SKIP_WITHOUT_PROGRAM();
    struct Case
    {
        Input input;
        bool closeInputAfterStart;
        int signal;
    };
    const Case cases[] = {
        {Input::DevNull, false, SIGTERM},
        {Input::Closed, false, SIGINT},
        {Input::Pipe, true, SIGTERM},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(InputName(c.input)) + " " + strsignal(c.signal));
        TempFolder folder;
        ServerProcess server;
        ASSERT_TRUE(server.Start({"-local"}, c.input, folder.Path()));
        ASSERT_TRUE(server.WaitForOutput(kStartedLine, kStartTimeout)) << server.Output();
        EXPECT_NE(std::string::npos, server.Output().find("Running Gatherwell Service locally.  Enter 'q' to quit."));
        EXPECT_NE(std::string::npos,
                  server.Output().find("Listening for session list connections on port 20602"));
        if (c.closeInputAfterStart)
        {
            server.CloseInput();
        }
        // The end of input is noticed (and logged) and does not stop the server.
        ASSERT_TRUE(server.WaitForOutput("Standard input has ended", kStartTimeout)) << server.Output();

        // Idle means blocked: a loop that spun on the ended input would use about the
        // whole two seconds of processor time here. Half of that leaves a sanitized
        // server on a loaded machine plenty of room.
        const double before = server.CpuSeconds();
        ASSERT_TRUE(server.StayRunningFor(milliseconds(2000))) << server.Output();
        const double used = server.CpuSeconds() - before;
        EXPECT_LT(used, 1.0) << "processor seconds used while idle";

        server.Signal(c.signal);
        ASSERT_TRUE(server.WaitForExit(kStopTimeout)) << server.Output();
        EXPECT_TRUE(server.ExitedNormally());
        EXPECT_EQ(0, server.ExitCode()) << server.Output();
        EXPECT_NE(std::string::npos, server.Output().find("****** Gatherwell Service OnStop ******"));
        EXPECT_NE(std::string::npos, server.Output().find(" ** Logging Session Ended at "));
    }
}

TEST(ServerProgramTest, LocalStopsOnQuitCommand)
{
    SKIP_WITHOUT_PROGRAM();
    TempFolder folder;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"-local"}, Input::Pipe, folder.Path()));
    ASSERT_TRUE(server.WaitForOutput(kStartedLine, kStartTimeout)) << server.Output();

    // Other characters and white space are passed over.
    server.WriteInput(" x Q\n\t");
    EXPECT_TRUE(server.StayRunningFor(milliseconds(200)));
    server.WriteInput("q\n");
    ASSERT_TRUE(server.WaitForExit(kStopTimeout)) << server.Output();
    EXPECT_EQ(0, server.ExitCode()) << server.Output();
    EXPECT_NE(std::string::npos, server.Output().find("****** Gatherwell Service OnStop ******"));
}

TEST(ServerProgramTest, ServiceModePrintsUsageAndStopsOnSigterm)
{
    SKIP_WITHOUT_PROGRAM();
    TempFolder folder;
    ServerProcess server;
    ASSERT_TRUE(server.Start({}, Input::DevNull, folder.Path()));
    ASSERT_TRUE(server.WaitForOutput(kStartedLine, kStartTimeout)) << server.Output();
    EXPECT_EQ(0u, server.Output().find("Parameters:\n -install  to install the service.\n"));
    EXPECT_NE(std::string::npos, server.Output().find("Gatherwell Server starting"));

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit(kStopTimeout)) << server.Output();
    EXPECT_EQ(0, server.ExitCode()) << server.Output();
    EXPECT_NE(std::string::npos, server.Output().find("Gatherwell Server stopping"));

    // The log went to the dated file under the working directory as well.
    struct stat status;
    EXPECT_EQ(0, stat((folder.Path() + "/GatherwellLogs").c_str(), &status));
}

// A socket on 20602 held by someone else: the server says so and ends with a failure
// status instead of running deaf.
TEST(ServerProgramTest, SessionListPortInUseFailsWithClearError)
{
    SKIP_WITHOUT_PROGRAM();
    struct Socket
    {
        ~Socket() { close(descriptor); }
        int descriptor;
    } blocker = {socket(AF_INET, SOCK_DGRAM, 0)};
    ASSERT_GE(blocker.descriptor, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(20602);
    // A server of an earlier test, or of another build on this machine, may still hold
    // the port for a while.
    const Clock::time_point portDeadline = Clock::now() + milliseconds(30000);
    while (bind(blocker.descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        if (Clock::now() >= portDeadline)
        {
            GW_SKIP_END_TO_END("port 20602 is held by another program");
        }
        poll(nullptr, 0, 100);
    }

    struct Case
    {
        std::vector<std::string> arguments;
    };
    const Case cases[] = {{{"-local"}}, {{}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments.empty() ? "service" : c.arguments[0]);
        TempFolder folder;
        ServerProcess server;
        ASSERT_TRUE(server.Start(c.arguments, Input::Pipe, folder.Path()));
        ASSERT_TRUE(server.WaitForExit(kStartTimeout)) << server.Output();
        EXPECT_TRUE(server.ExitedNormally());
        EXPECT_NE(0, server.ExitCode());
        EXPECT_NE(std::string::npos, server.Output().find("could not start")) << server.Output();
        EXPECT_NE(std::string::npos, server.Output().find("20602")) << server.Output();
    }
}

// -new-key writes a key only its owner may read, never over an existing file; -key-file
// refuses a file that others may read, and a missing one, before anything starts.
TEST(ServerProgramTest, NewKeyWritesAPrivateKeyFileThatKeyFileTakes)
{
    SKIP_WITHOUT_PROGRAM();
    TempFolder folder;
    const std::string path = folder.Path() + "/access.key";
    {
        ServerProcess server;
        ASSERT_TRUE(server.Start({"-new-key", path}, Input::DevNull, folder.Path()));
        ASSERT_TRUE(server.WaitForExit(kStopTimeout)) << server.Output();
        EXPECT_EQ(0, server.ExitCode()) << server.Output();
    }
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    EXPECT_EQ(44u, text.size()) << text;
    {
        // Never over a key that clients may already hold.
        ServerProcess server;
        ASSERT_TRUE(server.Start({"-new-key", path}, Input::DevNull, folder.Path()));
        ASSERT_TRUE(server.WaitForExit(kStopTimeout));
        EXPECT_EQ(1, server.ExitCode());
        std::ifstream again(path);
        std::string same;
        std::getline(again, same);
        EXPECT_EQ(text, same);
    }
    struct Case
    {
        const char* name;
        mode_t mode;
        const char* file;
    };
    const Case refusals[] = {
        {"group-readable", 0640, "access.key"},
        {"world-readable", 0604, "access.key"},
        {"missing", 0600, "missing.key"},
    };
    for (const Case& c : refusals)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        ServerProcess server;
        ASSERT_TRUE(server.Start({"-key-file", folder.Path() + "/" + c.file, "-local"}, Input::Pipe, folder.Path()));
        ASSERT_TRUE(server.WaitForExit(kStartTimeout)) << server.Output();
        EXPECT_EQ(1, server.ExitCode());
        EXPECT_NE(std::string::npos, server.Output().find(c.file)) << server.Output();
        EXPECT_EQ(std::string::npos, server.Output().find(text)) << "the key must never be printed";
    }
}

} // namespace
