// The layout of a plain-text file on printed pages: its lines, split into words and wrapped to
// the printable width (greedy, justified on request), and cut into pages of equal line count.
// Text is measured at 96 pixels per inch through a TTextMeasurer and scaled by the printer's
// resolution. Any thread; the Pango measurer belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printers/PrinterCanvas.h"

namespace lark {

// Sizes of text in pixels at 96 pixels per inch.
class TTextMeasurer
{
public:
    virtual ~TTextMeasurer() = default;
    virtual int TextWidth(const std::string& text) = 0;
    virtual int TextHeight(const std::string& text) = 0;
};

// Measures with Pango in one font, as the printer canvas draws it.
class TPangoTextMeasurer : public TTextMeasurer
{
public:
    explicit TPangoTextMeasurer(TPrinterCanvas::TFont font);
    int TextWidth(const std::string& text) override;
    int TextHeight(const std::string& text) override;

private:
    TFontMeasurer FMeasurer;
};

enum TTextAlignment : std::int32_t
{
    taLeft = 0,
    taCenter = 1,
    taRight = 2,
    taJustify = 3,
    taNoWrap = 4
};

struct TTextLayout
{
    std::vector<std::string> Lines;
    // Printer pixels.
    std::int32_t LineHeight = 0;
    std::int32_t LinesPerPage = 0;
    // At least 1: an empty text has one empty page.
    std::int32_t PageCount = 1;
};

// The lines of a file's bytes: line ends CR LF, LF or CR, a final line end adds no empty line, a
// UTF-8 byte-order mark is dropped and bytes that are not UTF-8 are read as Latin-1.
std::vector<std::string> SplitTextLines(const std::string& data);

// The words of a line: runs of blanks and control characters separate them; a part in double
// quotes is one word without its quotes, a doubled quote inside standing for one ("" is an empty
// word); a quote inside a word is kept.
std::vector<std::string> SplitTextWords(const std::string& line);

// Widens line by extra blanks, one per gap from the first gap on, starting again at the first
// gap when the gaps run out. A line without a blank is left alone.
void JustifyTextLine(std::string& line, std::int64_t extra);

// Lays the lines out for a printable area of width x height printer pixels (margins taken off)
// at the printer's resolution. A word wider than the area stands alone on its line. Raises
// ELarkError "The font size or the margins leave no room for a line of text" when not one line
// fits the area.
TTextLayout LayoutText(const std::vector<std::string>& lines,
                       std::int32_t alignment,
                       int xdpi,
                       int ydpi,
                       std::int32_t width,
                       std::int32_t height,
                       TTextMeasurer& measurer);

} // namespace lark
