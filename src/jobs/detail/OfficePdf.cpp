// Office documents printed as the PDF the office suite makes of them.
#include "jobs/detail/OfficePdf.h"

#include "common/Errors.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "platform/OfficeBridge.h"

namespace lark::detail {

namespace {

// Removes the conversion's folder unless the object is complete, which then owns it.
class TFolderGuard
{
public:
    explicit TFolderGuard(const std::string& folder) : FFolder(folder) { }
    ~TFolderGuard()
    {
        if (!FFolder.empty())
            RemoveQuietly(FFolder);
    }
    TFolderGuard(const TFolderGuard&) = delete;
    TFolderGuard& operator=(const TFolderGuard&) = delete;
    void Release() { FFolder.clear(); }

    static void RemoveQuietly(const std::string& folder) noexcept
    {
        try {
            RemoveJobFolder(folder);
        } catch (...) {
            // Left in the private temporary folder; nothing to report it to.
        }
    }

private:
    std::string FFolder;
};

} // namespace

TOfficePdf::TOfficePdf(const std::string& path,
                       const std::string& password,
                       TPrinter& printer,
                       TJobFileInfo& info,
                       const std::string& refusedPrefix,
                       const std::string& missingText)
    : FFolder(MakeJobFolder("office-pdf"))
{
    TFolderGuard guard(FFolder);
    const std::string pdf = FFolder + "/document.pdf";
    try {
        MainThread::RunBlocking([&] { ConvertOfficeDocument(path, pdf, password); });
    } catch (const EOfficeDocument& e) {
        throw ELarkError(refusedPrefix + e.what());
    } catch (const ELarkError& e) {
        throw ELarkError(missingText + "\r\n " + e.Kind() + ": " + e.what());
    }
    // The suite lays the pages out for their paper; landscape pages turn to fit the sheet.
    FPdfInfo.AutoRotate = true;
    FPdfInfo.Copies = info.Copies;
    FPdfInfo.DocName = info.DocName;
    FPdf = std::make_unique<TFileWPDF>(pdf, printer, FPdfInfo);
    guard.Release();
}

TOfficePdf::~TOfficePdf()
{
    FPdf.reset();
    TFolderGuard::RemoveQuietly(FFolder);
}

std::int32_t TOfficePdf::GetPageCount()
{
    return FPdf->GetPageCount();
}

std::uint32_t TOfficePdf::PrintPages(const std::vector<std::string>& pages)
{
    return FPdf->PrintPages(pages);
}

} // namespace lark::detail
