// Fuzzes the job message parser over the message stream: header, lengths, descriptor, raw and ZIP
// payloads, then the preparation of every file the job names (files on the web are not fetched).
// The private temporary folder lives in a folder of the run's own. A refused message must leave
// that folder empty; an accepted one may write into its job's folder only. Any failure but the
// system's own errors escapes and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/Errors.h"
#include "common/Stream.h"
#include "jobs/InkwellJobParser.h"
#include "platform/JobFolder.h"
#include "printers/RecordingPrinter.h"

namespace {

namespace fs = std::filesystem;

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
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-fuzz-job-XXXXXX";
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

    // What the private folder holds, one name after the other.
    std::string Listing() const
    {
        std::string names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Private, ec))
            names += entry.path().filename().string() + " ";
        return names;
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
    std::unique_ptr<lark::TInkwellJobParser> parser;
    try {
        parser = std::make_unique<lark::TInkwellJobParser>(message, printer);
    } catch (const lark::ELarkError&) {
        if (!fixture.Listing().empty())
            Violation("a refused message left files behind", fixture.Listing());
        return 0;
    }

    const std::string folder = parser->TempFolder();
    const std::string own = fs::path(folder).filename().string() + " ";
    for (const auto& file : parser->Files()) {
        if (file->FileContentType == 4)
            continue;
        try {
            std::string prepared;
            parser->PrepareFile(prepared, file->FileName, file->FileContentType);
            if (prepared != folder + "/")
                Violation("the prepared folder is not the job's", prepared);
        } catch (const lark::ELarkError&) {
        }
        if (fixture.Listing() != own)
            Violation("a job wrote outside its folder", fixture.Listing());
    }
    parser.reset();
    lark::RemoveJobFolder(folder);
    if (!fixture.Listing().empty())
        Violation("the job's folder was not removed", fixture.Listing());
    return 0;
}
