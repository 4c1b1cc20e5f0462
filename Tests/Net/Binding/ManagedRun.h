#pragma once

// One run of a managed test program (Tests/Managed) under Mono, in a working directory of
// its own, with the client library beside it. Against the AddressSanitizer build the
// sanitizer's runtime is preloaded into Mono (Mono itself is not instrumented, and handles
// its own segmentation faults), and a sanitizer report fails the run.
//
// A test that names GW_MANAGED_PROGRAM_DIR and GW_CLIENT_LIBRARY gets them (and GW_MONO)
// from the build, as the folder of the programs and the library to load.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Harness/ServerTestDriver.h"

namespace Korvix
{
namespace Test
{

class ManagedRun
{
public:
    // Starts `program` (a path such as GW_MANAGED_PROGRAM_DIR "/BindingProgram.exe") with
    // `arguments`, loading `library`; `name` names its directory under `parentDir`, its
    // output file and its closing line ("<name>: N passed, N failed").
    ManagedRun(const std::string& parentDir, const std::string& name, const std::string& program,
               const std::vector<std::string>& arguments, const std::string& library)
        : m_name(name)
    {
        const std::string workDir = parentDir + "/" + name;
        mkdir(workDir.c_str(), 0700);
        m_output = parentDir + "/" + name + ".txt";
        std::vector<std::string> commandLine = {"--debug", program};
        commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + library.substr(0, library.rfind('/'))};
#ifdef GW_ASAN_RUNTIME
        environment.push_back(std::string("LD_PRELOAD=") + GW_ASAN_RUNTIME);
        environment.push_back("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
#endif
        m_started = m_process.Start(GW_MONO, commandLine, workDir, m_output, environment);
    }

    bool IsStarted() const { return m_started; }

    // Empty when the program ended with status 0, reported no failed check (and at least
    // one passed one) and printed no sanitizer report; otherwise what it printed.
    std::string WaitAndCheck(std::chrono::milliseconds timeout = std::chrono::minutes(4))
    {
        int status = 0;
        if (!m_process.WaitForExit(timeout, &status))
        {
            m_process.Kill();
            return m_name + " did not end:\n" + Output();
        }
        const std::string output = Output();
        std::smatch summary;
        const std::regex line("(^|\\n)" + m_name + ": ([0-9]+) passed, ([0-9]+) failed\\n");
        const bool sanitizerReport = output.find("Sanitizer") != std::string::npos ||
                                     output.find("runtime error:") != std::string::npos;
        if (status != 0 || sanitizerReport || !std::regex_search(output, summary, line) || summary[3] != "0" ||
            summary[2] == "0")
        {
            return m_name + " ended with " + DescribeStatus(status) + ":\n" + output;
        }
        return "";
    }

    std::string Output() const
    {
        std::ifstream file(m_output);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string m_name;
    std::string m_output;
    ChildProcess m_process;
    bool m_started = false;
};

} // namespace Test
} // namespace Korvix
