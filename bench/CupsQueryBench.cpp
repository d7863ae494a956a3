// The cost of the spooler's WMI queries on a private CUPS server with 200 queues (the test
// fixture's four and 196 more PPD queues): every printer with every property, one column of
// every printer, the driver name of one printer, and one queue's attributes. Counters give the
// connections, capability requests and PPD downloads per iteration.
//
// Measured on a loaded 15-core machine, before and after the connection per thread and the
// capabilities fetched only for the queries that read them:
//   SelectAllPrinters     1334 ms -> 406 ms   (201 -> 1 connects, 200 PPDs either way)
//   SelectOneColumn        906 ms -> 18.7 ms  (200 -> 0 capability requests and PPDs)
//   GetPrinterDriverName   819 ms -> 20.3 ms
//   GetDestination        1490 us -> 1316 us  (1 -> 0 connects)
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/Wmi.h"
#include "platform/Spooler.h"
#include "platform/WmiProviders.h"
#include "printers/PrinterQueries.h"
#include "support/PrivateCups.h"

namespace {

namespace fs = std::filesystem;

constexpr int BenchQueues = 196;

// The spooler's counters per iteration, so that a run shows where the time goes.
class TCountersPerIteration
{
public:
    TCountersPerIteration() : FStart(lark::Spooler::Counters()) { }
    void Report(benchmark::State& state) const
    {
        const lark::TSpoolerCounters end = lark::Spooler::Counters();
        const auto per = [&state](std::uint64_t count) {
            return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
        };
        state.counters["connects"] = per(end.Connects - FStart.Connects);
        state.counters["capabilities"] = per(end.CapabilityRequests - FStart.CapabilityRequests);
        state.counters["ppds"] = per(end.PpdDownloads - FStart.PpdDownloads);
    }

private:
    lark::TSpoolerCounters FStart;
};

// A query of every printer: all properties, or one column.
void BM_Query(benchmark::State& state, const char* wql)
{
    TCountersPerIteration counters;
    std::size_t rows = 0;
    for (auto _ : state)
        rows = lark::WmiService().ExecQuery(wql).size();
    state.counters["rows"] = static_cast<double>(rows);
    counters.Report(state);
}
BENCHMARK_CAPTURE(BM_Query, SelectAllPrinters, "SELECT * FROM Win32_Printer")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Query, SelectOneColumn, "SELECT DriverName FROM Win32_Printer")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_GetPrinterDriverName(benchmark::State& state)
{
    TCountersPerIteration counters;
    for (auto _ : state)
        benchmark::DoNotOptimize(lark::GetPrinterDriverName("LarkBench100"));
    counters.Report(state);
}
BENCHMARK(BM_GetPrinterDriverName)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GetDestination(benchmark::State& state)
{
    TCountersPerIteration counters;
    for (auto _ : state)
        benchmark::DoNotOptimize(lark::Spooler::GetDestination("LarkBench100"));
    counters.Report(state);
}
BENCHMARK(BM_GetDestination)->Unit(benchmark::kMicrosecond);

// The private server for the run, started before the benchmarks and stopped by its pid after.
class TBenchServer
{
public:
    TBenchServer()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-cups-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        FFolder = pattern;
        // The client reads the user's lpoptions; a home of its own keeps the real one out.
        fs::create_directories(FFolder / "home");
        ::setenv("HOME", (FFolder / "home").c_str(), 1);
        lark::RunProgram(
            { "bash", LARK_CUPS_FIXTURE, "start", (FFolder / "cups").string(), std::to_string(BenchQueues) });
        FCups = lark::ReadPrivateCups((FFolder / "cups" / "env").string());
        if (FCups.Server.empty())
            return;
        ::setenv("CUPS_SERVER", FCups.Server.c_str(), 1);
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
    }
    ~TBenchServer()
    {
        if (FFolder.empty())
            return;
        lark::RunProgram({ "bash", LARK_CUPS_FIXTURE, "stop", (FFolder / "cups").string() });
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }
    bool Running() const { return !FCups.Server.empty(); }

private:
    fs::path FFolder;
    lark::TPrivateCups FCups;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TBenchServer server;
    if (!server.Running()) {
        std::fprintf(stderr, "the private CUPS server did not start\n");
        return 1;
    }
    lark::RegisterSpoolerWmiProviders(lark::WmiService());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
