// Where image files and TIFF pages go on the printed page, in printer pixels: the placement that
// an image file's name asks for (or the fit into the printable area), and the box, origin and
// turn of a TIFF page. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "printers/PaperSize.h"

namespace lark {

// The resolution taken for an image that gives none.
inline constexpr double DefaultImageDpi = 72;

// The options in an image file's name, in printer pixels: "PW=", "PH=", "PX=", "PY=" (inches,
// digits with at most one "."), "PO=" (one character).
struct TImageNameOptions
{
    std::int32_t Width = 0, Height = 0, Left = 0, Top = 0;
    // 'L' landscape, 'P' portrait; anything else (0: none) leaves the orientation alone.
    char Orientation = 0;
};

// Reads the options from the last component of path, case-sensitively, the first occurrence of
// each. Raises EConvertError for a number that is only "." and for lengths beyond the 32-bit
// range.
TImageNameOptions ParseImageNameOptions(const std::string& path, int xdpi, int ydpi);

// The rectangle of an image of width x height pixels at its resolution (dots per inch; 0 counts as
// DefaultImageDpi): the options' own when they give a width and a height, else the image at its
// printed size scaled up or down to touch the area on one axis, at the area's top-left.
TRect PlaceImage(const TImageNameOptions& options,
                 unsigned width,
                 unsigned height,
                 double horizontalDpi,
                 double verticalDpi,
                 int xdpi,
                 int ydpi,
                 double areaWidth,
                 double areaHeight);

struct TTifPageOptions
{
    // Quarter turns: 0 none, 1 clockwise, 2 half, 3 counter-clockwise.
    int PageRotation = 0;
    // 0 actual size, 1 fit to the printable area.
    int Sizing = 0;
    bool AutoRotate = false;
    bool AutoCenter = false;
};

struct TTifPlacement
{
    // Degrees counter-clockwise for the image binding's ToBitmap.
    int Angle = 0;
    TRect Rect;
};

// The turn and rectangle of a page of width x height pixels at its resolution (0 counts as
// DefaultImageDpi) in an area of areaWidth x areaHeight printer pixels.
TTifPlacement PlaceTifPage(unsigned width,
                           unsigned height,
                           double horizontalDpi,
                           double verticalDpi,
                           int xdpi,
                           int ydpi,
                           double areaWidth,
                           double areaHeight,
                           const TTifPageOptions& options);

} // namespace lark
