/*
 * Works out rectangles in printer pixels from pixel counts, resolutions and the size of the area.
 * Lengths in a file name are inches times the printer's dpi, read by ParseImageNameOptions and
 * handed to PlaceImage, which falls back to a fit. PlaceTifPage settles the turn first, since the
 * box is measured on the turned page. Both placements start from PrintedLength, so images with
 * unequal resolutions keep their true proportions.
 */
#include "jobs/ImagePlacement.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/Errors.h"
#include "common/Rounding.h"

namespace lark {

namespace {

// The number after key in name (digits and at most one "."), in printer pixels; 0 when the key
// is missing or nothing follows it.
std::int32_t NameLength(const std::string& name, const char* key, int dpi)
{
    const std::size_t at = name.find(key);
    if (at == std::string::npos)
        return 0;
    std::string text;
    bool dot = false;
    // Each key is three characters long. A second dot ends the number, so "PW=4.25.jpg" reads
    // 4.25, and "PW=4.jpg" reads "4.", which still parses as 4.
    for (std::size_t i = at + 3; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.' && !dot)
            dot = true;
        else if (c < '0' || c > '9')
            break;
        text += c;
    }
    if (text.empty())
        return 0;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw EConvertError("'" + text + "' is not a valid floating point value");
    return RoundToInt32(value * dpi);
}

double KnownDpi(double dpi)
{
    // NaN, infinite and negative resolutions get the default as well as 0.
    return std::isfinite(dpi) && dpi > 0 ? dpi : DefaultImageDpi;
}

// A printed length of at least one pixel, so that the scale factors stay finite.
double PrintedLength(unsigned pixels, int dpi, double imageDpi)
{
    const std::int32_t length = RoundToInt32(pixels * static_cast<double>(dpi) / KnownDpi(imageDpi));
    return std::max<std::int32_t>(length, 1);
}

std::int32_t Centered(double area, std::int32_t box)
{
    // Negative when the box is larger than the area, so it overhangs both sides equally: area 2400
    // and box 3000 give -300.
    return RoundToInt32((area - box) * 0.5);
}

} // namespace

TImageNameOptions ParseImageNameOptions(const std::string& path, int xdpi, int ydpi)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    TImageNameOptions options;
    options.Width = NameLength(name, "PW=", xdpi);
    options.Height = NameLength(name, "PH=", ydpi);
    options.Left = NameLength(name, "PX=", xdpi);
    options.Top = NameLength(name, "PY=", ydpi);
    const std::size_t po = name.find("PO=");
    if (po != std::string::npos && po + 3 < name.size())
        options.Orientation = name[po + 3];
    return options;
}

TRect PlaceImage(const TImageNameOptions& options,
                 unsigned width,
                 unsigned height,
                 double horizontalDpi,
                 double verticalDpi,
                 int xdpi,
                 int ydpi,
                 double areaWidth,
                 double areaHeight)
{
    // Both lengths are needed; with only one of them, the position from the name is ignored as
    // well.
    if (options.Width > 0 && options.Height > 0) {
        const double right = static_cast<double>(options.Left) + options.Width;
        const double bottom = static_cast<double>(options.Top) + options.Height;
        return { options.Left, options.Top, RoundToInt32(right), RoundToInt32(bottom) };
    }
    const double w = PrintedLength(width, xdpi, horizontalDpi);
    const double h = PrintedLength(height, ydpi, verticalDpi);
    // The smaller ratio keeps the whole image inside: 3000 x 2000 in 2400 x 3000 takes 0.8 and
    // gives 2400 x 1600.
    const double scale = std::min(areaWidth / w, areaHeight / h);
    return { 0, 0, RoundToInt32(w * scale), RoundToInt32(h * scale) };
}

TTifPlacement PlaceTifPage(unsigned width,
                           unsigned height,
                           double horizontalDpi,
                           double verticalDpi,
                           int xdpi,
                           int ydpi,
                           double areaWidth,
                           double areaHeight,
                           const TTifPageOptions& options)
{
    // Indexed by clockwise quarter turns but holding counter-clockwise degrees, so one turn
    // clockwise is 270.
    static const int Angles[4] = { 0, 270, 180, 90 };
    const double w = PrintedLength(width, xdpi, horizontalDpi);
    const double h = PrintedLength(height, ydpi, verticalDpi);
    TTifPlacement place;
    bool crossed = false;
    if (options.AutoRotate && options.PageRotation == 0) {
        // Printed sizes are compared, not pixels: 1728 x 1100 at 204 x 98 dpi is about 8.5 x 11.2
        // inches, so it stays upright. The area's own shape plays no part, and a square page is
        // not turned.
        crossed = w > h;
        place.Angle = crossed ? 90 : 0;
    } else {
        // The mask keeps the index inside the table: 5 counts as 1.
        const int rotation = options.PageRotation & 3;
        place.Angle = Angles[rotation];
        crossed = rotation == 1 || rotation == 3;
    }
    // A quarter turn swaps the sides, so from here on the page is measured as it will lie on the
    // paper.
    const double across = crossed ? h : w, down = crossed ? w : h;
    std::int32_t boxWidth = 0, boxHeight = 0, x = 0, y = 0;
    if (options.Sizing == 1) {
        const double scale = std::min(areaWidth / across, areaHeight / down);
        boxWidth = RoundToInt32(across * scale);
        boxHeight = RoundToInt32(down * scale);
        // A fitted page is centred whatever AutoCenter says; that option matters only at actual
        // size, where the page otherwise starts at the area's top-left.
        x = Centered(areaWidth, boxWidth);
        y = Centered(areaHeight, boxHeight);
    } else {
        boxWidth = RoundToInt32(across);
        boxHeight = RoundToInt32(down);
        if (options.AutoCenter) {
            x = Centered(areaWidth, boxWidth);
            y = Centered(areaHeight, boxHeight);
        }
    }
    // The sums are made in double because two 32-bit values could overflow when added.
    place.Rect = { x, y, RoundToInt32(static_cast<double>(x) + boxWidth),
                   RoundToInt32(static_cast<double>(y) + boxHeight) };
    return place;
}

} // namespace lark
