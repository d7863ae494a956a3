// Placement of PDF pages on the printable area.
#include "jobs/PdfPlacement.h"

#include <algorithm>
#include <cstdlib>

#include "common/Errors.h"
#include "common/Rounding.h"

namespace lark {

namespace {

const char* const ScaleOutOfRange = "FileInfo invalid. Scale out of range";

// Within this many pixels on both axes a page counts as being of the paper's size.
constexpr std::int32_t PaperSlack = 2;

bool Crossed(std::uint8_t rotation)
{
    return rotation == 1 || rotation == 3;
}

bool HasPaperSize(std::int32_t w, std::int32_t h, const TRect& physical)
{
    const std::int64_t pw = std::int64_t(physical.Right) - physical.Left;
    const std::int64_t ph = std::int64_t(physical.Bottom) - physical.Top;
    const auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= PaperSlack; };
    // An upright page is compared side by side, any other page across.
    if (w < h)
        return near(w, pw) && near(h, ph);
    return near(w, ph) && near(h, pw);
}

void PlaceToFit(double pw, double ph, const TPdfPrintArea& area, TPdfPlacement& place)
{
    const double W = area.Width, H = area.Height;
    if (Crossed(place.Rotation)) {
        const double s = std::min(W / ph, H / pw);
        place.Width = RoundToInt32(ph * s);
        place.Height = RoundToInt32(pw * s);
    } else {
        const double s = std::min(W / pw, H / ph);
        place.Width = RoundToInt32(pw * s);
        place.Height = RoundToInt32(ph * s);
    }
    place.X = RoundToInt32((W - place.Width) * 0.5);
    place.Y = RoundToInt32((H - place.Height) * 0.5);
}

void PlaceAtActualSize(double pw,
                       double ph,
                       bool autoRotate,
                       bool landscapePage,
                       const TPdfPrintArea& area,
                       TPdfPlacement& place)
{
    const double W = area.Width, H = area.Height;
    bool crossed = Crossed(place.Rotation);
    if (autoRotate) {
        // The page turns to the area's shape; the printer follows the area, which only changes
        // anything for a square area.
        const bool areaLandscape = landscapePage ? W > H : W >= H;
        crossed = landscapePage != areaLandscape;
        place.Rotation = crossed ? 3 : 0;
        place.Orientation = areaLandscape ? TPdfOrientation::Landscape : TPdfOrientation::Portrait;
    }
    place.Width = RoundToInt32(crossed ? ph : pw);
    place.Height = RoundToInt32(crossed ? pw : ph);
    place.X = 0;
    place.Y = 0;

    const TRect& physical = area.Paper.PhysicalRect;
    const TRect& work = area.Paper.WorkRect;
    place.PaperSized = HasPaperSize(RoundToInt32(pw), RoundToInt32(ph), physical);
    if (place.PaperSized) {
        // On the paper's own origin, so that the content lines up with the sheet's edges.
        place.X = -work.Left;
        place.Y = -work.Top;
    }
}

// A paper-sized page is centred on the sheet: centring it on the printable area from the sheet's
// origin would move it by half the margins once more.
void Centre(const TPdfPrintArea& area, const TPdfPageOptions& options, TPdfPlacement& place)
{
    if (!options.AutoCenter)
        return;
    const TRect& physical = area.Paper.PhysicalRect;
    const double spanW = place.PaperSized ? double(physical.Right) - physical.Left : area.Width;
    const double spanH = place.PaperSized ? double(physical.Bottom) - physical.Top : area.Height;
    if (options.AutoCenterH)
        place.X += RoundToInt32((spanW - place.Width) * 0.5);
    if (options.AutoCenterV)
        place.Y += RoundToInt32((spanH - place.Height) * 0.5);
}

void ApplyScale(std::int32_t scale, TPdfPlacement& place)
{
    const double sW = scale / 100.0 * place.Width;
    const double sH = scale / 100.0 * place.Height;
    try {
        // The scaled box keeps the centre of the actual-size one.
        const std::int32_t x = RoundToInt32(place.X + double(RoundToInt32((place.Width - sW) * 0.5)));
        const std::int32_t y = RoundToInt32(place.Y + double(RoundToInt32((place.Height - sH) * 0.5)));
        place.Width = RoundToInt32(sW);
        place.Height = RoundToInt32(sH);
        place.X = x;
        place.Y = y;
    } catch (const EConvertError&) {
        throw ELarkError(ScaleOutOfRange);
    }
}

} // namespace

TPdfPrintArea CustomPdfPrintArea(double widthInches, double heightInches, int xdpi, int ydpi)
{
    TPdfPrintArea area;
    area.Width = xdpi * widthInches;
    area.Height = ydpi * heightInches;
    const TRect whole { 0, 0, RoundToInt32(area.Width), RoundToInt32(area.Height) };
    area.Paper.PhysicalRect = whole;
    area.Paper.WorkRect = whole;
    return area;
}

TPdfPlacement PlacePdfPage(double widthPt,
                           double heightPt,
                           int xdpi,
                           int ydpi,
                           const TPdfPrintArea& area,
                           const TPdfPageOptions& options)
{
    if (!(widthPt > 0 && heightPt > 0))
        throw ELarkError("Page does not exist or data error");
    if (options.Scale < 1 || options.Scale > kMaxPdfScale)
        throw ELarkError(ScaleOutOfRange);
    const double pw = widthPt / 72.0 * xdpi;
    const double ph = heightPt / 72.0 * ydpi;
    const bool autoRotate = options.AutoRotate && options.PageRotation == 0;
    const bool landscapePage = widthPt > heightPt;

    TPdfPlacement place;
    place.Rotation = options.PageRotation;
    if (options.Sizing == 1) {
        if (autoRotate)
            place.Rotation = landscapePage ? 3 : 0;
        PlaceToFit(pw, ph, area, place);
        return place;
    }
    PlaceAtActualSize(pw, ph, autoRotate, landscapePage, area, place);
    Centre(area, options, place);
    if (options.Scale != 100)
        ApplyScale(options.Scale, place);
    return place;
}

} // namespace lark
