// The printer canvas draws in printer pixels on the cairo context it is given, and sizes text
// at the printer's resolution.
#include <memory>

#include <cairo.h>

#include <gtest/gtest.h>

#include "printers/RecordingPrinter.h"

namespace lark::test {
namespace {

// Draws with a scripted printer's canvas on a cairo image in memory and reads the pixels back,
// then measures text at several resolutions. The image and its context belong to unique_ptrs with
// the two cairo deleters, and PixelAt gives the colour of one point. Drawing needs a handle set
// between BeginDoc and EndDoc, while measuring text needs neither a handle nor a document.
struct TSurfaceDeleter
{
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TCairoDeleter
{
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

std::uint32_t PixelAt(cairo_surface_t* surface, int x, int y)
{
    // Cairo may hold back drawing, so the surface is flushed before its memory is read.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // RGB24 keeps a pixel in a 32-bit word whose top byte is unused, hence the mask.
    return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
}

TEST(PrinterCanvas, DrawsOnItsHandleOnlyWhilePrinting)
{
    TRecordingPrinter::TScript script;
    script.Printers = { "Alpha" };
    TRecordingPrinter printer(script);
    std::unique_ptr<cairo_surface_t, TSurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 40));
    std::unique_ptr<cairo_t, TCairoDeleter> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());

    printer.BeginDoc();
    TPrinterCanvas& canvas = printer.GetCanvas();
    canvas.SetHandle(cr.get());
    canvas.SetBrush({ 0x0000FF, false });
    // The numbers are left, top, right and bottom. Taken as width and height, the area would reach
    // 30 and cover the point (25, 25), which must stay white.
    canvas.FillRect({ 10, 10, 20, 20 });
    canvas.SetPen({ 0xFF0000, 1 });
    canvas.MoveTo(0, 30);
    canvas.LineTo(40, 30);
    EXPECT_EQ(PixelAt(surface.get(), 15, 15), 0x0000FFu);
    EXPECT_EQ(PixelAt(surface.get(), 25, 25), 0xFFFFFFu);
    EXPECT_EQ(PixelAt(surface.get(), 5, 30) & 0xFF0000u, 0xFF0000u);
    canvas.SetHandle(nullptr);
    printer.EndDoc();
    EXPECT_TRUE(printer.Called("Canvas.FillRect(10,10,20,20)"));
    // After EndDoc the canvas refuses to draw and raises.
    EXPECT_THROW(canvas.FillRect({ 0, 0, 5, 5 }), EPrinter);
}

TEST(PrinterCanvas, TextSizeFollowsTheFontResolution)
{
    TRecordingPrinter printer;
    TPrinterCanvas& canvas = printer.GetCanvas();
    canvas.SetFontResolution(300);
    const int at300 = canvas.TextWidth("Larkspur printing");
    canvas.SetFontResolution(600);
    const int at600 = canvas.TextWidth("Larkspur printing");
    ASSERT_GT(at300, 0);
    // The cast avoids an integer division, which would turn 599 / 300 into 1. The tolerance leaves
    // room for glyph widths rounded to pixels.
    EXPECT_NEAR(static_cast<double>(at600) / at300, 2.0, 0.2);
    EXPECT_GT(canvas.TextHeight("Xg"), 0);

    // 300 x 600 dpi: as wide in pixels as at 300 dpi, twice as tall.
    canvas.SetResolution(300, 300);
    const int width300 = canvas.TextWidth("Larkspur printing");
    const int height300 = canvas.TextHeight("Larkspur printing");
    canvas.SetResolution(300, 600);
    EXPECT_NEAR(static_cast<double>(canvas.TextWidth("Larkspur printing")) / width300, 1.0, 0.1);
    EXPECT_NEAR(static_cast<double>(canvas.TextHeight("Larkspur printing")) / height300, 2.0, 0.2);
}

} // namespace
} // namespace lark::test
