// A Word document of a print job: its settings (TJobFileDOCInfo: page range, reverse order, manual
// duplex, password) and the printable object (TFileWDOC). The office suite converts the document
// into a PDF once, and its pages print as a PDF file's do, on the job's printer. GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/FileBase.h"

namespace lark {

namespace detail {
class TOfficePdf;
}

class TJobFileDOCInfo : public TJobFileInfoDuplexable
{
public:
    bool HasPassword() const override { return true; }
    // A TFileWDOC on FilePath(); raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileWDOC : public TFileBase
{
public:
    // Converts the document with the settings' password. A document that the suite refuses
    // raises "Error on printing Word doc: " + its reason; without a working office suite,
    // "Microsoft Word seems not to be installed in this machine. " CR LF " <class>: <reason>".
    TFileWDOC(std::string path, TPrinter& printer, TJobFileDOCInfo& info);
    ~TFileWDOC() override;

    TJobFileDOCInfo* DOCInfo;

    std::int32_t GetPageCount() override;
    // The listed pages, in that order, as one document on the job's printer; its job id.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;

private:
    std::unique_ptr<detail::TOfficePdf> FDocument;
};

} // namespace lark
