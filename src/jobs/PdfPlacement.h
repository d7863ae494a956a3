// Where a PDF page lands on the printed sheet: the drawing box, its origin and the quarter turns
// of the page, from the page's size in points, the printer's resolution, the printable area and
// the file's sizing options. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>

#include "printers/PaperSize.h"

namespace lark {

// The largest "scale" percentage a PDF page is drawn at. Beyond it the box of an ordinary page
// at an ordinary resolution leaves the range of printer pixels.
inline constexpr std::int32_t kMaxPdfScale = 10000;

struct TPdfPageOptions
{
    // Quarter turns: 0 none, 1 clockwise, 2 half, 3 counter-clockwise.
    std::uint8_t PageRotation = 0;
    // 0 actual size, 1 fit to the printable area.
    std::int32_t Sizing = 0;
    // Percent, for actual size.
    std::int32_t Scale = 100;
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterH = true;
    bool AutoCenterV = true;
};

// The printable area in printer pixels: its size (a custom paper's is not rounded) and the
// paper's physical and work rectangles.
struct TPdfPrintArea
{
    double Width = 0;
    double Height = 0;
    TPaperRect Paper;
};

enum class TPdfOrientation : std::int32_t
{
    Keep = -1,
    Portrait = 0,
    Landscape = 1
};

struct TPdfPlacement
{
    // The box in printer pixels, relative to the printable area's top-left.
    std::int32_t X = 0, Y = 0, Width = 0, Height = 0;
    // Quarter turns of the page inside the box, numbered as in TPdfPageOptions.
    std::uint8_t Rotation = 0;
    // What the printer's orientation is to be set to for this page.
    TPdfOrientation Orientation = TPdfOrientation::Keep;
    // The page has the paper's size, so the box is placed against the paper's edges.
    bool PaperSized = false;
};

// A custom paper of the given size in inches: XDPI × width by YDPI × height, no margins.
TPdfPrintArea CustomPdfPrintArea(double widthInches, double heightInches, int xdpi, int ydpi);

// Places one page of widthPt × heightPt points. Raises ELarkError "Page does not exist or data
// error" for a page without a positive size, ELarkError "FileInfo invalid. Scale out of range"
// for a scale outside 1..kMaxPdfScale or one whose box leaves the 32-bit range, and
// EConvertError for any other box that does.
TPdfPlacement PlacePdfPage(double widthPt,
                           double heightPt,
                           int xdpi,
                           int ydpi,
                           const TPdfPrintArea& area,
                           const TPdfPageOptions& options);

} // namespace lark
