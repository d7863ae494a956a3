// Where PDF pages land: boxes, origins, quarter turns and printer orientation for the sizing,
// rotation, centring and scale options, as one table of named cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/PdfPlacement.h"
#include "support/Failure.h"

namespace lark {
namespace {

// An area with the printable size of the work rectangle, as a printer's paper gives it.
TPdfPrintArea PaperArea(TRect physical, TRect work)
{
    TPdfPrintArea area;
    area.Paper.PhysicalRect = physical;
    area.Paper.WorkRect = work;
    area.Width = work.Right - work.Left;
    area.Height = work.Bottom - work.Top;
    return area;
}

// 6000 x 8000 and 6000 x 16000 pixel sheets: far from Letter's size at 600 dpi.
const TPdfPrintArea Big600 = PaperArea({ 0, 0, 6000, 8000 }, { 100, 100, 5900, 7900 });
const TPdfPrintArea Big600x1200 = PaperArea({ 0, 0, 6000, 16000 }, { 100, 200, 5900, 15800 });
// Letter at 600 dpi with quarter-inch margins left and right, 1/6 inch top and bottom.
const TPdfPrintArea Letter600 = PaperArea({ 0, 0, 5100, 6600 }, { 150, 100, 4950, 6500 });
// Areas at 72 dpi, where points are pixels.
const TPdfPrintArea Tall72 = PaperArea({ 0, 0, 520, 820 }, { 10, 10, 510, 810 });
const TPdfPrintArea Wide72 = PaperArea({ 0, 0, 820, 520 }, { 10, 10, 810, 510 });
const TPdfPrintArea Square72 = PaperArea({ 0, 0, 620, 620 }, { 10, 10, 610, 610 });
const TPdfPrintArea Large72 = PaperArea({ 0, 0, 820, 1020 }, { 10, 10, 810, 1010 });
const TPdfPrintArea Odd72 = PaperArea({ 0, 0, 821, 1023 }, { 10, 10, 811, 1013 });
const TPdfPrintArea Letter72 = PaperArea({ 0, 0, 612, 792 }, { 18, 36, 594, 756 });
const TPdfPrintArea LetterUneven72 = PaperArea({ 0, 0, 612, 792 }, { 10, 20, 600, 780 });
const TPdfPrintArea LetterWide72 = PaperArea({ 0, 0, 792, 612 }, { 36, 18, 756, 594 });

TPdfPageOptions Actual()
{
    return {};
}
TPdfPageOptions Fit()
{
    TPdfPageOptions o;
    o.Sizing = 1;
    return o;
}
TPdfPageOptions With(TPdfPageOptions o, std::uint8_t rotation, bool autoRotate = false)
{
    o.PageRotation = rotation;
    o.AutoRotate = autoRotate;
    return o;
}
TPdfPageOptions Centred(bool h, bool v, bool autoCenter = true)
{
    TPdfPageOptions o;
    o.AutoCenter = autoCenter;
    o.AutoCenterH = h;
    o.AutoCenterV = v;
    return o;
}
TPdfPageOptions Scaled(std::int32_t scale)
{
    TPdfPageOptions o;
    o.Scale = scale;
    return o;
}

constexpr auto Keep = TPdfOrientation::Keep;
constexpr auto Portrait = TPdfOrientation::Portrait;
constexpr auto Landscape = TPdfOrientation::Landscape;

struct TRow
{
    const char* Name;
    double WidthPt, HeightPt;
    int XDPI, YDPI;
    TPdfPrintArea Area;
    TPdfPageOptions Options;
    std::int32_t X, Y, Width, Height;
    std::uint8_t Rotation;
    TPdfOrientation Orientation;
};

TEST(PdfPlacement, PlacesEachPageAsItsOptionsSay)
{
    const std::vector<TRow> rows = {
        // Page size in pixels: points / 72 × the resolution of each axis.
        { "letter at 600x600 dpi", 612, 792, 600, 600, Big600, Actual(), 0, 0, 5100, 6600, 0, Keep },
        { "letter at 600x1200 dpi", 612, 792, 600, 1200, Big600x1200, Actual(), 0, 0, 5100, 13200, 0, Keep },

        // Fit: the smaller ratio, always centred; rotation 1 crosses the box.
        { "fit upright", 612, 792, 600, 600, Letter600, Fit(), 0, 94, 4800, 6212, 0, Keep },
        { "fit with rotation 1", 612, 792, 600, 600, Letter600, With(Fit(), 1), 0, 1346, 4800, 3709, 1,
          Keep },
        { "fit with rotation 2 stays upright", 612, 792, 600, 600, Letter600, With(Fit(), 2), 0, 94, 4800,
          6212, 2, Keep },
        { "fit with rotation 3", 612, 792, 600, 600, Letter600, With(Fit(), 3), 0, 1346, 4800, 3709, 3,
          Keep },
        { "fit, auto-rotation, landscape page", 792, 612, 600, 600, Letter600, With(Fit(), 0, true), 0, 94,
          4800, 6212, 3, Keep },
        { "fit, auto-rotation, portrait page after it", 612, 792, 600, 600, Letter600, With(Fit(), 0, true),
          0, 94, 4800, 6212, 0, Keep },
        { "fit, auto-rotation is off with a rotation", 792, 612, 600, 600, Letter600, With(Fit(), 2, true), 0,
          1346, 4800, 3709, 2, Keep },

        // Actual size with auto-rotation: the page turns to the area's shape.
        { "actual, auto, portrait page, tall area", 100, 200, 72, 72, Tall72, With(Actual(), 0, true), 0, 0,
          100, 200, 0, Portrait },
        { "actual, auto, portrait page, wide area", 100, 200, 72, 72, Wide72, With(Actual(), 0, true), 0, 0,
          200, 100, 3, Landscape },
        { "actual, auto, landscape page, wide area", 200, 100, 72, 72, Wide72, With(Actual(), 0, true), 0, 0,
          200, 100, 0, Landscape },
        { "actual, auto, landscape page, tall area", 200, 100, 72, 72, Tall72, With(Actual(), 0, true), 0, 0,
          100, 200, 3, Portrait },
        { "actual, auto, portrait page, square area", 100, 200, 72, 72, Square72, With(Actual(), 0, true), 0,
          0, 200, 100, 3, Landscape },
        { "actual, auto, landscape page, square area", 200, 100, 72, 72, Square72, With(Actual(), 0, true), 0,
          0, 100, 200, 3, Portrait },
        { "actual, auto-rotation is off with a rotation", 100, 200, 72, 72, Wide72, With(Actual(), 2, true),
          0, 0, 100, 200, 2, Keep },
        { "actual, rotation 1 crosses the box", 100, 200, 72, 72, Tall72, With(Actual(), 1), 0, 0, 200, 100,
          1, Keep },

        // Scale: the box shrinks about the centre of the actual-size box.
        { "scale 50", 200, 400, 72, 72, Large72, Scaled(50), 50, 100, 100, 200, 0, Keep },
        { "scale 150", 200, 400, 72, 72, Large72, Scaled(150), -50, -100, 300, 600, 0, Keep },

        // Paper test: within 2 pixels of the sheet the page goes to the sheet's origin.
        { "paper-sized page", 612, 792, 72, 72, Letter72, Actual(), -18, -36, 612, 792, 0, Keep },
        { "paper-sized page 2 px larger", 614, 794, 72, 72, Letter72, Actual(), -18, -36, 614, 794, 0, Keep },
        { "paper-sized page 2 px smaller", 610, 790, 72, 72, Letter72, Actual(), -18, -36, 610, 790, 0,
          Keep },
        { "page 3 px wider than the sheet", 615, 792, 72, 72, Letter72, Actual(), 0, 0, 615, 792, 0, Keep },
        // A wide page is compared across, so it matches a tall sheet and not a wide one.
        { "wide page on a tall sheet", 792, 612, 72, 72, Letter72, Actual(), -18, -36, 792, 612, 0, Keep },
        { "wide page on a wide sheet", 792, 612, 72, 72, LetterWide72, Actual(), 0, 0, 792, 612, 0, Keep },
        { "tall page on a wide sheet", 612, 792, 72, 72, LetterWide72, Actual(), 0, 0, 612, 792, 0, Keep },

        // Centring of actual-size pages, per axis.
        { "centred both ways", 200, 400, 72, 72, Large72, Centred(true, true), 300, 300, 200, 400, 0, Keep },
        { "centred horizontally only", 200, 400, 72, 72, Large72, Centred(true, false), 300, 0, 200, 400, 0,
          Keep },
        { "centred vertically only", 200, 400, 72, 72, Large72, Centred(false, true), 0, 300, 200, 400, 0,
          Keep },
        { "no centring without auto_center", 200, 400, 72, 72, Large72, Centred(true, true, false), 0, 0, 200,
          400, 0, Keep },
        { "centred, then scaled", 200, 400, 72, 72, Large72,
          [] {
              auto o = Centred(true, true);
              o.Scale = 50;
              return o;
          }(),
          350, 400, 100, 200, 0, Keep },
        // A paper-sized page is centred on the sheet, not moved by half the margins once more.
        { "paper-sized page centred", 612, 792, 72, 72, Letter72, Centred(true, true), -18, -36, 612, 792, 0,
          Keep },
        { "paper-sized page centred, uneven margins", 612, 792, 72, 72, LetterUneven72, Centred(true, true),
          -10, -20, 612, 792, 0, Keep },
        { "page 1 px smaller centred on the sheet", 611, 791, 72, 72, Letter72, Centred(true, true), -18, -36,
          611, 791, 0, Keep },

        // Halves round to the even neighbour: 100.5 → 100, 201.5 → 202, 300.5 → 300, 301.5 → 302.
        { "half-even box", 100.5, 201.5, 72, 72, Large72, Actual(), 0, 0, 100, 202, 0, Keep },
        { "half-even centring", 200, 400, 72, 72, Odd72, Centred(true, true), 300, 302, 200, 400, 0, Keep },

        // A custom 4 x 6 inch paper at 300 dpi: 1200 x 1800 pixels without margins.
        { "custom paper, page of its size", 288, 432, 300, 300, CustomPdfPrintArea(4, 6, 300, 300), Actual(),
          0, 0, 1200, 1800, 0, Keep },
        { "custom paper, fit", 612, 792, 300, 300, CustomPdfPrintArea(4, 6, 300, 300), Fit(), 0, 124, 1200,
          1553, 0, Keep },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TPdfPlacement p
            = PlacePdfPage(row.WidthPt, row.HeightPt, row.XDPI, row.YDPI, row.Area, row.Options);
        EXPECT_EQ(p.X, row.X);
        EXPECT_EQ(p.Y, row.Y);
        EXPECT_EQ(p.Width, row.Width);
        EXPECT_EQ(p.Height, row.Height);
        EXPECT_EQ(p.Rotation, row.Rotation);
        EXPECT_EQ(p.Orientation, row.Orientation);
    }
}

TEST(PdfPlacement, CustomPaperAreaHasNoMargins)
{
    const TPdfPrintArea area = CustomPdfPrintArea(4, 6, 300, 300);
    EXPECT_EQ(area.Width, 1200);
    EXPECT_EQ(area.Height, 1800);
    EXPECT_EQ(area.Paper.PhysicalRect, (TRect { 0, 0, 1200, 1800 }));
    EXPECT_EQ(area.Paper.WorkRect, (TRect { 0, 0, 1200, 1800 }));
    // Unrounded sizes stay as they are; the rectangles round half to even.
    const TPdfPrintArea odd = CustomPdfPrintArea(0.5, 1.5, 301, 300);
    EXPECT_EQ(odd.Width, 150.5);
    EXPECT_EQ(odd.Paper.PhysicalRect, (TRect { 0, 0, 150, 450 }));
}

TEST(PdfPlacement, RefusesPagesAndScalesItCannotPlace)
{
    struct TCase
    {
        const char* Name;
        double WidthPt, HeightPt;
        int DPI;
        std::int32_t Scale;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        { "scale 0", 612, 792, 600, 0, "FileInfo invalid. Scale out of range" },
        { "scale above the cap", 612, 792, 600, kMaxPdfScale + 1, "FileInfo invalid. Scale out of range" },
        { "scale at the cap", 612, 792, 600, kMaxPdfScale, "" },
        { "scale whose box leaves the pixel range", 14400, 14400, 400000, 100 * 100,
          "FileInfo invalid. Scale out of range" },
        { "page without a width", 0, 792, 600, 100, "Page does not exist or data error" },
        { "page of negative size", 612, -1, 600, 100, "Page does not exist or data error" },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPdfPageOptions options;
        options.Scale = c.Scale;
        const std::string failure
            = Failure([&] { PlacePdfPage(c.WidthPt, c.HeightPt, c.DPI, c.DPI, Big600, options); });
        EXPECT_EQ(failure, c.Expected.empty() ? "<nothing raised>" : c.Expected);
    }
}

} // namespace
} // namespace lark
