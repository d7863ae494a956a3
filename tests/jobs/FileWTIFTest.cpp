// The TIFF printer: the box, origin and turn of each page, and multi-page files printed on the
// recording back end (page count, order, grey levels, the document's lifecycle, a page that
// cannot be read).
#include "jobs/FileWTIF.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/DrawnFileFixtures.h"
#include "jobs/ImagePlacement.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

// Reads the file in binary, byte for byte, so that two states of it can be compared. A file that
// cannot be opened gives an empty string.
std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first case in numbers: 2550 pixels at 300 dpi are 8.5 inches, or 5100 pixels at 600 dpi, and
// 3300 give 6600. The box may be wider than the 4800 pixels of the area; actual size is not shrunk
// to fit.
TEST(TifPlacement, BoxOriginAndTurnOfAPage)
{
    const struct
    {
        unsigned Width, Height;
        double Dpi;
        int XDPI, YDPI;
        double AreaWidth, AreaHeight;
        // In order: the rotation in quarter turns, 1 for fit or 0 for actual size, auto-rotation,
        // and centring.
        TTifPageOptions Options;
        // Counts against the clock, so rotations 1, 2 and 3 become 270, 180 and 90. Auto-rotation
        // of a landscape page gives 90, the same turn as rotation 3 and not rotation 1.
        int Angle;
        // Sizes are rounded before the box is centred. In the fitted quarter turn the height 5100
        // x 4800 / 6600 = 3709.09 becomes 3709, and (6600 - 3709) / 2 = 1445.5. Centring the
        // unrounded height would give 1445.45 and a top of 1445.
        TRect Rect;
    } cases[] = {
        // Letter at 300 dpi, actual size at the top-left, on square and on tall pixels.
        { 2550, 3300, 300, 600, 600, 4800, 6600, {}, 0, { 0, 0, 5100, 6600 } },
        { 2550, 3300, 300, 600, 1200, 4800, 6600, {}, 0, { 0, 0, 5100, 13200 } },
        // Fit: s = 0.941..., always centred.
        { 2550, 3300, 300, 600, 600, 4800, 6600, { 0, 1, false, false }, 0, { 0, 194, 4800, 6406 } },
        // A quarter clockwise: angle 270 into a crossed box; its top 1445.5 rounds to the even 1446.
        { 2550, 3300, 300, 600, 600, 4800, 6600, { 1, 1, false, false }, 270, { 0, 1446, 4800, 5155 } },
        { 2550, 3300, 300, 600, 600, 8000, 8000, { 3, 0, false, false }, 90, { 0, 0, 6600, 5100 } },
        { 2550, 3300, 300, 600, 600, 8000, 8000, { 2, 0, false, true }, 180, { 1450, 700, 6550, 7300 } },
        // Auto-rotation turns landscape pages only, and only without a rotation of their own.
        { 3300, 2550, 300, 600, 600, 4800, 6600, { 0, 1, true, false }, 90, { 0, 194, 4800, 6406 } },
        { 2550, 3300, 300, 600, 600, 4800, 6600, { 0, 1, true, false }, 0, { 0, 194, 4800, 6406 } },
        { 3000, 3000, 300, 600, 600, 4800, 6600, { 0, 0, true, false }, 0, { 0, 0, 6000, 6000 } },
        { 3300, 2550, 300, 600, 600, 4800, 6600, { 2, 0, true, false }, 180, { 0, 0, 6600, 5100 } },
        // Actual size centred on both axes; a page without a resolution counts as 72 dpi.
        { 720, 720, 0, 600, 600, 8000, 7000, { 0, 0, false, true }, 0, { 1000, 500, 7000, 6500 } },
    };
    for (const auto& c : cases) {
        // Both axes of the image get the same resolution; only the printer's differ between the
        // axes.
        const TTifPlacement place = PlaceTifPage(c.Width, c.Height, c.Dpi, c.Dpi, c.XDPI, c.YDPI, c.AreaWidth,
                                                 c.AreaHeight, c.Options);
        EXPECT_EQ(place.Angle, c.Angle)
            << c.Width << "x" << c.Height << " rotation " << c.Options.PageRotation;
        EXPECT_EQ(place.Rect, c.Rect)
            << c.Width << "x" << c.Height << " rotation " << c.Options.PageRotation << ": " << place.Rect.Left
            << "," << place.Rect.Top << "," << place.Rect.Right << "," << place.Rect.Bottom;
    }
}

class FileWTIF : public ::testing::Test
{
protected:
    FileWTIF() : Folder("lark-tif") { }

    // Writes the pages to pages.tif, replacing the file of an earlier call, and opens it with the
    // shared Info. Options have to be set on Info before this call, as the tests do.
    std::unique_ptr<TFileBase> Make(TPrinter& printer, const std::vector<TFixtureImage>& pages)
    {
        WriteFixtureTiff(Folder.File("pages.tif"), pages);
        Info.Folder = Folder.Path();
        Info.FileName = "pages.tif";
        return Info.CreateFile(printer);
    }

    TTestFolder Folder;
    TJobFileTIFInfo Info;
};

TEST_F(FileWTIF, FiftyPagesPrintAsFiftyPagesInOneDocument)
{
    std::vector<TFixtureImage> pages;
    // Each page is one pixel wider than the one before, 40 to 89, so the recorded sizes reveal the
    // order. Red and blue alternate, starting with red.
    for (unsigned i = 0; i < 50; ++i)
        pages.push_back({ 40 + i, 60, 100, i % 2 ? 0x0000FFu : 0xFF0000u });
    TTurningPrinter printer(100, 100);
    std::vector<std::uint32_t> ids;
    Info.OnJobSpooled = [&](std::uint32_t id) { ids.push_back(id); };
    auto file = Make(printer, pages);
    EXPECT_EQ(file->GetPageCount(), 50);
    PrintFile(*file);
    // One entry only: the callback runs once for the whole document, not once for each page.
    EXPECT_EQ(ids, std::vector<std::uint32_t> { 42 });
    const auto drawn = printer.CallsStartingWith("Canvas.StretchDraw");
    ASSERT_EQ(drawn.size(), 50u);
    // Image and printer both have 100 dpi, so one image pixel is one printer pixel and the box has
    // the image's own size.
    EXPECT_EQ(drawn.front(), "Canvas.StretchDraw(0,0,40,60;40x60)");
    EXPECT_EQ(drawn.back(), "Canvas.StretchDraw(0,0,89,60;89x60)");
    EXPECT_EQ(printer.Count("DoBeginPage"), 50);
    EXPECT_EQ(printer.Count("DoBeginDoc"), 1);
    EXPECT_EQ(printer.Count("DoEndDoc"), 1);
    EXPECT_EQ(printer.Canvas->CentreColors[0], 0xFF0000u);
    EXPECT_EQ(printer.Canvas->CentreColors[1], 0x0000FFu);
}

TEST_F(FileWTIF, PagesInTheListsOrderTurnedAndInGreyWhenAsked)
{
    TTurningPrinter printer(100, 100);
    Info.PageRotation = 1;
    Info.Grayscale = true;
    auto file = Make(printer, { { 40, 60, 100, 0xFF0000 }, { 50, 70, 100, 0x00FF00 } });
    // The file's bytes before printing, to show that turning and greying work on copies and leave
    // the file as it was.
    const std::string before = Bytes(Folder.File("pages.tif"));
    EXPECT_EQ(file->PrintPages({ "2", "1", "2" }), 42u);
    // The turned 50 x 70 and 40 x 60 images arrive as 70 x 50 and 60 x 40, and page 2 comes twice,
    // as listed.
    EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw"),
              (std::vector<std::string> { "Canvas.StretchDraw(0,0,70,50;70x50)",
                                          "Canvas.StretchDraw(0,0,60,40;60x40)",
                                          "Canvas.StretchDraw(0,0,70,50;70x50)" }));
    // Grey means equal channels: red is compared with blue, then green with blue.
    for (std::uint32_t color : printer.Canvas->CentreColors) {
        EXPECT_EQ(color >> 16, color & 0xFF) << std::hex << color;
        EXPECT_EQ((color >> 8) & 0xFF, color & 0xFF) << std::hex << color;
    }
    file.reset();
    // Compared with == inside EXPECT_TRUE, so that a failure does not print the binary contents.
    // The file object is released first, so its destructor is covered too.
    EXPECT_TRUE(Bytes(Folder.File("pages.tif")) == before);
}

TEST_F(FileWTIF, DocumentLifecycleEmptyListAndGroup)
{
    {
        TTurningPrinter printer(100, 100);
        // An empty list still begins a document, then aborts it and returns 0.
        EXPECT_EQ(Make(printer, { {} })->PrintPages({}), 0u);
        EXPECT_TRUE(printer.Called("DoAbort"));
        EXPECT_FALSE(printer.Called("DoEndDoc"));
    }
    {
        TTurningPrinter printer(100, 100);
        printer.Orientation = 1;
        auto file = Make(printer, { {} });
        printer.BeginDoc();
        // Inside the caller's document the file only draws: it returns 0 and leaves the end of the
        // document and the orientation to the caller.
        EXPECT_EQ(file->PrintPages({ "1" }), 0u);
        EXPECT_TRUE(printer.GetPrinting());
        EXPECT_FALSE(printer.Called("DoEndDoc"));
        EXPECT_FALSE(printer.Called("DoSetOrientation(0)"));
        printer.EndDoc();
    }
}

TEST_F(FileWTIF, APageThatCannotBeReadAbortsTheDocumentAndTheFilePrintsAgain)
{
    TTurningPrinter printer(100, 100);
    auto file = Make(printer, { { 40, 60, 100, 0xFF0000 }, { 50, 70, 100, 0x00FF00 } });
    // The file has two pages, so page 1 is drawn before page 3 fails, and the abort has to deal
    // with a document already under way.
    EXPECT_EQ(Failure([&] { file->PrintPages({ "1", "3" }); }), "There is no image to convert");
    EXPECT_TRUE(printer.Called("DoAbort"));
    EXPECT_FALSE(printer.Called("DoEndDoc"));
    EXPECT_FALSE(printer.GetPrinting());

    // The same file object is used again, so a failed page must not leave it unusable. Clearing
    // the calls keeps the page drawn before the failure out of the count of 2.
    printer.Calls.clear();
    EXPECT_EQ(file->PrintPages({ "1", "2" }), 42u);
    EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw").size(), 2u);
}

TEST_F(FileWTIF, AFileThatIsNoMultiPageImageIsRefused)
{
    // A PNG image under a .tif name: the contents decide, not the extension, and the refusal comes
    // from CreateFile, before any document is begun.
    WriteFixturePng(Folder.File("image.tif"), {});
    Info.Folder = Folder.Path();
    Info.FileName = "image.tif";
    TTurningPrinter printer(100, 100);
    EXPECT_EQ(Failure([&] { Info.CreateFile(printer); }), "Could not load TIF file.");
}

} // namespace
} // namespace lark::test
