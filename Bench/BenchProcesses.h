#pragma once

// Processes for benchmarks: a child program with its standard input on a pipe and its
// output in a file or on a pipe, the real server program run in a fresh temporary working
// directory, and the resident memory of a process. Everything is
// driven by the benchmark's main thread; nothing here starts a thread.
//
// A child gets SIGKILL when the benchmark dies (it would hold the server's fixed ports),
// and the destructors kill and reap a child that still runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Server/Core/PortProbe.h"

extern char** environ;

namespace Korvix
{
namespace Bench
{

// ---- /proc ---------------------------------------------------------------------------------

// A number field of /proc/<pid>/status, such as "VmRSS:" (in kB) or "Threads:"; 0 when
// the process or the field is not there.
inline double ProcessStatusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.compare(0, field.size(), field) == 0)
        {
            return std::strtod(line.c_str() + field.size(), nullptr);
        }
    }
    return 0;
}

inline double ResidentMiBOf(pid_t pid)
{
    return ProcessStatusField(pid, "VmRSS:") / 1024.0;
}

// Calls `done` every `interval` until it is true (true) or the deadline passes (false).
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(5))
{
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (done())
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
}

// ---- A child program -----------------------------------------------------------------------

class ChildProgram
{
public:
    ChildProgram() {}
    ~ChildProgram()
    {
        Kill();
        CloseInput();
        if (m_output >= 0)
        {
            close(m_output);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // Starts `program` with `arguments` in `workDir`. Its standard output and error go to
    // `outputFile`, or to a pipe that ReadOutput reads when `outputFile` is empty.
    bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& workDir,
               const std::string& outputFile)
    {
        Kill();
        CloseInput();
        if (m_output >= 0)
        {
            close(m_output);
            m_output = -1;
        }
        m_pending.clear();

        // Everything the child needs is made before fork: after it, the child of a
        // threaded process may only make async-signal-safe calls.
        std::vector<std::string> argumentText(1, program);
        argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : argumentText)
        {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);

        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
        {
            return false;
        }
        int output[2] = {-1, -1};
        if (outputFile.empty())
        {
            if (pipe2(output, O_CLOEXEC) != 0)
            {
                close(input[0]);
                close(input[1]);
                return false;
            }
        }
        else
        {
            output[1] = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (output[1] < 0)
            {
                close(input[0]);
                close(input[1]);
                return false;
            }
        }

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
            {
                _exit(126);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (chdir(workDir.c_str()) != 0 || dup2(input[0], STDIN_FILENO) < 0 ||
                dup2(output[1], STDOUT_FILENO) < 0 || dup2(output[1], STDERR_FILENO) < 0)
            {
                _exit(125);
            }
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }

        close(input[0]);
        close(output[1]);
        if (pid < 0)
        {
            close(input[1]);
            if (output[0] >= 0)
            {
                close(output[0]);
            }
            return false;
        }
        m_pid = pid;
        m_reaped = false;
        m_input = input[1];
        m_output = output[0];
        if (m_output >= 0)
        {
            fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
        }
        return true;
    }

    pid_t GetPid() const { return m_pid; }

    bool IsRunning()
    {
        if (m_pid <= 0 || m_reaped)
        {
            return false;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_reaped = true;
            m_status = status;
            return false;
        }
        return true;
    }

    void WriteInput(const std::string& text)
    {
        // A child that has just ended must not take the benchmark with it.
        static const bool ignoreBrokenPipes = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)ignoreBrokenPipes;
        if (m_input >= 0 && IsRunning())
        {
            const ssize_t written = write(m_input, text.data(), text.size());
            (void)written;
        }
    }

    // The child reads end of input.
    void CloseInput()
    {
        if (m_input >= 0)
        {
            close(m_input);
            m_input = -1;
        }
    }

    // The whole lines the child has printed on the output pipe since the last call.
    std::vector<std::string> ReadOutputLines()
    {
        std::vector<std::string> lines;
        if (m_output < 0)
        {
            return lines;
        }
        char buffer[4096];
        for (;;)
        {
            const ssize_t got = read(m_output, buffer, sizeof(buffer));
            if (got <= 0)
            {
                break;
            }
            m_pending.append(buffer, static_cast<size_t>(got));
        }
        size_t start = 0;
        for (size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1)
        {
            lines.push_back(m_pending.substr(start, end - start));
        }
        m_pending.erase(0, start);
        return lines;
    }

    bool WaitForExit(std::chrono::milliseconds timeout, int* status = nullptr)
    {
        const bool ended = PollUntil([this] { return !IsRunning(); }, timeout);
        if (ended && status != nullptr)
        {
            *status = m_status;
        }
        return ended;
    }

    void Kill()
    {
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_status = status;
            m_reaped = true;
        }
    }

    // The wait status once reaped.
    int GetStatus() const { return m_status; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
};

// A wait status in words: "exit status 3", "signal 9 (Killed)".
inline std::string DescribeWaitStatus(int status)
{
    if (WIFEXITED(status))
    {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
    {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "wait status " + std::to_string(status);
}

// ---- The server program --------------------------------------------------------------------

// GatherwellServer in "-local" mode, in a temporary working directory of its own (removed
// by the destructor), so that its log folder GatherwellLogs/ is this run's alone.
class ServerProgram
{
public:
    static const unsigned short kListPort = 20602;

    ServerProgram()
    {
        char pattern[] = "/tmp/gw-bench-server-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_workDir = made != nullptr ? made : "";
    }

    ~ServerProgram()
    {
        m_process.Kill();
        if (!m_workDir.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_workDir, ignored);
        }
    }

    // Starts the program and waits until it has created "Default". The fixed ports may
    // still be held by a server that is going away (or by another program): waits up to
    // 30 s for them, and starts again a server that ended during start-up for that reason.
    bool Start(const std::string& program, std::string& problem)
    {
        if (m_workDir.empty())
        {
            problem = "no temporary working directory";
            return false;
        }
        const char* const kStarted = "Created Session \"Default\"";
        const std::chrono::steady_clock::time_point portDeadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto untilPortDeadline = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(portDeadline -
                                                                         std::chrono::steady_clock::now());
        };
        for (;;)
        {
            PollUntil([] { return IsUdpPortFree(kListPort) && IsUdpPortFree(20601) && IsUdpPortFree(20605); },
                      untilPortDeadline(), std::chrono::milliseconds(20));
            if (!m_process.Start(program, {"-local"}, m_workDir, m_workDir + "/server-output.txt"))
            {
                problem = "could not start " + program;
                return false;
            }
            PollUntil([&] { return Output().find(kStarted) != std::string::npos || !m_process.IsRunning(); },
                      std::chrono::milliseconds(10000), std::chrono::milliseconds(10));
            if (Output().find(kStarted) != std::string::npos)
            {
                return true;
            }
            if (m_process.IsRunning() || std::chrono::steady_clock::now() >= portDeadline)
            {
                problem = "the server did not start" +
                          std::string(IsUdpPortFree(kListPort) ? "" : " (UDP port 20602 is held by another program)");
                return false;
            }
        }
    }

    pid_t GetPid() const { return m_process.GetPid(); }
    bool IsRunning() { return m_process.IsRunning(); }
    const std::string& GetWorkDir() const { return m_workDir; }

    // What the program printed (it prints every line it logs).
    std::string Output() const
    {
        std::ifstream file(m_workDir + "/server-output.txt");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The lines of the log files in GatherwellLogs/, in file-name order.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_workDir + "/GatherwellLogs", error))
        {
            names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> lines;
        for (const std::string& name : names)
        {
            std::ifstream file(name);
            for (std::string line; std::getline(file, line);)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // 'q' on standard input and a wait for the exit; SIGKILL when it has not ended in
    // time. Empty when it ended by itself with status 0, else what happened.
    std::string Stop(std::chrono::milliseconds timeout)
    {
        if (!m_process.IsRunning())
        {
            const int status = m_process.GetStatus();
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "ended with " + DescribeWaitStatus(status);
        }
        m_process.WriteInput("q\n");
        int status = 0;
        if (!m_process.WaitForExit(timeout, &status))
        {
            m_process.Kill();
            return "did not end within " + std::to_string(timeout.count() / 1000) + " s of 'q'; killed";
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "ended with " + DescribeWaitStatus(status);
    }

    void Kill() { m_process.Kill(); }

private:
    std::string m_workDir;
    ChildProgram m_process;
};

} // namespace Bench
} // namespace Korvix
