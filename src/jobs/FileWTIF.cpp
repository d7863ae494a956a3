// TIFF files: pages locked one at a time from the image binding's multi-page file and stretched
// onto the printer canvas.
#include "jobs/FileWTIF.h"

#include "common/CorUtils.h"
#include "devices/FreeBitmap.h"
#include "jobs/DrawnDocument.h"
#include "jobs/ImagePlacement.h"
#include "printers/CorPrinters.h"

namespace lark {

std::unique_ptr<TFileBase> TJobFileTIFInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileWTIF>(FilePath(), printer, *this);
}

// The base constructor takes path by move, so the body opens the file by FileName; path no longer
// holds the name there.
TFileWTIF::TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info)
    : TFileBase(std::move(path), printer, info), TIFInfo(&info),
      FMultiBitmap(std::make_unique<TFreeMultiBitmap>(false))
{
    if (!FMultiBitmap->Open(FileName, false, true, 0))
        throw ELarkError("Could not load TIF file.");
}

TFileWTIF::~TFileWTIF() = default;

std::int32_t TFileWTIF::GetPageCount()
{
    // An invalid file counts zero pages, so PrintPage then locks nothing whatever number it is
    // given.
    return FMultiBitmap && FMultiBitmap->IsValid() ? FMultiBitmap->GetPageCount() : 0;
}

void TFileWTIF::PrintPage(const std::string& item)
{
    std::int64_t number = 0;
    if (!ParseDecimalDigits(item, number))
        throw EConvertError("'" + item + "' is not a valid integer value");
    // The receiving bitmap gives the page back when it goes, also when drawing fails.
    TFreeBitmap page;
    // The list is 1-based and the library 0-based: item "3" locks page 2. A number outside the
    // file locks nothing and leaves page empty for the calls below.
    if (number >= 1 && number <= GetPageCount())
        FMultiBitmap->LockPage(static_cast<int>(number - 1), page);

    const int xdpi = Printer->GetXDPI(), ydpi = Printer->GetYDPI();
    double width = 0, height = 0;
    if (HasCustomPaperSize()) {
        // The size is in inches here only because PrintPages converts it first: 8.5 inches at 600
        // dpi is 5100 pixels.
        width = xdpi * CustomPaperSize->Width;
        height = ydpi * CustomPaperSize->Height;
    } else {
        width = Printer->GetPageWidth();
        height = Printer->GetPageHeight();
    }
    TTifPageOptions options;
    options.PageRotation = TIFInfo->PageRotation;
    options.Sizing = TIFInfo->Sizing;
    options.AutoRotate = TIFInfo->AutoRotate;
    options.AutoCenter = TIFInfo->AutoCenter;
    const TTifPlacement place
        = PlaceTifPage(page.GetWidth(), page.GetHeight(), page.GetHorizontalResolution(),
                       page.GetVerticalResolution(), xdpi, ydpi, width, height, options);
    {
        // The turn is made in the bitmap itself, and place.Rect is already sized for the turned
        // page, so drawing only stretches. The inner block frees the surface before the page is
        // given back.
        const TCairoSurface bitmap = page.ToBitmap(place.Angle, TIFInfo->Grayscale);
        Printer->GetCanvas().StretchDraw(place.Rect, bitmap.get());
    }
    FMultiBitmap->UnlockPage(page, false);
}

std::uint32_t TFileWTIF::PrintPages(const std::vector<std::string>& pages)
{
    if (HasCustomPaperSize())
        CustomPaperSize->ConvertTo(TPaperUnit::puInch);
    return PrintDrawnDocument(*Printer, !pages.empty(), [&] {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            PrintPage(pages[i]);
            // A new page is begun only between two items, so three items make two calls and no
            // blank sheet follows the last.
            if (i + 1 < pages.size())
                Printer->NewPage();
        }
    });
}

} // namespace lark
