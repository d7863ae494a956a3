// Printing a PDF file through TFileWPDF to the PDF queue of a private CUPS server that the
// benchmark starts itself, beside `pdftocairo -pdf` of the same file (poppler drawing it onto a
// cairo PDF, what our print does without the spooler) and `lp` of it to the same queue (the
// spooler's share alone). The file is made by the benchmark: numbered pages, each with a heading,
// 40 lines of text and a few paths.
//
// Counters per iteration: lark_ms (PrintFile, from loading to the spooler taking the last byte),
// pdftocairo_ms, lp_ms, their ratios, and peak memory: the growth of this process's peak resident
// size during the print, next to pdftocairo's peak. Run with 100 and 400 pages, so that a peak
// that grew with the page count would show.
//
// Measured on a loaded 15-core machine (load 13), RelWithDebInfo:
//   100 pages  lark 231 ms, pdftocairo -pdf 608 ms (ratio 0.38), lp 35 ms;
//              peak growth 3.0 MiB, pdftocairo's peak 24 MiB
//   400 pages  lark 967 ms, pdftocairo -pdf 2369 ms (ratio 0.41), lp 52 ms;
//              peak growth 1.2 MiB, pdftocairo's peak 26 MiB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "jobs/FileWPDF.h"
#include "printers/OSPrinters.h"
#include "support/PrivateCups.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

void WriteBenchPdf(const std::string& path, int pages)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    for (int page = 1; page <= pages; ++page) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 24);
        cairo_move_to(cr, 72, 72);
        cairo_show_text(cr, ("Page " + std::to_string(page)).c_str());
        cairo_select_font_face(cr, "Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 10);
        for (int line = 0; line < 40; ++line) {
            cairo_move_to(cr, 72, 110 + line * 15);
            cairo_show_text(cr, "Larkspur prints this line of a benchmark page in ten point serif text.");
        }
        for (int box = 0; box < 8; ++box) {
            cairo_set_source_rgb(cr, box / 8.0, 0.3, 1 - box / 8.0);
            cairo_rectangle(cr, 72 + box * 58, 720, 50, 30);
            cairo_fill(cr);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

// A program's run: its standard output, exit status and peak resident size.
struct TRun
{
    std::string Output;
    bool Ok = false;
    double PeakMiB = 0;
};

TRun Run(std::vector<std::string> args)
{
    TRun run;
    int out[2];
    if (::pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        run.Output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.PeakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// This process's resident size now, or its peak since ResetPeak ("VmRSS" or "VmHWM"), in MiB.
double ResidentMiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.c_str() + prefix.size()) / 1024.0;
    return 0;
}

void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double MillisecondsSince(TClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

std::int64_t JobIdOfLp(const std::string& output)
{
    // "request id is LarkPdf-12 (1 file(s))"
    const auto dash = output.find("LarkPdf-");
    return dash == std::string::npos ? 0 : std::atoll(output.c_str() + dash + 8);
}

void BM_PrintPdfToCups(benchmark::State& state)
{
    const int pages = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("lark-pdf-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string name = "bench.pdf";
    const std::string source = (folder / name).string();
    WriteBenchPdf(source, pages);
    lark::TWinPrinter printer;
    printer.SetPrinter("LarkPdf");

    double larkMs = 0, cairoMs = 0, lpMs = 0, larkPeak = 0, cairoPeak = 0;
    for (auto _ : state) {
        const double before = ResidentMiB("VmRSS");
        ResetPeak();
        const auto start = TClock::now();
        lark::TJobFilePDFInfo info;
        info.Folder = folder.string() + "/";
        info.FileName = name;
        std::uint32_t id = 0;
        info.OnJobSpooled = [&id](std::uint32_t jobId) { id = jobId; };
        {
            auto file = info.CreateFile(printer);
            lark::PrintFile(*file);
        }
        const double ms = MillisecondsSince(start);
        larkPeak = std::max(larkPeak, ResidentMiB("VmHWM") - before);
        state.SetIterationTime(ms / 1000.0);
        larkMs += ms;
        if (lark::FinalJobState(id) != "completed") {
            state.SkipWithError("the printed job did not complete");
            break;
        }

        const auto cairoStart = TClock::now();
        const TRun cairo = Run({ "pdftocairo", "-pdf", source, (folder / "pdftocairo.pdf").string() });
        cairoMs += MillisecondsSince(cairoStart);
        cairoPeak = std::max(cairoPeak, cairo.PeakMiB);

        const auto lpStart = TClock::now();
        const TRun lp = Run({ "lp", "-d", "LarkPdf", source });
        lpMs += MillisecondsSince(lpStart);
        if (!cairo.Ok || !lp.Ok || lark::FinalJobState(JobIdOfLp(lp.Output)) != "completed") {
            state.SkipWithError("pdftocairo or lp failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["lark_ms"] = larkMs / n;
    state.counters["pdftocairo_ms"] = cairoMs / n;
    state.counters["lp_ms"] = lpMs / n;
    state.counters["ratio_pdftocairo"] = cairoMs > 0 ? larkMs / cairoMs : 0;
    state.counters["ratio_lp"] = lpMs > 0 ? larkMs / lpMs : 0;
    state.counters["lark_peak_growth_MiB"] = larkPeak;
    state.counters["pdftocairo_peak_MiB"] = cairoPeak;
    std::error_code ec;
    fs::remove_all(folder, ec);
}
BENCHMARK(BM_PrintPdfToCups)
    ->Arg(100)
    ->Arg(400)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The private server for the run, started before the benchmark and stopped by its pid after.
class TBenchCups
{
public:
    TBenchCups()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-pdf-cups-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return;
        FFolder = pattern;
        // The server's filters run as its own user, which must reach the state folder inside.
        fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // The spooler's clients read the user's lpoptions; a home of its own keeps the real one out.
        fs::create_directories(FFolder / "home");
        ::setenv("HOME", (FFolder / "home").c_str(), 1);
        lark::RunProgram({ "bash", LARK_CUPS_FIXTURE, "start", (FFolder / "cups").string() });
        lark::PrivateCups() = lark::ReadPrivateCups((FFolder / "cups" / "env").string());
        if (lark::PrivateCups().Server.empty())
            return;
        ::setenv("CUPS_SERVER", lark::PrivateCups().Server.c_str(), 1);
        ::unsetenv("LPDEST");
        ::unsetenv("PRINTER");
    }
    ~TBenchCups()
    {
        if (FFolder.empty())
            return;
        lark::RunProgram({ "bash", LARK_CUPS_FIXTURE, "stop", (FFolder / "cups").string() });
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }
    bool Running() const { return !lark::PrivateCups().Server.empty(); }

private:
    fs::path FFolder;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TBenchCups server;
    if (!server.Running()) {
        std::fprintf(stderr, "the private CUPS server did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
