// The printer lists of the pages on a private CUPS server with 200 queues (the test fixture's
// four and 196 more PPD queues): "printers_list" (the names, as the page gets them between
// changes, and right after a refresh of the list), "printers_complete_list" with the basic
// objects and with the details, beside `lpstat -e` and `lpstat -l -p` on the same server. The
// counters give the server's work per iteration; after the run the ratios to lpstat are printed.
//
// One run on a loaded 15-core machine: printers_list 17 us (51 ms after a refresh, 2 capability
// requests whatever the number of queues); printers_complete_list 1.5 s, with details 1.7 s, each
// with 200 capability requests and 200 PPDs (one per queue); lpstat -e 71 ms, lpstat -l -p 115 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/Spooler.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "service/PrinterDetails.h"
#include "support/PrivateCups.h"

namespace {

namespace fs = std::filesystem;

constexpr int BenchQueues = 196;

// size: the printers listed, or the bytes lpstat wrote.
void ReportCounters(benchmark::State& state, const lark::TSpoolerCounters& start, std::size_t size)
{
    const lark::TSpoolerCounters end = lark::Spooler::Counters();
    const auto per = [](std::uint64_t count) {
        return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    };
    state.counters["connects"] = per(end.Connects - start.Connects);
    state.counters["capabilities"] = per(end.CapabilityRequests - start.CapabilityRequests);
    state.counters["ppds"] = per(end.PpdDownloads - start.PpdDownloads);
    state.counters["size"] = static_cast<double>(size);
}

// What one "printers_list" costs.
std::size_t PrintersList()
{
    return lark::GetPrintersNames().size();
}
std::size_t PrintersListRefreshed()
{
    lark::Printer->Refresh();
    return lark::GetPrintersNames().size();
}
std::size_t CompleteList()
{
    return lark::GetPrintersInfo("", 0,
                                 [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); })
        .size();
}
std::size_t CompleteListDetails()
{
    return lark::GetPrintersExtendedInfo("", 0).size();
}
std::size_t LpstatE()
{
    return lark::RunProgram({ "lpstat", "-e" }).size();
}
std::size_t LpstatLP()
{
    return lark::RunProgram({ "lpstat", "-l", "-p" }).size();
}

void BM_Run(benchmark::State& state, std::size_t (*run)())
{
    const lark::TSpoolerCounters start = lark::Spooler::Counters();
    std::size_t size = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(size = run());
    ReportCounters(state, start, size);
}
BENCHMARK_CAPTURE(BM_Run, PrintersList, PrintersList)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Run, PrintersListRefreshed, PrintersListRefreshed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, PrintersCompleteList, CompleteList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Run, PrintersCompleteListDetails, CompleteListDetails)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Run, LpstatE, LpstatE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, LpstatLP, LpstatLP)->Unit(benchmark::kMillisecond);

// The mean time of a few runs, in milliseconds.
double MeanMs(std::size_t (*run)(), int runs = 5)
{
    run();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
}

void PrintRatios()
{
    const double e = MeanMs(LpstatE), lp = MeanMs(LpstatLP);
    const double list = MeanMs(PrintersList, 50), refreshed = MeanMs(PrintersListRefreshed);
    const double complete = MeanMs(CompleteList, 3), details = MeanMs(CompleteListDetails, 3);
    std::printf("lpstat -e %.2f ms, lpstat -l -p %.2f ms\n", e, lp);
    std::printf("printers_list / lpstat -e: %.3f (after a refresh: %.2f)\n", list / e, refreshed / e);
    std::printf("printers_complete_list / lpstat -l -p: %.2f (details: %.2f)\n", complete / lp, details / lp);
}

// The private server for the run, started before the benchmarks and stopped by its pid after.
class TBenchServer
{
public:
    TBenchServer()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-printers-bench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        FFolder = pattern;
        // lpstat and the client read the user's lpoptions; a home of its own keeps the real one out.
        fs::create_directories(FFolder / "home");
        ::setenv("HOME", (FFolder / "home").c_str(), 1);
        lark::RunProgram(
            { "bash", LARK_CUPS_FIXTURE, "start", (FFolder / "cups").string(), std::to_string(BenchQueues) });
        const lark::TPrivateCups cups = lark::ReadPrivateCups((FFolder / "cups" / "env").string());
        FRunning = !cups.Server.empty();
        ::setenv("CUPS_SERVER", cups.Server.c_str(), 1);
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
    bool Running() const { return FRunning; }

private:
    fs::path FFolder;
    bool FRunning = false;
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
    lark::MakeGlobalPrinter();
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
    lark::FreeGlobalPrinter();
    benchmark::Shutdown();
    return 0;
}
