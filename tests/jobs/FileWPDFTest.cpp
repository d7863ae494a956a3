// The PDF printer on the recording back end, whose canvas paints each page on an image: loading
// and its failures, the document's lifecycle, the direction of the quarter turns, grey levels
// and annotations.
#include "jobs/FileWPDF.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/PdfFixtures.h"
#include "jobs/PdfPlacement.h"
#include "printers/RecordingPrinter.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release the surface by cairo's reference count: destroy drops one reference, and
// the image is freed only when no context still holds another.
struct TSurfaceDeleter
{
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TCairoDeleter
{
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using TSurface = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

// Paints every page on a white image of the printable area (the recording printer's is 980 x
// 1960 pixels) and keeps the images.
class TImageCanvas : public TRecordingCanvas
{
public:
    explicit TImageCanvas(TRecordingPrinter& printer) : TRecordingCanvas(printer) { }

    // The finished pages in the order they ended. The tests clear this between prints, which also
    // frees the images, so a surface pointer taken from it is good only until then.
    std::vector<TSurface> Pages;

    void BeginPage() override
    {
        // Replacing the surface while the old context still exists is allowed, because a cairo
        // context keeps its own reference to its target.
        FSurface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 980, 1960));
        FCairo.reset(cairo_create(FSurface.get()));
        // A new RGB24 image starts zeroed, which reads as black, so the white must be painted
        // before anything else draws. Without it every check for White would fail.
        cairo_set_source_rgb(FCairo.get(), 1, 1, 1);
        cairo_paint(FCairo.get());
        // The context becomes the canvas's handle only once the paper is white, and before the
        // base class starts its page.
        SetHandle(FCairo.get());
        TRecordingCanvas::BeginPage();
    }
    void EndPage() override
    {
        TRecordingCanvas::EndPage();
        // After the move below FSurface is null, so an EndPage without a new BeginPage adds no
        // second image for the same page.
        if (!FSurface)
            return;
        // The canvas lets go of the context before the context is destroyed, so it never holds a
        // dangling handle between pages.
        SetHandle(nullptr);
        FCairo.reset();
        // Cairo requires a flush before the pixels are read directly, as PixelAt does later.
        cairo_surface_flush(FSurface.get());
        Pages.push_back(std::move(FSurface));
    }

private:
    TSurface FSurface;
    std::unique_ptr<cairo_t, TCairoDeleter> FCairo;
};

// Reads one pixel as 0xRRGGBB. RGB24 keeps each pixel in a native 32-bit word whose top byte is
// undefined, hence the mask. The stride is in bytes, so the row offset is added before the cast.
// Nothing checks the range: x and y must lie inside the image.
std::uint32_t PixelAt(cairo_surface_t* surface, int x, int y)
{
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
}

constexpr std::uint32_t White = 0xFFFFFF, Black = 0x000000;

class FileWPDF : public ::testing::Test
{
protected:
    FileWPDF()
    {
        // The process number keeps test processes that run at the same time out of each other's
        // folders.
        FFolder = fs::path(::testing::TempDir()) / ("lark-pdf-" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        TRecordingPrinter::TScript script;
        script.Printers = { "Alpha" };
        script.Papers = { { "A4", 9 } };
        // At 72 dpi a point is a pixel.
        script.XDPI = script.YDPI = 72;
        Printer = std::make_unique<TRecordingPrinter>(script);
        // The printer owns the canvas, and the fixture keeps only a plain pointer for reaching the
        // images. The factory captures this, so the fixture has to outlive the printer; the
        // destructor sees to that by resetting the printer first.
        Printer->CanvasClass = [this](TPrinter& printer) {
            auto canvas = std::make_unique<TImageCanvas>(static_cast<TRecordingPrinter&>(printer));
            Canvas = canvas.get();
            return canvas;
        };
        Printer->SetPrinter("Alpha");
        // Starts away from portrait, so that a test can tell whether printing put the orientation
        // back to 0 or left it alone.
        Printer->Orientation = 1;
    }
    ~FileWPDF() override
    {
        Printer.reset();
        std::error_code ec;
        // With an error code a failed removal is ignored instead of throwing out of the
        // destructor.
        fs::remove_all(FFolder, ec);
    }

    // Settings for a file in the test's folder.
    std::unique_ptr<TJobFilePDFInfo> Info(const std::string& name)
    {
        auto info = std::make_unique<TJobFilePDFInfo>();
        info->Folder = FFolder.string() + "/";
        info->FileName = name;
        return info;
    }
    std::string PathOf(const std::string& name) const { return (FFolder / name).string(); }
    std::vector<TSurface>& Pages()
    {
        // Several tests clear the pages before their first print. Asking for the canvas first has
        // the printer run the factory, without which Canvas would still be null here.
        Printer->GetCanvas();
        return Canvas->Pages;
    }
    // Compares whole entries, so counting "DoEndDoc" leaves out "DoEndDoc(aborted)".
    int Count(const std::string& call) const
    {
        return static_cast<int>(std::count(Printer->Calls.begin(), Printer->Calls.end(), call));
    }

    std::unique_ptr<TRecordingPrinter> Printer;
    // Not owned. Set by the factory when the printer makes its canvas, and dangling once the
    // printer is gone.
    TImageCanvas* Canvas = nullptr;

private:
    fs::path FFolder;
};

TEST_F(FileWPDF, LoadFailuresCarryTheLoadersTextsAndStartNoDocument)
{
    WriteNumberedPdf(PathOf("plain.pdf"), 2);
    // The locked file is made from the plain one, so both have two pages and the successful load
    // at the end can check the count.
    ASSERT_TRUE(EncryptPdf(PathOf("plain.pdf"), PathOf("locked.pdf"), "s3cret"));
    std::ofstream(PathOf("text.pdf")) << "This is no PDF document at all.\n";
    std::ofstream(PathOf("empty.pdf"));
    {
        // The inner block closes the stream, so the cut-off text is on disk before a loader opens
        // it.
        std::ofstream truncated(PathOf("truncated.pdf"), std::ios::binary);
        truncated << "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R";
    }
    struct TCase
    {
        const char* Name;
        std::string File;
        std::string Password;
        // The cap's case asks for kMaxPdfScale + 1, the first value past the limit, on a file that
        // loads without trouble, so only the scale can cause its failure.
        std::int32_t Scale;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        { "protected, no password", "locked.pdf", "", 100, "Password required or invalid password" },
        { "protected, wrong password", "locked.pdf", "guess", 100, "Password required or invalid password" },
        { "text file", "text.pdf", "", 100, "File is not a PDF document or is corrupted" },
        { "empty file", "empty.pdf", "", 100, "File is not a PDF document or is corrupted" },
        { "truncated file", "truncated.pdf", "", 100, "File is not a PDF document or is corrupted" },
        { "scale beyond the cap", "plain.pdf", "", kMaxPdfScale + 1, "FileInfo invalid. Scale out of range" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto info = Info(c.File);
        info->Scale = c.Scale;
        // An empty password stays empty instead of becoming a bare prefix. The prefix stands for
        // encryption, and OnDecrypt removes it again. Were OnDecrypt given an empty string,
        // substr(10) on it would throw out_of_range and hide the expected text.
        info->Password = c.Password.empty() ? "" : "encrypted:" + c.Password;
        info->OnDecrypt
            = [](const std::string& text) { return text.substr(std::string("encrypted:").size()); };
        EXPECT_EQ(Failure([&] { info->CreateFile(*Printer); }), c.Expected);
    }
    // A missing file fails as the stream does.
    auto missing = Info("missing.pdf");
    // Only the exception's type is checked, unlike the cases above, which compare the text.
    EXPECT_THROW(missing->CreateFile(*Printer), EStreamError);
    // The calls were never cleared, so this covers every failed load above as well as the missing
    // file.
    EXPECT_FALSE(Printer->Called("DoBeginDoc"));

    // The right password opens it.
    auto info = Info("locked.pdf");
    info->Password = "encrypted:s3cret";
    info->OnDecrypt = [](const std::string& text) { return text.substr(std::string("encrypted:").size()); };
    auto file = info->CreateFile(*Printer);
    EXPECT_EQ(file->GetPageCount(), 2);
}

TEST_F(FileWPDF, BeginsAndEndsItsOwnDocumentAndLeavesThePrinterInPortrait)
{
    WriteNumberedPdf(PathOf("three.pdf"), 3);
    auto info = Info("three.pdf");
    auto file = info->CreateFile(*Printer);
    ASSERT_EQ(file->GetPageCount(), 3);

    // The list is out of order and names page 3 twice; each entry must give a page of its own.
    // PrintPages returns 42 for a document it began itself, and 0 inside a document of the
    // caller's.
    EXPECT_EQ(file->PrintPages({ "3", "1", "3" }), 42u);
    EXPECT_EQ(Count("DoBeginDoc"), 1);
    EXPECT_EQ(Count("Canvas.BeginPage"), 3);
    EXPECT_EQ(Count("DoEndDoc"), 1);
    EXPECT_FALSE(Printer->Called("DoAbort"));
    // The return to portrait has to be the very last call, after the document has ended.
    EXPECT_EQ(Printer->Calls.back(), "DoSetOrientation(0)");
    EXPECT_EQ(Printer->Orientation, 0);
    EXPECT_FALSE(Printer->GetPrinting());
    ASSERT_EQ(Pages().size(), 3u);

    // An empty list (the first pass of a one-page manual duplex) aborts its document.
    Printer->Calls.clear();
    // The first run left the orientation at 0, so it is turned again to make the second reset
    // visible.
    Printer->Orientation = 1;
    EXPECT_EQ(file->PrintPages({}), 0u);
    EXPECT_TRUE(Printer->Called("DoBeginDoc"));
    EXPECT_TRUE(Printer->Called("DoAbort"));
    EXPECT_TRUE(Printer->Called("DoEndDoc(aborted)"));
    EXPECT_EQ(Printer->Calls.back(), "DoSetOrientation(0)");
}

TEST_F(FileWPDF, InsideADocumentBegunByTheCallerItOnlyDraws)
{
    WriteNumberedPdf(PathOf("two.pdf"), 2);
    auto info = Info("two.pdf");
    auto file = info->CreateFile(*Printer);
    Printer->BeginDoc();
    // Clearing after BeginDoc drops the start of the first page from the record. Of the two pages
    // printed next, only the second needs a BeginPage, so the count below is 1.
    Printer->Calls.clear();

    EXPECT_EQ(file->PrintPages({ "1", "2" }), 0u);
    EXPECT_TRUE(Printer->GetPrinting());
    EXPECT_EQ(Count("Canvas.BeginPage"), 1);
    EXPECT_FALSE(Printer->Called("DoBeginDoc"));
    EXPECT_FALSE(Printer->Called("DoEndDoc"));
    EXPECT_FALSE(Printer->Called("DoSetOrientation(0)"));
    // The orientation belongs to whoever began the document, so it stays at 1 here, where a
    // document of the file's own would have reset it.
    EXPECT_EQ(Printer->Orientation, 1);

    // A bad page inside the caller's document leaves the document to the caller.
    EXPECT_EQ(Failure([&] { file->PrintPages({ "3" }); }), "Page does not exist or data error");
    EXPECT_TRUE(Printer->GetPrinting());
    EXPECT_FALSE(Printer->Called("DoAbort"));
    Printer->EndDoc();
}

TEST_F(FileWPDF, FailureHalfWayAbortsTheDocumentItBegan)
{
    WriteNumberedPdf(PathOf("two.pdf"), 2);
    auto info = Info("two.pdf");
    auto file = info->CreateFile(*Printer);
    // Both lists start with pages that exist, so the error comes after the document has begun.
    // Page numbers count from 1, which makes "0" as wrong as "3" in a file of two pages.
    for (const std::vector<std::string>& pages :
         { std::vector<std::string> { "1", "2", "3" }, std::vector<std::string> { "2", "0" } }) {
        SCOPED_TRACE(pages.back());
        Printer->Calls.clear();
        Printer->Orientation = 1;
        EXPECT_EQ(Failure([&] { file->PrintPages(pages); }), "Page does not exist or data error");
        EXPECT_TRUE(Printer->Called("DoAbort"));
        EXPECT_TRUE(Printer->Called("DoEndDoc(aborted)"));
        // An aborted end is recorded under another name, so this shows that the normal end was not
        // taken as well.
        EXPECT_FALSE(Printer->Called("DoEndDoc"));
        EXPECT_FALSE(Printer->GetPrinting());
        // The reset to portrait happens on the failure path too.
        EXPECT_EQ(Printer->Orientation, 0);
    }
    Printer->Calls.clear();
    // An entry that is no number fails in the conversion, with a different text, yet the document
    // begun for the list must still be aborted.
    EXPECT_EQ(Failure([&] { file->PrintPages({ "1", "x" }); }), "'x' is not a valid integer value");
    EXPECT_TRUE(Printer->Called("DoAbort"));
}

// A page of 200 x 100 points with a black 20-point square in its top-left corner, drawn at
// actual size with each rotation: the square must land in the corner the turn takes it to.
TEST_F(FileWPDF, QuarterTurnsTakeTheTopLeftCornerClockwise)
{
    TPdfFixturePage page;
    page.WidthPt = 200;
    page.HeightPt = 100;
    page.MarkPt = 20;
    WriteFixturePdf(PathOf("mark.pdf"), { page });
    struct TCase
    {
        std::uint8_t Rotation;
        // The size of the page after the turn: odd rotations swap width and height.
        int BoxWidth, BoxHeight;
        const char* Corner;
        // The middle of the square after the turn. A quarter clockwise takes (x, y) on a page of
        // height 100 to (100 - y, x), so (10, 10) lands on (90, 10); a second quarter, now from
        // height 200, gives (190, 90), and a third (10, 190).
        int MarkX, MarkY;
    };
    const std::vector<TCase> cases = {
        { 0, 200, 100, "top-left", 10, 10 },
        { 1, 100, 200, "top-right", 90, 10 },
        { 2, 200, 100, "bottom-right", 190, 90 },
        { 3, 100, 200, "bottom-left", 10, 190 },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Corner);
        auto info = Info("mark.pdf");
        info->PageRotation = c.Rotation;
        auto file = info->CreateFile(*Printer);
        // All cases share one printer and canvas, so the previous case's image has to go before
        // the pages are counted.
        Pages().clear();
        file->PrintPages({ "1" });
        ASSERT_EQ(Pages().size(), 1u);
        cairo_surface_t* image = Pages()[0].get();
        const int w = c.BoxWidth, h = c.BoxHeight;
        // Each sample lies 10 pixels inside the box, which is the centre of the 20-pixel square if
        // the square is in that corner. Exactly one of the four may be black.
        const std::pair<int, int> corners[]
            = { { 10, 10 }, { w - 10, 10 }, { w - 10, h - 10 }, { 10, h - 10 } };
        for (const auto& [x, y] : corners) {
            const bool mark = x == c.MarkX && y == c.MarkY;
            EXPECT_EQ(PixelAt(image, x, y), mark ? Black : White) << x << "," << y;
        }
        // Nothing outside the box.
        EXPECT_EQ(PixelAt(image, w + 5, 5), White);
        EXPECT_EQ(PixelAt(image, 5, h + 5), White);
    }
}

// A custom paper in millimetres is the area: 100 x 150 mm at 72 dpi is 283.5 x 425.2 pixels, into
// which a 200 x 100 point page fits as a 283 x 142 box, centred 142 pixels down.
TEST_F(FileWPDF, CustomPaperGivesTheAreaInItsOwnUnit)
{
    TPdfFixturePage page;
    page.WidthPt = 200;
    page.HeightPt = 100;
    page.MarkPt = 20;
    WriteFixturePdf(PathOf("mark.pdf"), { page });
    auto info = Info("mark.pdf");
    // The page is 200 points wide and the area 283.5 pixels, so the scale is 1.417 and the square
    // grows to about 28 pixels.
    info->Sizing = 1;
    info->CustomPaperSize = std::make_unique<TCustomPaperSize>("Custom.100x150mm");
    auto file = info->CreateFile(*Printer);
    file->PrintPages({ "1" });
    ASSERT_EQ(Pages().size(), 1u);
    cairo_surface_t* image = Pages()[0].get();
    // Just above the box, which starts near row 142. The next samples hit the square, then the
    // box's empty right end, then the paper below row 284. Fitted to the full 980 x 1960 canvas
    // instead, the box would start at row 735 and (10, 150) would be white.
    EXPECT_EQ(PixelAt(image, 10, 135), White);
    EXPECT_EQ(PixelAt(image, 10, 150), Black);
    EXPECT_EQ(PixelAt(image, 275, 150), White);
    EXPECT_EQ(PixelAt(image, 10, 290), White);
}

// A page that the file itself turns prints as viewers show it, and the option turns it further.
TEST_F(FileWPDF, PagesTurnedByTheFilePrintAsShown)
{
    WriteTurnedMarkPdf(PathOf("turned.pdf"));
    struct TCase
    {
        std::uint8_t Rotation;
        int BoxWidth, BoxHeight;
        int MarkX, MarkY;
    };
    // The file's own turn alone puts the square where rotation 1 puts it for an unturned page.
    // Rotation 1 on top of it gives the result of a half turn, so the two add up.
    const std::vector<TCase> cases = { { 0, 100, 200, 90, 10 }, { 1, 200, 100, 190, 90 } };
    for (const TCase& c : cases) {
        // Converted because a std::uint8_t would be streamed as a character, not as a number.
        SCOPED_TRACE(int(c.Rotation));
        auto info = Info("turned.pdf");
        info->PageRotation = c.Rotation;
        auto file = info->CreateFile(*Printer);
        Pages().clear();
        file->PrintPages({ "1" });
        ASSERT_EQ(Pages().size(), 1u);
        cairo_surface_t* image = Pages()[0].get();
        const int w = c.BoxWidth, h = c.BoxHeight;
        const std::pair<int, int> corners[]
            = { { 10, 10 }, { w - 10, 10 }, { w - 10, h - 10 }, { 10, h - 10 } };
        for (const auto& [x, y] : corners)
            EXPECT_EQ(PixelAt(image, x, y), x == c.MarkX && y == c.MarkY ? Black : White) << x << "," << y;
    }
}

TEST_F(FileWPDF, GreyScaleAndAnnotationsFollowTheirOptions)
{
    TPdfFixturePage red;
    red.WidthPt = red.HeightPt = 200;
    // The red square covers 50 to 150 on both axes, so the sample at (100, 100) is well inside it
    // and those at 5 and 190 are on bare paper.
    red.RedLeftPt = red.RedTopPt = 50;
    red.RedWidthPt = red.RedHeightPt = 100;
    WriteFixturePdf(PathOf("red.pdf"), { red });
    WriteAnnotatedPdf(PathOf("annotated.pdf"));
    struct TCase
    {
        const char* Name;
        const char* File;
        bool Grayscale, Annotations;
        // The colour expected at (100, 100). Red weighs 0.3 in the lightness, and 0.3 x 255 =
        // 76.5, near 0x4C, which is 76.
        std::uint32_t Inside;
    };
    const std::vector<TCase> cases = {
        { "colour", "red.pdf", false, false, 0xFF0000 },
        // Pure red's lightness, as the saturation blend keeps it.
        { "grey levels", "red.pdf", true, false, 0x4C4C4C },
        { "annotation not printed", "annotated.pdf", false, false, White },
        { "annotation printed", "annotated.pdf", false, true, 0xFF0000 },
        { "annotation printed in grey", "annotated.pdf", true, true, 0x4C4C4C },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto info = Info(c.File);
        info->Grayscale = c.Grayscale;
        info->Annotations = c.Annotations;
        auto file = info->CreateFile(*Printer);
        Pages().clear();
        file->PrintPages({ "1" });
        ASSERT_EQ(Pages().size(), 1u);
        const std::uint32_t inside = PixelAt(Pages()[0].get(), 100, 100);
        if (c.Grayscale && c.Inside != White) {
            const int r = (inside >> 16) & 0xFF, g = (inside >> 8) & 0xFF, b = inside & 0xFF;
            // The three channels must agree exactly, while the level itself may differ by up to 8,
            // so 68 to 84 passes.
            EXPECT_TRUE(r == g && g == b) << std::hex << inside;
            EXPECT_NEAR(r, c.Inside & 0xFF, 8) << std::hex << inside;
        } else {
            EXPECT_EQ(inside, c.Inside) << std::hex << inside;
        }
        // The page's white stays white, also under the grey group.
        EXPECT_EQ(PixelAt(Pages()[0].get(), 190, 190), White);
        EXPECT_EQ(PixelAt(Pages()[0].get(), 5, 5), White);
    }
}

} // namespace
} // namespace lark::test
