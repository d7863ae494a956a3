/*
 * Turns the bytes of a text file into lines that fit a printable area, and counts the pages they
 * fill. SplitTextLines cuts the data into lines, which LayoutText then takes; unless wrapping is
 * off, it splits them with SplitTextWords, joins the words again while they fit, and pads full
 * lines through JustifyTextLine. Widths and heights come from the measurer at 96 pixels per inch
 * and are scaled to printer pixels before they are compared with the area.
 */
#include "jobs/TextLayout.h"

#include <cmath>
#include <utility>

#include "common/Errors.h"
#include "common/JsonText.h"
#include "common/Rounding.h"

namespace lark {

namespace {

// Capitals, descenders and accents: the tallest line a font sets.
const char* const LineSample = "MOQqpj\xC3\x91\xC3\x93";
const char* const NoRoomText = "The font size or the margins leave no room for a line of text";

bool IsSeparator(char c)
{
    // The cast matters where char is signed: the bytes of a UTF-8 letter beyond ASCII would be
    // negative, count as separators and split the letter.
    return static_cast<unsigned char>(c) <= ' ';
}

// Printer pixels of a length measured at 96 pixels per inch.
std::int32_t Scaled(int dpi, int pixels)
{
    // At 300 dpi a length of 16 pixels becomes 300 / 96 * 16 = 50 printer pixels.
    return RoundToInt32(static_cast<double>(dpi) / 96.0 * pixels);
}

} // namespace

namespace {

TPrinterCanvas::TFont At96Dpi(TPrinterCanvas::TFont font)
{
    // Overrides the resolution the font came with, since LayoutText scales each measurement from
    // 96 itself; any other value here would scale the text twice.
    font.PixelsPerInch = 96;
    return font;
}

} // namespace

TPangoTextMeasurer::TPangoTextMeasurer(TPrinterCanvas::TFont font) : FMeasurer(At96Dpi(std::move(font))) { }

int TPangoTextMeasurer::TextWidth(const std::string& text)
{
    int width = 0, height = 0;
    FMeasurer.Measure(text, width, height);
    return width;
}

int TPangoTextMeasurer::TextHeight(const std::string& text)
{
    int width = 0, height = 0;
    FMeasurer.Measure(text, width, height);
    return height;
}

std::vector<std::string> SplitTextLines(const std::string& data)
{
    std::string text = SanitizeUTF8(data);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        // CR LF is one line end: "a\r\n\r\nb" gives "a", an empty line and "b".
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

std::vector<std::string> SplitTextWords(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && IsSeparator(line[i]))
        ++i;
    while (i < n) {
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < n) {
                if (line[i] == '"') {
                    // Two quotes in a row add one and stay inside the word: "a""b" in quotes reads
                    // as a"b. A quote that is never closed takes the rest of the line, blanks
                    // included.
                    if (i + 1 < n && line[i + 1] == '"') {
                        word += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                word += line[i++];
            }
        } else {
            const std::size_t first = i;
            while (i < n && !IsSeparator(line[i]))
                ++i;
            word = line.substr(first, i - first);
        }
        words.push_back(std::move(word));
        while (i < n && IsSeparator(line[i]))
            ++i;
    }
    return words;
}

void JustifyTextLine(std::string& line, std::int64_t extra)
{
    const std::size_t firstBlank = line.find(' ');
    if (firstBlank == std::string::npos)
        return;
    std::size_t p = 1;
    for (; extra > 0; --extra) {
        std::size_t blank = line.find(' ', p);
        if (blank == std::string::npos)
            blank = firstBlank;
        line.insert(blank, 1, ' ');
        // Steps over the blank just inserted and the one it pushed right, so the search goes on
        // behind them. "a b c" with extra 3 ends as three blanks before b and two before c.
        p = blank + 2;
    }
}

TTextLayout LayoutText(const std::vector<std::string>& lines,
                       std::int32_t alignment,
                       int xdpi,
                       int ydpi,
                       std::int32_t width,
                       std::int32_t height,
                       TTextMeasurer& measurer)
{
    TTextLayout layout;
    layout.LineHeight = Scaled(ydpi, measurer.TextHeight(LineSample));
    // Also keeps the division below from dividing by zero.
    if (layout.LineHeight <= 0 || width <= 0 || height < layout.LineHeight)
        throw ELarkError(NoRoomText);
    layout.LinesPerPage = height / layout.LineHeight;

    if (alignment == taNoWrap) {
        layout.Lines = lines;
    } else {
        // Left unrounded, as an error here would multiply over all the blanks of a line.
        const double blank = static_cast<double>(xdpi) * measurer.TextWidth(" ") / 96.0;
        for (const std::string& line : lines) {
            const std::vector<std::string> words = SplitTextWords(line);
            // A line without words still yields one empty line, so blank lines keep their height
            // on the page.
            std::string current = words.empty() ? std::string() : words.front();
            for (std::size_t i = 1; i < words.size(); ++i) {
                std::string joined = current + " " + words[i];
                if (Scaled(xdpi, measurer.TextWidth(joined)) <= width) {
                    current = std::move(joined);
                    continue;
                }
                // At 600 dpi with a blank of 4 pixels, blank is 25; a line of 740 pixels in a
                // width of 4800 leaves 4800 - 4625 = 175, so 7 blanks are added. A quoted word
                // that is too wide gives a negative room and gets none.
                if (alignment == taJustify && blank > 0 && current.find(' ') != std::string::npos) {
                    const double room
                        = width - static_cast<double>(xdpi) * measurer.TextWidth(current) / 96.0;
                    JustifyTextLine(current, static_cast<std::int64_t>(std::floor(room / blank)));
                }
                layout.Lines.push_back(std::move(current));
                current = words[i];
            }
            // The last piece of each line is never justified.
            layout.Lines.push_back(std::move(current));
        }
    }
    const auto count = static_cast<std::int64_t>(layout.Lines.size());
    // Rounds up: 121 lines at 60 per page make (121 + 59) / 60 = 3 pages.
    const std::int64_t pages = (count + layout.LinesPerPage - 1) / layout.LinesPerPage;
    layout.PageCount = static_cast<std::int32_t>(pages > 1 ? pages : 1);
    return layout;
}

} // namespace lark
