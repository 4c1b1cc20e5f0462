#pragma once

// A sharing client in another process, for end-to-end tests with several clients: the
// test program runs itself again with a filter that selects one test of its own, whose
// body calls RunSharingClientChild. The child carries out SharingClientAgent's commands
// read from its standard input and prints every event it records as a line
// "EVENT <text>"; the parent reads the events back from the child's output file.
//
// The child waits between frames on its client's wake-up alone (up to a minute at a
// time), and a command wakes it like a message does, so a child that reports
// "timeouts:0" at its end was never left waiting for a poll. Its last events are
// "timeouts:<count>" and, once its sharing manager is released, "down".

#include <chrono>
#include <string>
#include <vector>

#include "Public/ClientConfig.h"
#include "Harness/ServerTestDriver.h"

namespace Korvix
{
namespace Test
{

// The child's side: a SharingClientAgent over `config`, driven by standard input until
// "quit" or the end of the input.
void RunSharingClientChild(const ref_ptr<ClientConfig>& config);

// The parent's side.
class SharingClientChild
{
public:
    // Runs this program with `--gtest_filter=<childTest>` (and disabled tests allowed, so
    // that the child's test may be disabled where it would otherwise run on its own) in
    // a fresh temporary folder of its own, with `environment` added ("NAME=value").
    SharingClientChild(const std::string& childTest, const std::vector<std::string>& environment = {});
    // Ends a child that still runs, and removes its folder.
    ~SharingClientChild();

    SharingClientChild(const SharingClientChild&) = delete;
    SharingClientChild& operator=(const SharingClientChild&) = delete;

    bool IsStarted() const { return m_started; }
    ChildProcess& Process() { return m_process; }

    // One command line.
    void Send(const std::string& command);

    // Every event the child has printed so far, in order.
    std::vector<std::string> Events() const;
    bool Has(const std::string& event) const;
    // The events that begin with `prefix`, in order.
    std::vector<std::string> EventsWithPrefix(const std::string& prefix) const;
    // Everything the child printed so far.
    std::string Output() const;

    // Asks the child to release its client and end; empty when it ended with status 0
    // and printed no sanitizer report, otherwise what went wrong.
    std::string Quit(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

private:
    std::string m_workDir;
    std::string m_output;
    ChildProcess m_process;
    bool m_started = false;
};

} // namespace Test
} // namespace Korvix
