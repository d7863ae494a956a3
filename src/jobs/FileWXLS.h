// An Excel workbook of a print job: its settings (TJobFileXLSInfo: the pages from and to, and a
// password) and the printable object (TFileWXLS). The office suite converts the workbook into a
// PDF, whose pages FromPage to ToPage print as a PDF file's do, on the job's printer. GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

namespace detail {
class TOfficePdf;
}

class TJobFileXLSInfo : public TJobFileInfo
{
public:
    // 1-based; 0 or less: from the first page, to the last.
    std::int32_t FromPage = 0;
    std::int32_t ToPage = 0;

    bool HasPassword() const override { return true; }
    // A TFileWXLS on FilePath(); raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileWXLS : public TFileBase
{
public:
    // Converts the workbook with the settings' password. A workbook that the suite refuses raises
    // "Error on printing Excel sheet: " + its reason; without a working office suite,
    // "Microsoft Excel seems not to be installed in this machine. " CR LF " <class>: <reason>".
    TFileWXLS(std::string path, TPrinter& printer, TJobFileXLSInfo& info);
    ~TFileWXLS() override;

    TJobFileXLSInfo* XLSInfo;

    // A workbook counts as one page for the page ranges of the job.
    std::int32_t GetPageCount() override { return 1; }
    // The pages FromPage to ToPage (ToPage past the end: to the last) as one document; its job
    // id. A FromPage past the last page, or after ToPage, raises "Error on printing Excel sheet:
    // " + which pages.
    std::uint32_t Print() override;

private:
    std::unique_ptr<detail::TOfficePdf> FDocument;
};

} // namespace lark
