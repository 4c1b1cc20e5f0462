#pragma once

// The main() of every Google Benchmark program here: runs the benchmarks that the command
// line selects, then what the program prints after the table (its ratios). Exit status 1
// for an argument Google Benchmark does not know, or when `afterRuns` returns false (a
// ratio that could not be computed, a result that did not arrive): a failure, not a
// shorter report.
//
// `reporter` receives the runs (a RunTimes, to read their times back); null leaves the
// choice to the command line (--benchmark_format), as Google Benchmark does by default.

#include <benchmark/benchmark.h>

namespace Korvix
{
namespace Bench
{

template <typename AfterRuns>
int RunBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter, AfterRuns afterRuns)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    if (reporter != nullptr)
    {
        benchmark::RunSpecifiedBenchmarks(reporter);
    }
    else
    {
        benchmark::RunSpecifiedBenchmarks();
    }
    const bool whole = afterRuns();
    benchmark::Shutdown();
    return whole ? 0 : 1;
}

} // namespace Bench
} // namespace Korvix
