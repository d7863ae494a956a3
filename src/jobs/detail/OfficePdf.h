// What the Word and Excel printers share: the document converted into a PDF by the office suite,
// in a private folder of its own that goes with the object, and printed by the PDF printer. GUI
// thread; the conversion runs on a worker while other pages are served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/FileWPDF.h"

namespace lark::detail {

class TOfficePdf
{
public:
    // Converts the document at path with the password. A document that the suite refuses raises
    // ELarkError refusedPrefix + the suite's reason; a suite that cannot do the work raises
    // missingText followed by CR LF, a blank, the error's class name, ": " and its reason.
    TOfficePdf(const std::string& path,
               const std::string& password,
               TPrinter& printer,
               TJobFileInfo& info,
               const std::string& refusedPrefix,
               const std::string& missingText);
    ~TOfficePdf();
    TOfficePdf(const TOfficePdf&) = delete;
    TOfficePdf& operator=(const TOfficePdf&) = delete;

    std::int32_t GetPageCount();
    std::uint32_t PrintPages(const std::vector<std::string>& pages);

private:
    std::string FFolder;
    TJobFilePDFInfo FPdfInfo;
    std::unique_ptr<TFileWPDF> FPdf;
};

} // namespace lark::detail
