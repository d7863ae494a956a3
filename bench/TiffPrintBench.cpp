// Printing multi-page TIFF files through TFileWTIF to the PDF queue of a private CUPS server that
// the benchmark starts itself, a 5-page and a 50-page file in one run: only the page being drawn
// is decoded and held, so the peak memory of the print must not grow with the page count.
//
// Counters per file: lark_ms (PrintFile, from opening the file to the spooler taking the last
// byte), ms_per_page, and peak_growth_MiB: the growth of this process's peak resident size during
// the print over its size before. Each page is 1700 x 2200 pixels (Letter at 200 dpi) in 24-bit
// colour, about 11 MiB decoded and 15 MiB as the surface drawn.
//
// Measured on a loaded 15-core machine (load 7), RelWithDebInfo:
//    5 pages  1700 ms (340 ms a page), peak growth 49.8 MiB
//   50 pages  13821 ms (276 ms a page), peak growth 49.7 MiB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <FreeImage.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchCups.h"
#include "jobs/FileWTIF.h"
#include "printers/OSPrinters.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// Pages with a gradient that differs from page to page, so that none compresses to nothing.
void WriteBenchTiff(const std::string& path, int pages)
{
    FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, FALSE, 0);
    for (int page = 0; page < pages; ++page) {
        FIBITMAP* dib = FreeImage_Allocate(1700, 2200, 24);
        for (unsigned y = 0; y < 2200; ++y) {
            BYTE* row = FreeImage_GetScanLine(dib, static_cast<int>(y));
            for (unsigned x = 0; x < 1700; ++x) {
                row[3 * x + FI_RGBA_RED] = static_cast<BYTE>(x + page * 7);
                row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(y);
                row[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>((x ^ y) + page);
            }
        }
        FreeImage_SetDotsPerMeterX(dib, 7874);
        FreeImage_SetDotsPerMeterY(dib, 7874);
        FreeImage_AppendPage(file, dib);
        FreeImage_Unload(dib);
    }
    FreeImage_CloseMultiBitmap(file, TIFF_LZW);
}

void BM_PrintTiffToCups(benchmark::State& state)
{
    const int pages = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("lark-tif-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string name = "bench.tif";
    WriteBenchTiff((folder / name).string(), pages);
    lark::TWinPrinter printer;
    printer.SetPrinter("LarkPdf");

    double larkMs = 0, peak = 0;
    for (auto _ : state) {
        const double before = lark::bench::ResidentMiB("VmRSS");
        lark::bench::ResetPeak();
        const auto start = TClock::now();
        lark::TJobFileTIFInfo info;
        info.Folder = folder.string() + "/";
        info.FileName = name;
        info.Sizing = 1;
        std::uint32_t id = 0;
        info.OnJobSpooled = [&id](std::uint32_t jobId) { id = jobId; };
        {
            auto file = info.CreateFile(printer);
            lark::PrintFile(*file);
        }
        const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
        peak = std::max(peak, lark::bench::ResidentMiB("VmHWM") - before);
        state.SetIterationTime(ms / 1000.0);
        larkMs += ms;
        if (lark::FinalJobState(id) != "completed") {
            state.SkipWithError("the printed job did not complete");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["lark_ms"] = larkMs / n;
    state.counters["ms_per_page"] = larkMs / n / pages;
    state.counters["peak_growth_MiB"] = peak;
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_PrintTiffToCups)->Arg(5)->Arg(50)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    lark::bench::TBenchCups server("lark-tif-cups");
    if (!server.Running()) {
        std::fprintf(stderr, "the private CUPS server did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
