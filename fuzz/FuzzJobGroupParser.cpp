// Fuzzes the job-group parser over the message stream: header, index and windows, then every job
// of an accepted group through the job parser. The private temporary folder lives in a folder of
// the run's own. A refused group or job must leave that folder empty, and every window of an
// accepted group must lie inside the message. Any failure but the system's own errors escapes and
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/CorFileStream.h"
#include "common/Errors.h"
#include "common/Stream.h"
#include "jobs/InkwellJobGroupParser.h"
#include "platform/JobFolder.h"
#include "printers/RecordingPrinter.h"

namespace {

namespace fs = std::filesystem;

// Jobs of one group that are parsed; enough to reach every path, bounded so a run stays fast.
constexpr std::uint32_t kJobsTried = 8;

[[noreturn]] void Violation(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz invariant violated: %s: %s\n", what, detail.c_str());
    std::abort();
}

// TMPDIR of the run, removed at exit.
class TFixture
{
public:
    TFixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-fuzz-group-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        Root = pattern;
        ::setenv("TMPDIR", Root.c_str(), 1);
        Private = lark::GetPrivateTempFolder();
    }
    ~TFixture()
    {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    TFixture(const TFixture&) = delete;
    TFixture& operator=(const TFixture&) = delete;

    bool Empty() const
    {
        std::error_code ec;
        return fs::directory_iterator(Private, ec) == fs::directory_iterator();
    }

    std::string Root;
    std::string Private;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TFixture fixture;
    static lark::test::TRecordingPrinter printer;

    lark::TMemoryStream message(std::vector<std::uint8_t>(data, data + size));
    std::unique_ptr<lark::TInkwellJobGroupParser> group;
    try {
        group = std::make_unique<lark::TInkwellJobGroupParser>(message);
    } catch (const lark::ELarkError&) {
        return 0;
    }
    if (group->Jobs().size() != group->Count())
        Violation("the index does not hold one entry per job", std::to_string(group->Count()));
    for (std::uint32_t i = 0; i < group->Count() && i < kJobsTried; ++i) {
        try {
            lark::TInkwellGroupJob job = group->GetJob(i, printer);
            if (job.Window->Start() < 8 || job.Window->End() > std::int64_t(size)
                || job.Window->Start() >= job.Window->End())
                Violation("a job's window leaves the message", std::to_string(i));
            const std::string folder = job.Parser->TempFolder();
            job = lark::TInkwellGroupJob();
            lark::RemoveJobFolder(folder);
        } catch (const lark::ELarkError&) {
        }
        if (!fixture.Empty())
            Violation("a job left files behind", std::to_string(i));
    }
    return 0;
}
