// The text printer: colours, lines and words of a file, the layout against a measurer with exact
// widths (wrapping, justification, pages, a font or margins that leave no room), and the printed
// pages on the recording back end.
#include "jobs/FileWTXT.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <cairo.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "jobs/DrawnFileFixtures.h"
#include "jobs/HtmlColors.h"
#include "jobs/TextLayout.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

// Expected from the layout alone and also when a file is made, so both must raise the same text.
const std::string NoRoom = "The font size or the margins leave no room for a line of text";

// Every byte 10 pixels wide but "i", 5; every text Height pixels high.
class TFixedMeasurer : public TTextMeasurer
{
public:
    explicit TFixedMeasurer(int height = 100) : Height(height) { }
    int Height;
    // Counts bytes, not characters, which is enough for the ASCII texts used here. The narrow "i"
    // makes widths that are no multiple of a blank.
    int TextWidth(const std::string& text) override
    {
        int width = 0;
        for (char c : text)
            width += c == 'i' ? 5 : 10;
        return width;
    }
    // The text does not matter, so a test can set a height of 0 and provoke a line without height.
    int TextHeight(const std::string&) override { return Height; }
};

TEST(HtmlColors, SixOrThreeHexDigitsAfterAnOptionalHashElseTheDefault)
{
    const struct
    {
        const char* Text;
        std::uint32_t Color;
        // The run of letters, digits and underscores after at most one hash, whether or not it is
        // a colour: "#F00;" stops at 3, "F00_" counts 4, and "##F00" stops at once with 0. Only a
        // run of 3 or 6 hex digits gives a colour. Three digits are doubled, so "f80" is 0xFF8800.
        int Length;
    } cases[] = {
        { "#FF0000", 0xFF0000, 6 }, { "FF0000", 0xFF0000, 6 },  { "#F00", 0xFF0000, 3 },
        { "#F00;", 0xFF0000, 3 },   { "f80", 0xFF8800, 3 },     { "#00ff7f", 0x00FF7F, 6 },
        { "#FF00", 0x123456, 4 },   { "#GG0000", 0x123456, 6 }, { "red", 0x123456, 3 },
        { "", 0x123456, 0 },        { "##F00", 0x123456, 0 },   { "F00_", 0x123456, 4 },
    };
    for (const auto& c : cases) {
        // Starts at a value the function cannot return, so a case that failed to set the length
        // would show.
        int length = -1;
        EXPECT_EQ(HtmlColorToColor(c.Text, length, 0x123456), c.Color) << c.Text;
        EXPECT_EQ(length, c.Length) << c.Text;
    }
}

// A line end closes a line instead of separating two, so "\n" is one empty line and "" none. In
// "\r\r\n" the first CR ends a line by itself and the CR LF pair ends the second. A UTF-8 byte
// order mark is dropped.
TEST(TextLines, EveryKindOfLineEndAndNoEmptyLineAfterTheLastEnd)
{
    const struct
    {
        std::string Data;
        std::vector<std::string> Lines;
    } cases[] = {
        { "a\r\nb\nc\rd", { "a", "b", "c", "d" } },
        { "a\n", { "a" } },
        { "", {} },
        { "\n", { "" } },
        { "\r\n\r\n", { "", "" } },
        { "\r\r\n", { "", "" } },
        { "\xEF\xBB\xBFx", { "x" } },
        // Bytes that are not UTF-8 read as Latin-1, so Pango gets valid text.
        { "caf\xE9", { "caf\xC3\xA9" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitTextLines(c.Data), c.Lines) << c.Data;
}

// A quote groups only at the start of a word, so in ab"cd" the quotes stay. Inside a group a
// doubled quote means one quote. The closing quote ends the word even with no blank after it, an
// unclosed group runs to the end of the line, and an empty pair gives an empty word.
TEST(TextWords, BlanksAndControlsSeparateQuotesGroup)
{
    const struct
    {
        std::string Line;
        // The literal after \x01 is split in two because "c" is a hex digit and would otherwise be
        // read as part of the escape.
        std::vector<std::string> Words;
    } cases[] = {
        { "a  b", { "a", "b" } },
        { " \ta\tb\x01"
          "c ",
          { "a", "b", "c" } },
        { "\"two words\" c", { "two words", "c" } },
        { "\"say \"\"hi\"\"\"", { "say \"hi\"" } },
        { "ab\"cd\"", { "ab\"cd\"" } },
        { "\"ab\"cd", { "ab", "cd" } },
        { "\"open end", { "open end" } },
        { "x \"\" y", { "x", "", "y" } },
        { "", {} },
        { "   ", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitTextWords(c.Line), c.Words) << c.Line;
}

TEST(TextLayout, WrapsGreedilyWithSingleBlanksAndKeepsLinesVerbatimWithoutWrapping)
{
    TFixedMeasurer measurer;
    const std::vector<std::string> text = { "aaa  bbb\tccc \"dd ee\"", "", "a bbbbbbbbbbbbbb c" };
    // The width is 100. "aaa bbb" takes 70 and would reach 110 with " ccc", so it breaks there.
    // The quoted "dd ee" moves as one word and loses its quotes. The word of 140 gets a line to
    // itself and is not cut, and the empty line stays.
    const TTextLayout wrapped = LayoutText(text, taLeft, 96, 96, 100, 1000, measurer);
    EXPECT_EQ(wrapped.Lines,
              (std::vector<std::string> { "aaa bbb", "ccc dd ee", "", "a", "bbbbbbbbbbbbbb", "c" }));
    for (std::int32_t alignment : { taCenter, taRight })
        EXPECT_EQ(LayoutText(text, alignment, 96, 96, 100, 1000, measurer).Lines, wrapped.Lines);

    // Without wrapping the lines are not split into words, so double blanks, tabs and quotes
    // survive.
    EXPECT_EQ(LayoutText(text, taNoWrap, 96, 96, 100, 1000, measurer).Lines, text);
}

TEST(TextLayout, MeasuresAt96DpiAndScalesByThePrintersResolution)
{
    TFixedMeasurer measurer(16);
    // At 192 x 384 dpi every width doubles and every height quadruples.
    const TTextLayout layout = LayoutText({ "aaa bbb ccc" }, taLeft, 192, 384, 160, 640, measurer);
    EXPECT_EQ(layout.Lines, (std::vector<std::string> { "aaa bbb", "ccc" }));
    EXPECT_EQ(layout.LineHeight, 64);
    EXPECT_EQ(layout.LinesPerPage, 10);
}

TEST(TextLayout, JustifiesWrappedLinesByWholeBlanksFromTheFirstGapButNotTheLast)
{
    TFixedMeasurer measurer;
    // "aa b ci" is 65 wide: 3.5 blanks short of 100.
    const TTextLayout layout
        = LayoutText({ "aa b ci dddd", "aa b ci" }, taJustify, 96, 96, 100, 1000, measurer);
    // Three whole blanks are shared between two gaps: two go to the first and one to the second,
    // and the half blank is left over. "dddd" ends its paragraph, and the second "aa b ci" is the
    // only line of its own, so neither is stretched.
    EXPECT_EQ(layout.Lines, (std::vector<std::string> { "aa   b  ci", "dddd", "aa b ci" }));

    std::string line = "a b c";
    JustifyTextLine(line, 3);
    EXPECT_EQ(line, "a   b  c");
    std::string word = "word";
    // A line with a single word has no gap to widen and comes back unchanged, however many blanks
    // are asked for.
    JustifyTextLine(word, 5);
    EXPECT_EQ(word, "word");
}

TEST(TextLayout, PagesOfEqualLineCountAndOneEmptyPageForNoText)
{
    TFixedMeasurer measurer;
    const std::vector<std::string> ten(10, "x");
    const TTextLayout layout = LayoutText(ten, taLeft, 96, 96, 100, 950, measurer);
    EXPECT_EQ(layout.LineHeight, 100);
    // Only whole lines count: 950 / 100 gives 9, and the rest of 50 stays empty. The tenth line
    // therefore needs a second page, while exactly nine lines fill one page without opening
    // another.
    EXPECT_EQ(layout.LinesPerPage, 9);
    EXPECT_EQ(layout.PageCount, 2);

    EXPECT_EQ(LayoutText(std::vector<std::string>(9, "x"), taLeft, 96, 96, 100, 950, measurer).PageCount, 1);
    const TTextLayout empty = LayoutText({}, taLeft, 96, 96, 100, 950, measurer);
    EXPECT_TRUE(empty.Lines.empty());
    // No text still makes one page, so the page count never drops to 0.
    EXPECT_EQ(empty.PageCount, 1);
}

// A line is 100 high in an area of 99, the area is empty or negative in either direction, or the
// measured height is 0 and would be the divisor for the lines per page.
TEST(TextLayout, NoRoomForALineIsAnErrorNotADivisionByZero)
{
    const struct
    {
        int Height;
        std::int32_t AreaWidth, AreaHeight;
    } cases[] = {
        { 100, 100, 99 }, { 100, 100, 0 },    { 100, 100, -500 },
        { 100, 0, 1000 }, { 100, -20, 1000 }, { 0, 100, 1000 },
    };
    for (const auto& c : cases) {
        TFixedMeasurer measurer(c.Height);
        EXPECT_EQ(Failure([&] { LayoutText({ "x" }, taLeft, 96, 96, c.AreaWidth, c.AreaHeight, measurer); }),
                  NoRoom)
            << c.Height << " " << c.AreaWidth << " " << c.AreaHeight;
    }
}

// The mean row of the ink in the blank between two letters of "i    i" drawn at (10, 10) in a
// 30-point font with these styles; -1 when the blank holds no ink.
double InkRowBetweenWords(bool underline, bool strikethrough)
{
    TTurningPrinter printer(96, 96);
    printer.BeginDoc();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 100);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    TPrinterCanvas& canvas = printer.GetCanvas();
    // The canvas draws on this local image instead of a printer page, so the pixels can be read
    // afterwards.
    canvas.SetHandle(cr);
    TPrinterCanvas::TFont font = canvas.Font();
    font.Name = "DejaVu Sans";
    font.Size = 30;
    font.Underline = underline;
    font.Strikethrough = strikethrough;
    canvas.SetFont(font);
    canvas.TextOut(10, 10, "i    i");
    // The columns between the two letters. "i    " ends where the second letter begins, and 3
    // pixels are cut off on each side to keep the edges of the letters out.
    const int from = 10 + canvas.TextWidth("i") + 3, to = 10 + canvas.TextWidth("i    ") - 3;
    // The canvas gives up the handle before the context is destroyed below, so that ending the
    // document cannot use a dead context.
    canvas.SetHandle(nullptr);
    printer.EndDoc();
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    double rows = 0;
    int count = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = from; x < to; ++x)
            if (data[y * stride + 4 * x] < 128) {
                rows += y;
                ++count;
            }
    cairo_surface_destroy(surface);
    return count > 0 ? rows / count : -1;
}

TEST(TextCanvas, UnderlineRunsBelowTheStrikeThroughAcrossTheBlanks)
{
    // The control: with neither style the blank holds no ink at all, so whatever the next two
    // calls find is the line itself and not part of a letter.
    EXPECT_EQ(InkRowBetweenWords(false, false), -1);
    const double under = InkRowBetweenWords(true, false);
    const double through = InkRowBetweenWords(false, true);
    // The text starts at row 10, so the strike-through must lie below its top edge, and the
    // underline more than 5 rows further down.
    EXPECT_GT(through, 10);
    EXPECT_GT(under, through + 5);
}

class FileWTXT : public ::testing::Test
{
protected:
    FileWTXT() : Folder("lark-txt") { }

    // Settings for a file of these lines in the test's folder.
    std::unique_ptr<TJobFileTXTInfo> Info(const std::vector<std::string>& lines)
    {
        // Binary mode keeps the CR LF ends as written. Each call replaces text.txt, and the stream
        // closes when the function returns, so the file is complete before a test opens it.
        std::ofstream out(Folder.File("text.txt"), std::ios::binary);
        for (const std::string& line : lines)
            out << line << "\r\n";
        auto info = std::make_unique<TJobFileTXTInfo>();
        info->Folder = Folder.Path();
        info->FileName = "text.txt";
        return info;
    }
    // Builds the printer class directly instead of through CreateFile, so the tests can read
    // LineHeight, LinesPerPage and Lines, which are ready once the constructor returns.
    std::unique_ptr<TFileWTXT> Make(TPrinter& printer, TJobFileTXTInfo& info)
    {
        return std::make_unique<TFileWTXT>(info.FilePath(), printer, info);
    }

    TTestFolder Folder;
};

TEST_F(FileWTXT, MarginsInPixelsOfEachAxisInTheLayoutAndOnThePage)
{
    TTurningPrinter printer(600, 1200);
    auto info = Info({ "Hello" });
    auto file = Make(printer, *info);
    EXPECT_EQ(file->PrintPages({ "1" }), 42u);
    // The default margins are half an inch: 300 pixels across at 600 dpi and 600 down at 1200 dpi.
    // Swapped axes would show in both numbers.
    EXPECT_EQ(printer.CallsStartingWith("Canvas.TextOut"),
              (std::vector<std::string> { "Canvas.TextOut(300,600,Hello)" }));
    // 980 x 1960 work pixels less 300 + 300 and 600 + 600.
    EXPECT_EQ(file->LinesPerPage, 760 / file->LineHeight);
}

TEST_F(FileWTXT, ACustomPaperInMillimetresGivesTheAreaInsteadOfThePrintersPaper)
{
    TTurningPrinter printer(100, 100);
    auto info = Info({ "Hello" });
    // 101.6 x 152.4 mm are 4 x 6 inches. The printer's own page of 1960 pixels would leave 1860
    // for the lines instead of 500.
    info->CustomPaperSize = std::make_unique<TCustomPaperSize>("Custom.101.6x152.4mm");
    auto file = Make(printer, *info);
    // 4 x 6 inches less half an inch on each side: 300 x 500 pixels.
    EXPECT_EQ(file->LinesPerPage, 500 / file->LineHeight);
    file->PrintPages({ "1" });
    EXPECT_EQ(printer.CallsStartingWith("Canvas.TextOut"),
              (std::vector<std::string> { "Canvas.TextOut(50,50,Hello)" }));
}

TEST_F(FileWTXT, EachPageItemPrintsItsOwnLinesOnItsOwnPage)
{
    TTurningPrinter printer(96, 96);
    auto probe = Info({ "x" });
    // The line height depends on the installed font, so a trial file tells how many lines fit. One
    // line more than that makes exactly two pages, the second with a single line.
    const std::int32_t perPage = Make(printer, *probe)->LinesPerPage;
    // The check of "line2" on page 1 needs at least two lines to a page.
    ASSERT_GT(perPage, 1);
    std::vector<std::string> lines;
    for (int i = 1; i <= perPage + 1; ++i)
        lines.push_back("line" + std::to_string(i));
    // Overwrites the trial file, which is no longer needed because its lines were read when it was
    // made.
    auto info = Info(lines);
    auto file = Make(printer, *info);
    ASSERT_EQ(file->GetPageCount(), 2);

    printer.Calls.clear();
    file->PrintPages({ "2", "1" });
    const auto texts = printer.CallsStartingWith("Canvas.TextOut");
    ASSERT_EQ(texts.size(), lines.size());
    EXPECT_EQ(texts[0], "Canvas.TextOut(48,48,line" + std::to_string(perPage + 1) + ")");
    EXPECT_EQ(texts[1], "Canvas.TextOut(48,48,line1)");
    EXPECT_EQ(texts[2], "Canvas.TextOut(48," + std::to_string(48 + file->LineHeight) + ",line2)");
    // The first page end has to fall between the line of page 2 and the first line of page 1,
    // which proves that the two items do not share a page.
    EXPECT_LT(printer.PositionOf("Canvas.TextOut(48,48,line" + std::to_string(perPage + 1) + ")"),
              printer.PositionOf("DoEndPage"));
    EXPECT_LT(printer.PositionOf("DoEndPage"), printer.PositionOf("Canvas.TextOut(48,48,line1)"));
}

TEST_F(FileWTXT, CentredAndRightAlignedLinesUseTheCanvasWidthOfTheLine)
{
    for (std::int32_t alignment : { taCenter, taRight }) {
        TTurningPrinter printer(96, 96);
        auto info = Info({ "Hello there" });
        info->Alignment = alignment;
        info->MarginLeft = info->MarginRight = 1;
        auto file = Make(printer, *info);
        file->PrintPages({ "1" });
        // Measured after printing, when the canvas still carries the file's font.
        const int tw = printer.GetCanvas().TextWidth("Hello there");
        const int area = 980 - 96 - 96;
        // A half pixel rounds to the even number: a text 81 wide in the area of 788 leaves 353.5,
        // which becomes 354. The expected value has to round in the same way as the printer.
        const int x = alignment == taCenter ? 96 + static_cast<int>(std::nearbyint((area - tw) * 0.5))
                                            : 96 + area - tw;
        EXPECT_EQ(printer.CallsStartingWith("Canvas.TextOut"),
                  (std::vector<std::string> { "Canvas.TextOut(" + std::to_string(x) + ",48,Hello there)" }))
            << alignment;
    }
}

TEST_F(FileWTXT, TheCanvasGetsTheFilesFontStylesAndColour)
{
    TTurningPrinter printer(300, 300);
    auto info = Info({ "styled" });
    info->FontName = "DejaVu Serif";
    info->FontSize = 14;
    info->Bold = info->Italic = info->Underline = info->Strikethrough = true;
    info->Color = "#F80";
    Make(printer, *info)->PrintPages({ "1" });
    const TPrinterCanvas::TFont& font = printer.GetCanvas().Font();
    EXPECT_EQ(font.Name, "DejaVu Serif");
    EXPECT_EQ(font.Size, 14);
    EXPECT_TRUE(font.Bold && font.Italic && font.Underline && font.Strikethrough);
    EXPECT_EQ(font.Color, 0xFF8800u);
    EXPECT_EQ(font.PixelsPerInch, 300);

    // A text without a face of its own in the same document takes the default face again.
    auto plain = Info({ "plain" });
    // The caller's document keeps the same canvas, which still has the serif face from the first
    // file. The plain file must set its face explicitly, or it would inherit that one.
    printer.BeginDoc();
    Make(printer, *plain)->PrintPages({ "1" });
    EXPECT_EQ(printer.GetCanvas().Font().Name, TPrinterCanvas::TFont().Name);
    printer.EndDoc();
}

TEST_F(FileWTXT, LaidOutForTheFilesOrientationWhichPrintingThenLeavesSet)
{
    // A line wider than the portrait area (980 pixels at 96 dpi, no margins) and narrower than
    // the landscape one (1960).
    TPangoTextMeasurer measurer({});
    std::string line;
    // Words are added until the line is at least 1200 wide, so the test does not depend on the
    // widths of the installed font. At 96 dpi the measured width is already in printer pixels.
    while (measurer.TextWidth(line) < 1200)
        line += "word ";
    ASSERT_LT(measurer.TextWidth(line), 1900);
    for (std::int32_t orientation : { 0, 1 }) {
        TTurningPrinter printer(96, 96);
        auto info = Info({ line });
        info->MarginLeft = info->MarginRight = info->MarginTop = info->MarginBottom = 0;
        info->Orientation = orientation;
        auto file = Make(printer, *info);
        // One line is expected in landscape only; in portrait the same text has to wrap.
        EXPECT_EQ(file->Lines.size() == 1, orientation == 1) << orientation;
        // Making the file lays it out for its own orientation but must leave the printer's at 0.
        // Only PrintPages changes it, and unlike the PDF printer it does not set it back.
        EXPECT_EQ(printer.Orientation, 0);
        file->PrintPages({ "1" });
        EXPECT_EQ(printer.Orientation, orientation);
    }
}

TEST_F(FileWTXT, AFontOrMarginsThatLeaveNoRoomAreRefusedWhenTheFileIsMade)
{
    const struct
    {
        std::int32_t FontSize;
        double MarginTop, MarginLeft;
    } cases[] = { { 0, 0.5, 0.5 },          { -3, 0.5, 0.5 },  { 2000, 0.5, 0.5 },
                  { 2147483647, 0.5, 0.5 }, { 10, 20.0, 0.5 }, { 10, 0.5, 9.9 } };
    for (const auto& c : cases) {
        TTurningPrinter printer(96, 96);
        auto info = Info({ "x" });
        info->FontSize = c.FontSize;
        info->MarginTop = c.MarginTop;
        info->MarginLeft = c.MarginLeft;
        // The error comes from making the file, so no document has been begun that would need an
        // abort.
        EXPECT_EQ(Failure([&] { Make(printer, *info); }), NoRoom) << c.FontSize << " " << c.MarginTop;
    }
}

TEST_F(FileWTXT, DocumentLifecycleEmptyListGroupAndFailure)
{
    {
        // The first pass of a one-page text in manual duplex.
        TTurningPrinter printer(96, 96);
        auto info = Info({ "x" });
        EXPECT_EQ(Make(printer, *info)->PrintPages({}), 0u);
        EXPECT_TRUE(printer.Called("DoBeginDoc"));
        EXPECT_TRUE(printer.Called("DoAbort"));
        EXPECT_FALSE(printer.Called("DoEndDoc"));
        EXPECT_TRUE(printer.CallsStartingWith("Canvas.TextOut").empty());
    }
    {
        TTurningPrinter printer(96, 96);
        auto info = Info({ "x" });
        auto file = Make(printer, *info);
        printer.BeginDoc();
        EXPECT_EQ(file->PrintPages({ "1" }), 0u);
        EXPECT_TRUE(printer.GetPrinting());
        // The one DoBeginDoc is the caller's own; the file adds none.
        EXPECT_EQ(printer.Count("DoBeginDoc"), 1);
        EXPECT_FALSE(printer.Called("DoEndDoc"));
        printer.EndDoc();
    }
    {
        TTurningPrinter printer(96, 96);
        auto info = Info({ "x" });
        EXPECT_EQ(Failure([&] {
                      // The first entry is valid and the second is no number, so the conversion
                      // fails with the document already begun, and the file must abort it.
                      Make(printer, *info)->PrintPages({ "1", "x" });
                  }),
                  "'x' is not a valid integer value");
        EXPECT_FALSE(printer.GetPrinting());
        EXPECT_TRUE(printer.Called("DoAbort"));
        EXPECT_FALSE(printer.Called("DoEndDoc"));
    }
}

TEST_F(FileWTXT, AFileThatCannotBeReadRaisesFromConstruction)
{
    TTurningPrinter printer(96, 96);
    TJobFileTXTInfo info;
    info.Folder = Folder.Path();
    info.FileName = "missing.txt";
    // Failure gives this text when nothing was thrown. The test asks only that some error is
    // raised and leaves its wording open.
    EXPECT_NE(Failure([&] { info.CreateFile(printer); }), "<nothing raised>");
}

} // namespace
} // namespace lark::test
