// Image files: decoded with the image binding, stretched onto the printer canvas.
#include "jobs/FileImage.h"

#include "common/Rounding.h"
#include "devices/FreeBitmap.h"
#include "jobs/DrawnDocument.h"
#include "jobs/ImagePlacement.h"
#include "printers/CorPrinters.h"

namespace lark {

// Prints one image as a single page. The file is decoded and its name parsed for placement options
// before any printer setting changes, so an unreadable image starts no document. The orientation
// is set next, then the drawing callback works out a target rectangle in device pixels and
// stretches the bitmap into it.
std::unique_ptr<TFileBase> TJobFileImageInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileImage>(FilePath(), printer, *this);
}

TFileImage::TFileImage(std::string path, TPrinter& printer, TJobFileImageInfo& info)
    : TFileBase(std::move(path), printer, info)
{
}

std::uint32_t TFileImage::Print()
{
    TFreeBitmap image;
    image.Load(FileName, 0);
    const int xdpi = Printer->GetXDPI(), ydpi = Printer->GetYDPI();
    const TImageNameOptions options = ParseImageNameOptions(FileName, xdpi, ydpi);
    const TCairoSurface bitmap = image.ToBitmap(0, false);

    // Inside a document that the caller began, such as a file group's, the mode stays as it is.
    if (!Printer->GetPrinting())
        Printer->SetRawMode(false);
    if (options.Orientation == 'L')
        Printer->SetOrientation(1);
    else if (options.Orientation == 'P')
        Printer->SetOrientation(0);

    return PrintDrawnDocument(*Printer, true, [&] {
        double width = 0, height = 0;
        if (HasCustomPaperSize()) {
            CustomPaperSize->ConvertTo(TPaperUnit::puInch);
            // Inches times dots per inch: a width of 4 at 600 dpi gives 2400 pixels.
            width = RoundToInt32(xdpi * CustomPaperSize->Width);
            height = RoundToInt32(ydpi * CustomPaperSize->Height);
        } else {
            width = Printer->GetPageWidth();
            height = Printer->GetPageHeight();
        }
        const TRect rect
            = PlaceImage(options, image.GetWidth(), image.GetHeight(), image.GetHorizontalResolution(),
                         image.GetVerticalResolution(), xdpi, ydpi, width, height);
        Printer->GetCanvas().StretchDraw(rect, bitmap.get());
    });
}

} // namespace lark
