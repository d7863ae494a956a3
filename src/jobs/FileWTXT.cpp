// Text files: laid out with Pango at 96 pixels per inch, drawn line by line on the printer canvas.
#include "jobs/FileWTXT.h"

#include <algorithm>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Rounding.h"
#include "common/Stream.h"
#include "jobs/DrawnDocument.h"
#include "jobs/HtmlColors.h"
#include "jobs/TextLayout.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

std::string ReadWholeText(const std::string& path)
{
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    const std::int64_t size = file.GetSize();
    std::string data(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (!data.empty())
        file.ReadBuffer(data.data(), data.size());
    return data;
}

// The file's font on top of base, whose resolution stays.
TPrinterCanvas::TFont FontOf(const TJobFileTXTInfo& info, TPrinterCanvas::TFont base)
{
    // Pango's sizes are 32-bit in 1/1024 point; a size far beyond any page is refused with the
    // layout's own text rather than overflowing there.
    if (info.FontSize < 1 || info.FontSize > 10000)
        throw ELarkError("The font size or the margins leave no room for a line of text");
    // The canvas's default face, not what an earlier file of a group left on it: the layout
    // was measured in it.
    base.Name = info.FontName.empty() ? TPrinterCanvas::TFont().Name : info.FontName;
    base.Size = info.FontSize;
    base.Bold = info.Bold;
    base.Italic = info.Italic;
    base.Underline = info.Underline;
    base.Strikethrough = info.Strikethrough;
    int length = 0;
    base.Color = HtmlColorToColor(info.Color, length, 0x000000);
    return base;
}

} // namespace

std::unique_ptr<TFileBase> TJobFileTXTInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileWTXT>(FilePath(), printer, *this);
}

TFileWTXT::TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info)
    : TFileBase(std::move(path), printer, info), TXTInfo(&info)
{
    if (HasCustomPaperSize())
        CustomPaperSize->ConvertTo(TPaperUnit::puInch);
    const std::vector<std::string> lines = SplitTextLines(ReadWholeText(FileName));
    TPangoTextMeasurer measurer(FontOf(info, TPrinterCanvas::TFont()));

    // Laid out for the page the text is printed on: printing turns the printer to the file's
    // orientation first, so the area is measured in it.
    const int previous = Printer->GetOrientation();
    TArea area;
    if (previous != info.Orientation) {
        Printer->SetOrientation(info.Orientation);
        try {
            area = MeasureArea();
        } catch (...) {
            Printer->SetOrientation(previous);
            throw;
        }
        Printer->SetOrientation(previous);
    } else {
        area = MeasureArea();
    }
    TTextLayout layout = LayoutText(lines, info.Alignment, Printer->GetXDPI(), Printer->GetYDPI(), area.Width,
                                    area.Height, measurer);
    Lines = std::move(layout.Lines);
    LineHeight = layout.LineHeight;
    LinesPerPage = layout.LinesPerPage;
    PageCount = layout.PageCount;
}

TFileWTXT::~TFileWTXT() = default;

TFileWTXT::TArea TFileWTXT::MeasureArea()
{
    const int xdpi = Printer->GetXDPI(), ydpi = Printer->GetYDPI();
    TArea area;
    area.Left = RoundToInt32(xdpi * TXTInfo->MarginLeft);
    area.Top = RoundToInt32(ydpi * TXTInfo->MarginTop);
    const std::int64_t right = RoundToInt32(xdpi * TXTInfo->MarginRight);
    const std::int64_t bottom = RoundToInt32(ydpi * TXTInfo->MarginBottom);
    std::int64_t width = 0, height = 0;
    if (HasCustomPaperSize()) {
        width = RoundToInt32(xdpi * CustomPaperSize->Width);
        height = RoundToInt32(ydpi * CustomPaperSize->Height);
    } else {
        width = Printer->GetPageWidth();
        height = Printer->GetPageHeight();
    }
    area.Width = RoundToInt32(static_cast<double>(width - area.Left - right));
    area.Height = RoundToInt32(static_cast<double>(height - area.Top - bottom));
    return area;
}

void TFileWTXT::PrintPage(const std::string& item, const TArea& area)
{
    std::int64_t number = 0;
    if (!ParseDecimalDigits(item, number))
        throw EConvertError("'" + item + "' is not a valid integer value");
    TPrinterCanvas& canvas = Printer->GetCanvas();
    if (number < 1 || LinesPerPage <= 0)
        return;
    const std::int64_t first = (number - 1) * LinesPerPage;
    const std::int64_t count = static_cast<std::int64_t>(Lines.size());
    const std::int64_t last = std::min<std::int64_t>(first + LinesPerPage, count);
    std::int64_t y = area.Top;
    for (std::int64_t i = first; i < last; ++i, y += LineHeight) {
        const std::string& line = Lines[static_cast<std::size_t>(i)];
        std::int64_t x = area.Left;
        if (TXTInfo->Alignment == taCenter)
            x += RoundToInt32((area.Width - canvas.TextWidth(line)) * 0.5);
        else if (TXTInfo->Alignment == taRight)
            x += area.Width - canvas.TextWidth(line);
        canvas.TextOut(RoundToInt32(static_cast<double>(x)), RoundToInt32(static_cast<double>(y)), line);
    }
}

std::uint32_t TFileWTXT::PrintPages(const std::vector<std::string>& pages)
{
    Printer->SetOrientation(TXTInfo->Orientation);
    return PrintDrawnDocument(*Printer, !pages.empty(), [&] {
        TPrinterCanvas& canvas = Printer->GetCanvas();
        canvas.SetFont(FontOf(*TXTInfo, canvas.Font()));
        const TArea area = MeasureArea();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (i > 0)
                Printer->NewPage();
            PrintPage(pages[i], area);
        }
    });
}

} // namespace lark
