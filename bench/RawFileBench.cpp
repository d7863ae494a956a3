// Memory of printing a 1 GiB raw file: the peak resident size of the process after the print,
// next to its size before, as counters. The file is sparse, so making it costs no disk; a
// printer back end that discards the bytes stands in for the spooler.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "jobs/FileRAW.h"
#include "printers/CorPrinters.h"

namespace {

namespace fs = std::filesystem;

class TDiscardingPrinter : public lark::TPrinter
{
public:
    ~TDiscardingPrinter() override { Destroy(); }
    bool Write(const void*, std::int32_t count, std::int32_t& written) override
    {
        written = count;
        Bytes += static_cast<std::uint64_t>(count);
        return true;
    }
    std::uint64_t Bytes = 0;

protected:
    void DoEnumPrinters(lark::TStringList& list) override { list.Add("Bench"); }
    int DoSetPrinter(const std::string& name) override { return GetPrinters().IndexOf(name); }
    std::int32_t DoEndDoc(bool) override { return 1; }
};

double PeakResidentMiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RawFileOfOneGiB(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / ("lark-raw-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string name = "raw00000000000000000000000000000000";
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, std::int64_t(1) << 30) != 0) {
        state.SkipWithError("cannot make the sparse file");
        return;
    }
    ::close(fd);
    const double before = PeakResidentMiB();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        lark::TJobFileRAW info;
        info.Folder = folder.string() + "/";
        info.FileName = name;
        info.Copies = 1;
        TDiscardingPrinter printer;
        printer.SetPrinter("Bench");
        auto file = info.CreateFile(printer);
        benchmark::DoNotOptimize(file->Print());
        bytes += printer.Bytes;
    }
    state.counters["peak_rss_before_MiB"] = before;
    state.counters["peak_rss_after_MiB"] = PeakResidentMiB();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    fs::remove_all(folder);
}
BENCHMARK(BM_RawFileOfOneGiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
