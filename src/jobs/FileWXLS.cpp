// Excel workbooks, printed as the PDF the office suite makes of them.
#include "jobs/FileWXLS.h"

#include <algorithm>
#include <vector>

#include "common/Errors.h"
#include "jobs/detail/OfficePdf.h"

namespace lark {

namespace {

constexpr const char* kRefused = "Error on printing Excel sheet: ";

} // namespace

std::unique_ptr<TFileBase> TJobFileXLSInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileWXLS>(FilePath(), printer, *this);
}

TFileWXLS::TFileWXLS(std::string path, TPrinter& printer, TJobFileXLSInfo& info)
    : TFileBase(std::move(path), printer, info), XLSInfo(&info),
      FDocument(
          std::make_unique<detail::TOfficePdf>(FileName,
                                               info.GetPassword(),
                                               printer,
                                               info,
                                               kRefused,
                                               "Microsoft Excel seems not to be installed in this machine. "))
{
}

// Defined here, where TOfficePdf is a complete type, as the unique_ptr in the header needs for
// deleting it.
TFileWXLS::~TFileWXLS() = default;

std::uint32_t TFileWXLS::Print()
{
    const std::int32_t count = FDocument->GetPageCount();
    const std::int32_t from = XLSInfo->FromPage >= 1 ? XLSInfo->FromPage : 1;
    // ToPage is cut to the page count, FromPage is not: of 5 pages, 2 to 9 prints 2 to 5, while 7
    // to 9 becomes 7 to 5 and is refused. A document of no pages is refused too, as 1 is past 0.
    const std::int32_t to = XLSInfo->ToPage >= 1 ? std::min(XLSInfo->ToPage, count) : count;
    if (from > to)
        throw ELarkError(std::string(kRefused) + "the pages " + std::to_string(from) + " to "
                         + std::to_string(XLSInfo->ToPage >= 1 ? XLSInfo->ToPage : count)
                         + " are not in the workbook of " + std::to_string(count) + " pages");
    std::vector<std::string> pages;
    for (std::int32_t page = from; page <= to; ++page)
        pages.push_back(std::to_string(page));
    return FDocument->PrintPages(pages);
}

} // namespace lark
