#pragma once

// For Google Benchmark programs that print ratios after the usual table: a console
// reporter that also keeps each run's time per iteration, by benchmark name, and the
// ratio lines built from them. A ratio whose run is missing (filtered out, or skipped
// with an error) is printed as missing and counted, so that the program can end with a
// failure status instead of leaving the line out.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Korvix
{
namespace Bench
{

class RunTimes : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
            {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }

    // The run's time per iteration; 0 when it did not run.
    double Time(const std::string& name) const
    {
        const auto it = m_times.find(name);
        return it == m_times.end() ? 0.0 : it->second;
    }

    // Prints "  <label> <value / base>x", or which run is missing.
    void PrintRatio(const char* label, const std::string& value, const std::string& base)
    {
        const double v = Time(value);
        const double b = Time(base);
        if (v > 0 && b > 0)
        {
            std::printf("  %-34s %8.2fx\n", label, v / b);
            return;
        }
        std::printf("  %-34s missing: %s did not run\n", label, v > 0 ? base.c_str() : value.c_str());
        ++m_missing;
    }

    int MissingCount() const { return m_missing; }

private:
    std::map<std::string, double> m_times;
    int m_missing = 0;
};

} // namespace Bench
} // namespace Korvix
