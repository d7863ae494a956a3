// Fuzzes the file-info factory over the text of a "metadata.json": every file it accepts has a
// name, a copy count within 1..9999 and the settings of its class within their ranges. Any
// failure but the system's own errors escapes and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Errors.h"
#include "jobs/FileWPDF.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/JobArchiveLimits.h"
#include "jobs/JobFileInfoFactory.h"

namespace {

[[noreturn]] void Violation(const char* what, const std::string& name)
{
    std::fprintf(stderr, "fuzz invariant violated: %s (file \"%s\")\n", what, name.c_str());
    std::abort();
}

void Check(const lark::TJobFileInfo& info)
{
    if (info.FileName.empty())
        Violation("a file without a name", info.FileName);
    if (info.Copies < 1 || info.Copies > lark::kMaxJobCopies)
        Violation("copies out of range", info.FileName);
    if (const auto* pdf = dynamic_cast<const lark::TJobFilePDFInfo*>(&info)) {
        if (pdf->PageRotation > 3 || pdf->Sizing < 0 || pdf->Sizing > 1 || pdf->Scale < 1)
            Violation("PDF settings out of range", info.FileName);
    } else if (const auto* tif = dynamic_cast<const lark::TJobFileTIFInfo*>(&info)) {
        if (tif->PageRotation > 3 || tif->Sizing < 0 || tif->Sizing > 1)
            Violation("TIFF settings out of range", info.FileName);
    } else if (const auto* txt = dynamic_cast<const lark::TJobFileTXTInfo*>(&info)) {
        if (txt->Alignment < 0 || txt->Alignment > 4 || txt->Orientation < 0 || txt->Orientation > 3)
            Violation("text settings out of range", info.FileName);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const lark::TJobFileInfoList files = lark::TJobFileInfoFactory().CreateFromJSON(text);
        for (const auto& file : files) {
            if (!file)
                Violation("an empty entry", "");
            Check(*file);
        }
    } catch (const lark::ELarkError&) {
    }
    return 0;
}
