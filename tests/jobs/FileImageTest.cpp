// The image printer: the placement that the file's name asks for, the fit into the printable
// area, and the printed page on the recording back end.
#include "jobs/FileImage.h"

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>

#include <gtest/gtest.h>

#include "jobs/DrawnFileFixtures.h"
#include "jobs/ImagePlacement.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

// Left, top, right, bottom, so that a whole rectangle is compared, and shown on failure, as one
// text.
std::string Text(const TRect& r)
{
    return std::to_string(r.Left) + "," + std::to_string(r.Top) + "," + std::to_string(r.Right) + ","
        + std::to_string(r.Bottom);
}

// Widths and left offsets are inches times XDPI, heights and top offsets inches times YDPI: PW=4
// at 300 gives 1200, PH=6 at 600 gives 3600. An option that is absent or has no digits gives 0.
TEST(ImagePlacement, OptionsOfTheFilesNameInPrinterPixels)
{
    const struct
    {
        const char* Path;
        int XDPI, YDPI;
        std::int32_t Width, Height, Left, Top;
        // The letter after PO=, or 0 when there is none.
        char Orientation;
    } cases[] = {
        // "6." reads 6.
        { "/jobs/7/label_PW=4_PH=6.png", 300, 600, 1200, 3600, 0, 0, 0 },
        { "PX=1_PY=2_PW=3_PH=4.png", 300, 300, 900, 1200, 300, 600, 0 },
        { "PW=1.5.5_PH=.25x.png", 100, 100, 150, 25, 0, 0, 0 },
        // The first occurrence counts, and only in the last path component.
        { "PW=9/PW=2_PW=3_PO=L.png", 100, 100, 200, 0, 0, 0, 'L' },
        { "a_PO=P.png", 100, 100, 0, 0, 0, 0, 'P' },
        { "pw=2_po=L_PO=", 100, 100, 0, 0, 0, 0, 0 },
        { "PW=_PH=x.png", 100, 100, 0, 0, 0, 0, 0 },
    };
    // A number ends at its second dot or at the first other character: 1.5.5 reads 1.5 and gives
    // 150 at 100 dpi, .25x gives 25. Keys in small letters are not options.
    for (const auto& c : cases) {
        const TImageNameOptions o = ParseImageNameOptions(c.Path, c.XDPI, c.YDPI);
        EXPECT_EQ(o.Width, c.Width) << c.Path;
        EXPECT_EQ(o.Height, c.Height) << c.Path;
        EXPECT_EQ(o.Left, c.Left) << c.Path;
        EXPECT_EQ(o.Top, c.Top) << c.Path;
        EXPECT_EQ(o.Orientation, c.Orientation) << c.Path;
    }
    // The dot of ".png" is taken as the start of a number, and a dot alone is not one, so this
    // raises where "PW=_" quietly gives 0.
    EXPECT_EQ(Failure([] { ParseImageNameOptions("PW=.png", 300, 300); }),
              "'.' is not a valid floating point value");
    // 99999999999 inches at 600 dpi is far beyond 32 bits and must raise instead of wrapping. The
    // wording is left open: Failure gives "<nothing raised>" when nothing was thrown.
    EXPECT_NE(Failure([] { ParseImageNameOptions("PW=99999999999_PH=1.png", 600, 600); }),
              "<nothing raised>");
}

TEST(ImagePlacement, TheNamesRectangleOrTheFitAtTheTopLeft)
{
    // With both a width and a height the name's rectangle is used as it is: 300 + 900 = 1200 and
    // 600 + 1200 = 1800. Otherwise the image's size in printer pixels is scaled by the smaller of
    // the two ratios to the area, and the offsets are ignored. In the third row 600 x 1200 could
    // grow 8 times across but 5.5 times down, which gives 3300 x 6600.
    const struct
    {
        TImageNameOptions Options;
        unsigned Width, Height;
        double HorizontalDpi, VerticalDpi;
        int XDPI, YDPI;
        double AreaWidth, AreaHeight;
        const char* Rect;
    } cases[] = {
        { { 900, 1200, 300, 600, 0 }, 10, 10, 72, 72, 300, 300, 4800, 6600, "300,600,1200,1800" },
        // A width without a height fits: native 6000 x 3000, scaled by 0.8.
        { { 900, 0, 300, 600, 0 }, 1000, 500, 100, 100, 600, 600, 4800, 6600, "0,0,4800,2400" },
        // Scaled up to touch the area's bottom.
        { {}, 100, 200, 100, 100, 600, 600, 4800, 6600, "0,0,3300,6600" },
        // Non-square printer pixels.
        { {}, 300, 300, 300, 300, 300, 600, 4800, 6600, "0,0,3300,6600" },
        // No resolution in the file counts as 72 dpi; it gives the same fit here.
        { {}, 720, 360, 0, 0, 600, 600, 4800, 6600, "0,0,4800,2400" },
        // An image that rounds to nothing at the printer's resolution still fits the area.
        { {}, 1, 1, 1e9, 1e9, 600, 600, 4800, 6600, "0,0,4800,4800" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(PlaceImage(c.Options, c.Width, c.Height, c.HorizontalDpi, c.VerticalDpi, c.XDPI,
                                  c.YDPI, c.AreaWidth, c.AreaHeight)),
                  c.Rect)
            << c.Rect;
}

// The canvas draws on a small image of the test's own in place of a printed page, so single pixels
// can be read back.
TEST(ImageCanvas, StretchDrawFillsTheRectangleAndNothingOutsideIt)
{
    TTurningPrinter printer(96, 96);
    printer.BeginDoc();
    cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 50);
    cairo_t* cr = cairo_create(page);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Red on the left, blue on the right.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2, 1);
    // Cairo asks for a flush before an image's memory is written directly, and for mark_dirty
    // afterwards, so that it does not go on using an older state of the pixels.
    cairo_surface_flush(image);
    auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image));
    pixels[0] = 0xFF0000;
    pixels[1] = 0x0000FF;
    cairo_surface_mark_dirty(image);
    printer.GetCanvas().SetHandle(cr);
    // The rectangle is 40 x 20 and its right and bottom edges are outside it, so each of the two
    // source pixels covers 20 columns: red from 10 to 29, blue from 30 to 49.
    printer.GetCanvas().StretchDraw({ 10, 10, 50, 30 }, image);
    // The canvas gives up the context before the document ends and before the context is
    // destroyed.
    printer.GetCanvas().SetHandle(nullptr);
    printer.EndDoc();
    cairo_surface_destroy(image);
    cairo_destroy(cr);
    cairo_surface_flush(page);
    // Reads one pixel as RGB without its unused top byte. It reads the page's memory, so the page
    // is destroyed last.
    const auto at = [&](int x, int y) {
        const unsigned char* row
            = cairo_image_surface_get_data(page) + y * cairo_image_surface_get_stride(page);
        return *reinterpret_cast<const std::uint32_t*>(row + 4 * x) & 0xFFFFFF;
    };
    // Both samples lie well away from column 30, where scaling may blend the two colours.
    EXPECT_EQ(at(15, 20), 0xFF0000u);
    EXPECT_EQ(at(45, 20), 0x0000FFu);
    // One pixel beyond each edge: left, right, top and bottom. All four must still be white.
    for (const auto& [x, y] : { std::pair { 9, 20 }, { 50, 20 }, { 30, 9 }, { 30, 30 } })
        EXPECT_EQ(at(x, y), 0xFFFFFFu) << x << "," << y;
    cairo_surface_destroy(page);
}

class FileImage : public ::testing::Test
{
protected:
    FileImage() : Folder("lark-image") { }

    // The PNG is written under the name under test, because the name itself carries the placement
    // options. The result is the id of the job, or 0 when the page went into a document that was
    // already open.
    std::uint32_t Print(TPrinter& printer, const std::string& name, const char* customPaper = nullptr)
    {
        WriteFixturePng(Folder.File(name), Image);
        TJobFileImageInfo info;
        info.Folder = Folder.Path();
        info.FileName = name;
        if (customPaper)
            info.CustomPaperSize = std::make_unique<TCustomPaperSize>(customPaper);
        auto file = info.CreateFile(printer);
        EXPECT_EQ(file->GetPageCount(), 1);
        return file->Print();
    }

    TTestFolder Folder;
    // 200 x 100 pixels at 100 dpi, so 2 x 1 inches, all green.
    TFixtureImage Image { 200, 100, 100, 0x00FF00 };
};

TEST_F(FileImage, FitsTheImageIntoThePrintableAreaOnOnePage)
{
    TTurningPrinter printer(300, 300);
    EXPECT_EQ(Print(printer, "photo.png"), 42u);
    // 600 x 300 printer pixels, scaled by 980 / 600.
    EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw"),
              (std::vector<std::string> { "Canvas.StretchDraw(0,0,980,490;200x100)" }));
    ASSERT_EQ(printer.Canvas->CentreColors.size(), 1u);
    // The colour at the page's centre shows that the image's own pixels were drawn and not just a
    // rectangle of the right size.
    EXPECT_EQ(printer.Canvas->CentreColors[0], 0x00FF00u);
    EXPECT_EQ(printer.Count("DoBeginDoc"), 1);
    EXPECT_EQ(printer.Count("DoEndDoc"), 1);
}

// The custom paper takes the place of the printer's own printable area: 4 x 6 inches at 100 dpi is
// 400 x 600, and the width is the tighter limit.
TEST_F(FileImage, ACustomPaperGivesTheAreaOfTheFit)
{
    TTurningPrinter printer(100, 100);
    Print(printer, "photo.png", "Custom.4x6in");
    // 200 x 100 printer pixels, scaled by 400 / 200.
    EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw"),
              (std::vector<std::string> { "Canvas.StretchDraw(0,0,400,200;200x100)" }));
}

TEST_F(FileImage, LandscapeFromTheNameTurnsThePrinterBeforeTheDocumentBegins)
{
    // L sets 1 and P sets 0; an unknown letter leaves the 3 that the printer had. Turned to
    // landscape the area is 1960 wide, so the image comes out twice as large as in portrait.
    const struct
    {
        const char* Name;
        int Orientation;
        const char* Drawn;
    } cases[] = {
        { "a_PO=L.png", 1, "Canvas.StretchDraw(0,0,1960,980;200x100)" },
        { "a_PO=x.png", 3, "Canvas.StretchDraw(0,0,980,490;200x100)" },
        { "a_PO=P.png", 0, "Canvas.StretchDraw(0,0,980,490;200x100)" },
    };
    for (const auto& c : cases) {
        // A new printer per row, so that neither the orientation nor the recorded calls carry
        // over.
        TTurningPrinter printer(300, 300);
        printer.Orientation = 3;
        Print(printer, c.Name);
        EXPECT_EQ(printer.Orientation, c.Orientation) << c.Name;
        EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw"), std::vector<std::string> { c.Drawn })
            << c.Name;
        // The row that keeps its orientation has no such call to look for. In the others it must
        // come before the document begins, since the fit and the page both depend on it.
        if (c.Orientation != 3) {
            EXPECT_LT(printer.PositionOf("DoSetOrientation(" + std::to_string(c.Orientation) + ")"),
                      printer.PositionOf("DoBeginDoc"))
                << c.Name;
        }
    }
}

TEST_F(FileImage, InsideAGroupOnlyDrawsAndAMalformedNameBeginsNothing)
{
    {
        TTurningPrinter printer(300, 300);
        printer.BeginDoc();
        // With a document already open the image is drawn into it and 0 is returned, as there is
        // no job of its own. One inch is 300 pixels, so the 2:1 image is stretched into a square
        // from 300 to 600.
        EXPECT_EQ(Print(printer, "PX=1_PY=1_PW=1_PH=1.png"), 0u);
        EXPECT_EQ(printer.CallsStartingWith("Canvas.StretchDraw"),
                  (std::vector<std::string> { "Canvas.StretchDraw(300,300,600,600;200x100)" }));
        // The document belongs to whoever began it, so it must still be open here; the test ends
        // it itself.
        EXPECT_TRUE(printer.GetPrinting());
        EXPECT_FALSE(printer.Called("DoEndDoc"));
        printer.EndDoc();
    }
    {
        TTurningPrinter printer(300, 300);
        // The name is read before the document begins, so a bad one leaves no empty job behind.
        EXPECT_EQ(Failure([&] { Print(printer, "PW=.png"); }), "'.' is not a valid floating point value");
        EXPECT_FALSE(printer.Called("DoBeginDoc"));
    }
}

TEST_F(FileImage, AFileTheLibraryCannotReadBeginsNothing)
{
    // The stream is a temporary and is closed at once, so the text is on disk before the image
    // library reads it.
    std::ofstream(Folder.File("broken.png")) << "not an image";
    TTurningPrinter printer(300, 300);
    TJobFileImageInfo info;
    info.Folder = Folder.Path();
    info.FileName = "broken.png";
    EXPECT_EQ(Failure([&] { info.CreateFile(printer)->Print(); }), "There is no image to convert");
    EXPECT_FALSE(printer.Called("DoBeginDoc"));
}

} // namespace
} // namespace lark::test
