// Memory and speed of the job message parser on large payloads: a 256 MiB raw job (a sparse
// message file) and a ZIP job with one 64 MiB entry, each parsed and its file written into the
// job's folder. The peak resident size after the run, next to the one before, shows that the
// payload is streamed and never held whole.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <benchmark/benchmark.h>

#include "common/Stream.h"
#include "jobs/InkwellJobParser.h"
#include "platform/JobFolder.h"
#include "printers/CorPrinters.h"

namespace {

namespace fs = std::filesystem;

class TBenchPrinter : public lark::TPrinter
{
public:
    ~TBenchPrinter() override { Destroy(); }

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

const std::string kDescriptor = R"({"type":0})";

void WriteAt(int fd, std::int64_t offset, const void* data, std::size_t size)
{
    if (::pwrite(fd, data, size, offset) != static_cast<ssize_t>(size))
        std::perror("pwrite");
}

// A message file of the length field, a payload and the descriptor. The payload is the file
// payloadFile, copied a piece at a time, or payloadSize zeros (a hole in the file) without one.
std::string MakeMessage(const fs::path& path, std::int64_t payloadSize, const fs::path& payloadFile = {})
{
    if (!payloadFile.empty())
        payloadSize = static_cast<std::int64_t>(fs::file_size(payloadFile));
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4 + payloadSize + std::int64_t(kDescriptor.size())) != 0)
        return "cannot make the message file";
    const auto l = static_cast<std::uint32_t>(payloadSize);
    const std::uint8_t length[4]
        = { std::uint8_t(l), std::uint8_t(l >> 8), std::uint8_t(l >> 16), std::uint8_t(l >> 24) };
    WriteAt(fd, 0, length, 4);
    if (!payloadFile.empty()) {
        lark::TFileStream in(payloadFile.string(), lark::TFileStream::TMode::fmOpenRead);
        std::vector<char> buffer(1 << 20);
        std::int64_t at = 4;
        while (const std::size_t got = in.Read(buffer.data(), buffer.size())) {
            WriteAt(fd, at, buffer.data(), got);
            at += static_cast<std::int64_t>(got);
        }
    }
    WriteAt(fd, 4 + payloadSize, kDescriptor.data(), kDescriptor.size());
    ::close(fd);
    return {};
}

// An archive of one entry of text that compresses about twofold, well within the archive's
// ratio. The text is written to a file a piece at a time and libzip reads it from there, so
// making the archive holds nothing large in memory either.
bool MakeZip(const fs::path& path, std::int64_t entrySize)
{
    const std::string dataPath = path.string() + ".data";
    {
        lark::TFileStream data(dataPath, lark::TFileStream::TMode::fmCreate);
        std::string chunk(1 << 20, '\0');
        std::uint32_t x = 12345;
        for (std::int64_t done = 0; done < entrySize; done += std::int64_t(chunk.size())) {
            for (auto& c : chunk) {
                x = x * 1103515245 + 12345;
                c = char('a' + (x >> 16) % 16);
            }
            data.WriteBuffer(chunk.data(), chunk.size());
        }
    }
    const std::string meta = R"([{"file_name":"big.bin","copies":1}])";
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    zip_file_add(zip, "metadata.json", zip_source_buffer(zip, meta.data(), meta.size(), 0), 0);
    zip_file_add(zip, "big.bin", zip_source_file(zip, dataPath.c_str(), 0, -1), 0);
    const bool closed = zip_close(zip) == 0;
    fs::remove(dataPath);
    return closed;
}

void RunJob(benchmark::State& state, const fs::path& message, const std::string& fileName)
{
    TBenchPrinter printer;
    const double before = PeakResidentMiB();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        lark::TFileStream stream(message.string(), lark::TFileStream::TMode::fmOpenRead);
        lark::TInkwellJobParser parser(stream, printer);
        std::string folder;
        const std::string name = fileName.empty() ? parser.Files().at(0)->FileName : fileName;
        parser.PrepareFile(folder, name, 0);
        bytes += static_cast<std::int64_t>(fs::file_size(folder + name));
        lark::RemoveJobFolder(parser.TempFolder());
    }
    state.counters["peak_rss_before_MiB"] = before;
    state.counters["peak_rss_after_MiB"] = PeakResidentMiB();
    state.SetBytesProcessed(bytes);
}

void BM_RawJobOf256MiB(benchmark::State& state)
{
    const fs::path message = fs::temp_directory_path() / ("lark-job-bench-" + std::to_string(::getpid()));
    const std::string error = MakeMessage(message, std::int64_t(256) << 20);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    RunJob(state, message, "");
    fs::remove(message);
}
BENCHMARK(BM_RawJobOf256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZipJobOf64MiB(benchmark::State& state)
{
    const fs::path base = fs::temp_directory_path() / ("lark-zip-bench-" + std::to_string(::getpid()));
    const fs::path archive = base.string() + ".zip";
    const std::string error = !MakeZip(archive, std::int64_t(64) << 20) ? "cannot make the archive"
                                                                        : MakeMessage(base, 0, archive);
    fs::remove(archive);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    RunJob(state, base, "big.bin");
    fs::remove(base);
}
BENCHMARK(BM_ZipJobOf64MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
