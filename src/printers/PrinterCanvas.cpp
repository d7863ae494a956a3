/*
 * Paints lines, boxes, text and images on the cairo context the printer object sets as the handle,
 * and measures text with or without one. Drawing calls and setters for pen, brush and font first
 * run Changing, which refuses them outside a document; without a handle they then draw nothing.
 * Pen, brush, font and pen position live in the canvas and are applied at each drawing call, so
 * they survive a change of page context. Painting and measuring share MakeLayout and the
 * horizontal text scale, which keeps measured sizes in line with drawn text.
 */
#include "printers/PrinterCanvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/CairoHandles.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

struct TLayoutDeleter
{
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using TLayout = std::unique_ptr<PangoLayout, TLayoutDeleter>;

struct TFontDescriptionDeleter
{
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using TFontDescription = std::unique_ptr<PangoFontDescription, TFontDescriptionDeleter>;

// Splits 0xRRGGBB into cairo's 0 to 1 range: 0xFF8000 gives 1.0, about 0.502 and 0.
void SetColor(cairo_t* cr, std::uint32_t color)
{
    cairo_set_source_rgb(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                         (color & 0xFF) / 255.0);
}

// Builds a fresh layout for one font and text. The context takes over the transformation cr has at
// this moment, so a caller that scales must do so first.
TLayout MakeLayout(cairo_t* cr, const TPrinterCanvas::TFont& font, const std::string& text)
{
    TLayout layout(pango_cairo_create_layout(cr));
    // Sets how points become pixels: 10 points at 600 per inch are about 83 pixels. A value of
    // zero or less falls back to 72, where a point is a pixel.
    pango_cairo_context_set_resolution(pango_layout_get_context(layout.get()),
                                       font.PixelsPerInch > 0 ? font.PixelsPerInch : 72);
    // The layout must be told that its context was altered after it was created.
    pango_layout_context_changed(layout.get());
    TFontDescription desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), font.Name.c_str());
    // Pango counts in 1/1024 of a point, so fractional sizes survive: 10.5 becomes 10752.
    pango_font_description_set_size(desc.get(), static_cast<int>(font.Size * PANGO_SCALE));
    pango_font_description_set_weight(desc.get(), font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc.get(), font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), desc.get());
    if (font.Underline || font.Strikethrough) {
        PangoAttrList* attributes = pango_attr_list_new();
        // The list takes ownership of each inserted attribute, and the layout holds its own
        // reference to the list, so only the list is released here.
        if (font.Underline)
            pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.Strikethrough)
            pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout.get(), attributes);
        pango_attr_list_unref(attributes);
    }
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
}

} // namespace

TPrinterCanvas::TPrinterCanvas(TPrinter& printer) : FPrinter(printer) { }

TPrinterCanvas::~TPrinterCanvas() = default;

void TPrinterCanvas::Changing()
{
    FPrinter.CheckPrinting(true);
}

void TPrinterCanvas::SetFont(const TFont& font)
{
    Changing();
    // The whole record is replaced, PixelsPerInch included. A caller that wants to keep the
    // device's resolution should start from a copy of Font().
    FFont = font;
}

void TPrinterCanvas::SetPen(const TPen& pen)
{
    Changing();
    FPen = pen;
}

void TPrinterCanvas::SetBrush(const TBrush& brush)
{
    Changing();
    FBrush = brush;
}

// Does not pass through Changing, so it works before a document begins. At 1200 by 600 dpi fonts
// are sized for 600 and the scale is 2.0; a resolution that is not positive gives 1.0.
void TPrinterCanvas::SetResolution(int xdpi, int ydpi)
{
    FFont.PixelsPerInch = ydpi;
    FTextXScale = (xdpi > 0 && ydpi > 0) ? static_cast<double>(xdpi) / ydpi : 1.0;
}

void TPrinterCanvas::ReselectObjects()
{
    if (!FHandle)
        return;
    // A width of zero or less is drawn one pixel wide, here and in the drawing calls. The font is
    // not set, because each text layout carries it.
    cairo_set_line_width(FHandle, FPen.Width > 0 ? FPen.Width : 1);
    SetColor(FHandle, FPen.Color);
}

void TPrinterCanvas::MoveTo(int x, int y)
{
    Changing();
    FPenX = x;
    FPenY = y;
}

void TPrinterCanvas::LineTo(int x, int y)
{
    Changing();
    if (FHandle) {
        // Drops any path left on the context, for instance by a renderer using Handle(), which the
        // stroke would otherwise draw too.
        cairo_new_path(FHandle);
        cairo_move_to(FHandle, FPenX, FPenY);
        cairo_line_to(FHandle, x, y);
        cairo_set_line_width(FHandle, FPen.Width > 0 ? FPen.Width : 1);
        SetColor(FHandle, FPen.Color);
        cairo_stroke(FHandle);
    }
    // The position advances even without a handle, so that successive calls join up as a polyline.
    FPenX = x;
    FPenY = y;
}

void TPrinterCanvas::Rectangle(const TRect& rect)
{
    Changing();
    if (!FHandle)
        return;
    cairo_new_path(FHandle);
    cairo_rectangle(FHandle, rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top);
    if (!FBrush.Clear) {
        SetColor(FHandle, FBrush.Color);
        // Keeps the path for the outline, which is stroked afterwards so that it lies on top of
        // the fill.
        cairo_fill_preserve(FHandle);
    }
    cairo_set_line_width(FHandle, FPen.Width > 0 ? FPen.Width : 1);
    SetColor(FHandle, FPen.Color);
    cairo_stroke(FHandle);
}

void TPrinterCanvas::FillRect(const TRect& rect)
{
    Changing();
    if (!FHandle || FBrush.Clear)
        return;
    cairo_new_path(FHandle);
    cairo_rectangle(FHandle, rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top);
    SetColor(FHandle, FBrush.Color);
    cairo_fill(FHandle);
}

void TPrinterCanvas::TextOut(int x, int y, const std::string& text)
{
    Changing();
    if (!FHandle)
        return;
    cairo_save(FHandle);
    // Moving the origin first keeps x itself unscaled; only the glyphs and their advances are
    // widened.
    cairo_translate(FHandle, x, y);
    cairo_scale(FHandle, FTextXScale, 1.0);
    TLayout layout = MakeLayout(FHandle, FFont, text);
    SetColor(FHandle, FFont.Color);
    cairo_move_to(FHandle, 0, 0);
    pango_cairo_show_layout(FHandle, layout.get());
    cairo_restore(FHandle);
    // The pen position goes to the start of the text, not to its end.
    FPenX = x;
    FPenY = y;
}

void TPrinterCanvas::StretchDraw(const TRect& rect, cairo_surface_t* image)
{
    Changing();
    if (!FHandle || !image)
        return;
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    // Subtracting as doubles avoids integer overflow for extreme coordinates.
    const double boxWidth = double(rect.Right) - rect.Left;
    const double boxHeight = double(rect.Bottom) - rect.Top;
    if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0)
        return;
    cairo_save(FHandle);
    cairo_new_path(FHandle);
    // The clip is set before the scaling, while units are still page pixels. It is needed because
    // the padded source below has no outer edge and would cover the whole page.
    cairo_rectangle(FHandle, rect.Left, rect.Top, boxWidth, boxHeight);
    cairo_clip(FHandle);
    cairo_translate(FHandle, rect.Left, rect.Top);
    // A 200 by 100 image in a 400 by 300 box is scaled by 2 and 3.
    cairo_scale(FHandle, boxWidth / width, boxHeight / height);
    cairo_set_source_surface(FHandle, image, 0, 0);
    // Repeats the border pixels outwards, so that smoothing at the edges does not blend with
    // transparency.
    cairo_pattern_set_extend(cairo_get_source(FHandle), CAIRO_EXTEND_PAD);
    cairo_paint(FHandle);
    cairo_restore(FHandle);
}

struct TFontMeasurer::TImpl
{
    // Measuring needs no page: a small image surface gives the same layout at the resolution.
    TCairoSurfaceHandle Surface { cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1) };
    // Must stay declared after Surface, which it is created from; members are initialised in
    // declaration order and destroyed in reverse.
    TCairoHandle Scratch { cairo_create(Surface.get()) };
    TLayout Layout;
};

TFontMeasurer::TFontMeasurer(const TPrinterCanvas::TFont& font) : F(std::make_unique<TImpl>())
{
    F->Layout = MakeLayout(F->Scratch.get(), font, "");
}

TFontMeasurer::~TFontMeasurer() = default;

// Swaps just the text, so the font set-up done by the constructor serves any number of calls.
void TFontMeasurer::Measure(const std::string& text, int& width, int& height)
{
    pango_layout_set_text(F->Layout.get(), text.data(), static_cast<int>(text.size()));
    pango_layout_get_pixel_size(F->Layout.get(), &width, &height);
}

// Usable outside a document, as it skips Changing. Both branches measure unscaled text; the width
// is then scaled as TextOut does and rounded: 101 at 1.5 gives 151.5, hence 152.
void TPrinterCanvas::TextSize(const std::string& text, int& width, int& height)
{
    if (FHandle) {
        TLayout layout = MakeLayout(FHandle, FFont, text);
        pango_layout_get_pixel_size(layout.get(), &width, &height);
    } else {
        TFontMeasurer(FFont).Measure(text, width, height);
    }
    width = static_cast<int>(width * FTextXScale + 0.5);
}

int TPrinterCanvas::TextWidth(const std::string& text)
{
    int w = 0, h = 0;
    TextSize(text, w, h);
    return w;
}

int TPrinterCanvas::TextHeight(const std::string& text)
{
    int w = 0, h = 0;
    TextSize(text, w, h);
    return h;
}

void TPrinterCanvas::BeginDoc()
{
    FPageNumber = 1;
}

void TPrinterCanvas::NewPage()
{
    // A virtual call, so a derived canvas that overrides BeginPage is reached from here as well.
    BeginPage();
}

void TPrinterCanvas::BeginPage()
{
    ++FPageNumber;
    // Takes effect only if the new page's handle is already set.
    ReselectObjects();
}

// Nothing is held per page or document here; this and EndDoc are hooks for derived canvases.
void TPrinterCanvas::EndPage() { }

void TPrinterCanvas::EndDoc() { }

} // namespace lark
