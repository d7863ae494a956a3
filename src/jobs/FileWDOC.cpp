// Word documents, printed as the PDF the office suite makes of them.
#include "jobs/FileWDOC.h"

#include "jobs/detail/OfficePdf.h"

namespace lark {

// Converts a Word document to PDF while the printable object is being built, then forwards page
// counting and printing to the converted document. A failed conversion therefore raises before any
// page is asked for.
std::unique_ptr<TFileBase> TJobFileDOCInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileWDOC>(FilePath(), printer, *this);
}

// The converter is given FileName because path has already been moved into the base.
TFileWDOC::TFileWDOC(std::string path, TPrinter& printer, TJobFileDOCInfo& info)
    : TFileBase(std::move(path), printer, info), DOCInfo(&info),
      FDocument(
          std::make_unique<detail::TOfficePdf>(FileName,
                                               info.GetPassword(),
                                               printer,
                                               info,
                                               "Error on printing Word doc: ",
                                               "Microsoft Word seems not to be installed in this machine. "))
{
}

// Defined here because destroying FDocument needs the complete TOfficePdf type.
TFileWDOC::~TFileWDOC() = default;

std::int32_t TFileWDOC::GetPageCount()
{
    return FDocument->GetPageCount();
}

std::uint32_t TFileWDOC::PrintPages(const std::vector<std::string>& pages)
{
    return FDocument->PrintPages(pages);
}

} // namespace lark
