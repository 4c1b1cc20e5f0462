/*
 * Both halves of a client that runs in a second process. The child half reads command lines on a
 * thread of its own and queues them under a mutex, while the main thread carries them out, runs a
 * frame and then sleeps until an event or the time limit wakes it. The parent half starts the same
 * executable again with its output going to a file, writes commands to its input, and learns of
 * events by reading that file afresh at each query.
 */
#include "Support/SharingClientChild.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "Public/Utils/Event.h"
#include "Public/XSocketManager.h"
#include "Support/SharingClientAgent.h"

namespace Korvix
{
namespace Test
{

namespace
{

const char kEventPrefix[] = "EVENT ";

} // namespace

void RunSharingClientChild(const ref_ptr<ClientConfig>& config)
{
    SharingClientAgent client(config, stdout);
    // The reader thread sets this event, which belongs to the client, so that thread has to be
    // joined before Shutdown lets the client go.
    Event& wakeUp = client.Impl().GetClientContext()->GetXSocketManager()->GetMessageArrivedEvent();

    std::mutex mutex;
    std::deque<std::string> commands;
    std::thread reader([&] {
        std::string line;
        bool more = true;
        while (more)
        {
            more = static_cast<bool>(std::getline(std::cin, line));
            if (!more)
            {
                // The end of the input counts as "quit", so a parent that closes the pipe also
                // ends the main loop.
                line = "quit";
            }
            // Reading stops after "quit"; otherwise the thread would block in getline again and
            // the join below would wait for it.
            more = more && line != "quit";
            {
                std::lock_guard<std::mutex> lock(mutex);
                commands.push_back(line);
            }
            // A command wakes the client like a message does.
            wakeUp.Set();
        }
    });

    int timeouts = 0;
    for (bool running = true; running;)
    {
        std::deque<std::string> pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The swap takes the whole batch at once, so the lock is not held while commands run.
            pending.swap(commands);
        }
        for (const std::string& command : pending)
        {
            if (command == "quit")
            {
                running = false;
                break;
            }
            client.Execute(command);
        }
        if (!running)
        {
            break;
        }
        client.Update();
        if (!client.Manager()->WaitUntilUpdateDue(60000))
        {
            ++timeouts;
        }
    }
    reader.join();

    std::printf("%stimeouts:%d\n", kEventPrefix, timeouts);
    client.Shutdown();
    // Printed only after Shutdown has returned, so this event shows that the teardown was
    // completed.
    std::printf("%sdown\n", kEventPrefix);
    std::fflush(stdout);
}

SharingClientChild::SharingClientChild(const std::string& childTest, const std::vector<std::string>& environment)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array. When it fails, the
    // folder name stays empty and IsStarted stays false.
    char pattern[] = "/tmp/gw-client-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
    {
        return;
    }
    m_workDir = made;
    m_output = m_workDir + "/client-output.txt";
    m_started = m_process.Start("/proc/self/exe", {"--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"},
                                m_workDir, m_output, environment);
}

SharingClientChild::~SharingClientChild()
{
    // The child is stopped first, so that it no longer writes into the folder being removed. The
    // error code keeps the removal from throwing out of the destructor.
    m_process.Kill();
    if (!m_workDir.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_workDir, ignored);
    }
}

void SharingClientChild::Send(const std::string& command)
{
    m_process.WriteInput(command + "\n");
}

std::vector<std::string> SharingClientChild::Events() const
{
    std::vector<std::string> events;
    std::ifstream file(m_output);
    const std::string prefix(kEventPrefix);
    for (std::string line; std::getline(file, line);)
    {
        if (line.compare(0, prefix.size(), prefix) == 0)
        {
            events.push_back(line.substr(prefix.size()));
        }
    }
    return events;
}

bool SharingClientChild::Has(const std::string& event) const
{
    const std::vector<std::string> events = Events();
    return std::find(events.begin(), events.end(), event) != events.end();
}

std::vector<std::string> SharingClientChild::EventsWithPrefix(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& event : Events())
    {
        if (event.compare(0, prefix.size(), prefix) == 0)
        {
            found.push_back(event);
        }
    }
    return found;
}

std::string SharingClientChild::Output() const
{
    std::ifstream file(m_output);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string SharingClientChild::Quit(std::chrono::milliseconds timeout)
{
    Send("quit");
    int status = 0;
    if (!m_process.WaitForExit(timeout, &status))
    {
        return "the child did not end";
    }
    std::string problems;
    // A child ended by a signal has no exit status, so it is caught by the first test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        problems += "the child ended with " + DescribeStatus(status) + "; ";
    }
    const std::string output = Output();
    // The output is searched even after status 0, because a sanitizer can print a report and let
    // the program run on.
    for (const char* report : {"Sanitizer", "runtime error:"})
    {
        if (output.find(report) != std::string::npos)
        {
            problems += std::string("the child printed a report (") + report + "); ";
        }
    }
    return problems;
}

} // namespace Test
} // namespace Korvix
