/*
 * Makes single-colour images in memory for saving as PNG or multi-page TIFF, and supplies a
 * printer that logs what is drawn on it. The printer's canvas factory hands out a canvas that
 * appends to the printer's own call list, so stretched images appear in sequence with the other
 * recorded calls. Tests then query that list by prefix or by exact text. Image writing and folder
 * creation report failure by throwing, while folder removal stays silent.
 */
#include "jobs/DrawnFileFixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <FreeImage.h>
#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lark::test {

namespace {

namespace fs = std::filesystem;

// The caller owns the returned bitmap and must unload it. Colour is 0xRRGGBB: 0x00FF00 gives red
// 0, green 255, blue 0, because each cast keeps the low byte of the shifted value.
FIBITMAP* MakeImage(const TFixtureImage& image)
{
    FIBITMAP* dib = FreeImage_Allocate(static_cast<int>(image.Width), static_cast<int>(image.Height), 24);
    if (!dib)
        throw std::runtime_error("FreeImage_Allocate failed");
    RGBQUAD color {};
    color.rgbRed = static_cast<BYTE>(image.Color >> 16);
    color.rgbGreen = static_cast<BYTE>(image.Color >> 8);
    color.rgbBlue = static_cast<BYTE>(image.Color);
    FreeImage_FillBackground(dib, &color, 0);
    // FreeImage stores resolution per metre and an inch is 0.0254 m, so 300 dpi becomes 11811.
    const auto perMetre = static_cast<unsigned>(std::lround(image.Dpi / 0.0254));
    FreeImage_SetDotsPerMeterX(dib, perMetre);
    FreeImage_SetDotsPerMeterY(dib, perMetre);
    return dib;
}

} // namespace

void TStretchCanvas::StretchDraw(const TRect& rect, cairo_surface_t* image)
{
    TPrinterCanvas::StretchDraw(rect, image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    FRecorder.Calls.push_back("Canvas.StretchDraw(" + std::to_string(rect.Left) + ","
                              + std::to_string(rect.Top) + "," + std::to_string(rect.Right) + ","
                              + std::to_string(rect.Bottom) + ";" + std::to_string(width) + "x"
                              + std::to_string(height) + ")");
    // Cairo may hold pending drawing, so the surface is flushed before its memory is read
    // directly.
    cairo_surface_flush(image);
    const unsigned char* row
        = cairo_image_surface_get_data(image) + cairo_image_surface_get_stride(image) * (height / 2);
    std::uint32_t pixel = 0;
    std::copy_n(row + 4 * (width / 2), 4, reinterpret_cast<unsigned char*>(&pixel));
    // The pixel is copied as a native-endian 32-bit value; the mask drops the top byte and leaves
    // 0xRRGGBB.
    CentreColors.push_back(pixel & 0xFFFFFF);
}

TTurningPrinter::TTurningPrinter(int xdpi, int ydpi)
    : TRecordingPrinter([&] {
          TScript script;
          script.Printers = { "Alpha" };
          script.Papers = { { "A4", 9 } };
          script.XDPI = xdpi;
          script.YDPI = ydpi;
          return script;
      }())
{
    // The printer receives ownership of the canvas, while Canvas keeps a plain pointer to the
    // latest one and is usable just as long as that canvas lives.
    CanvasClass = [this](TPrinter&) {
        auto canvas = std::make_unique<TStretchCanvas>(*this);
        Canvas = canvas.get();
        return canvas;
    };
    SetPrinter("Alpha");
}

int TTurningPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect)
{
    const int result = TRecordingPrinter::DoGetPaperRect(name, rect);
    // A negative result passes through with the rectangles untouched.
    if (result >= 0 && Orientation == 1) {
        rect.PhysicalRect = { 0, 0, 2000, 1000 };
        rect.WorkRect = { 20, 10, 1980, 990 };
    }
    return result;
}

std::vector<std::string> TTurningPrinter::CallsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> found;
    for (const std::string& call : Calls)
        if (call.rfind(prefix, 0) == 0)
            found.push_back(call);
    return found;
}

int TTurningPrinter::Count(const std::string& call) const
{
    return static_cast<int>(std::count(Calls.begin(), Calls.end(), call));
}

TTestFolder::TTestFolder(const std::string& name)
    : FPath(fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid())))
{
    fs::create_directories(FPath);
}

TTestFolder::~TTestFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

void WriteFixturePng(const std::string& path, const TFixtureImage& image)
{
    FIBITMAP* dib = MakeImage(image);
    const bool saved = FreeImage_Save(FIF_PNG, dib, path.c_str(), 0);
    // Unloading comes before the check so that a failed save does not leak the bitmap.
    FreeImage_Unload(dib);
    if (!saved)
        throw std::runtime_error("cannot write " + path);
}

void WriteFixtureTiff(const std::string& path, const std::vector<TFixtureImage>& pages)
{
    FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, FALSE, 0);
    if (!file)
        throw std::runtime_error("cannot create " + path);
    for (const TFixtureImage& page : pages) {
        FIBITMAP* dib = MakeImage(page);
        FreeImage_AppendPage(file, dib);
        FreeImage_Unload(dib);
    }
    // Pages are written out on closing, so a write failure shows up here, and the compression flag
    // belongs to this call.
    if (!FreeImage_CloseMultiBitmap(file, TIFF_DEFLATE))
        throw std::runtime_error("cannot write " + path);
}

} // namespace lark::test
