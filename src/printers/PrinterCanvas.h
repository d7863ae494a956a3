// The canvas of a printer object, which drawn documents are painted on. Used with the printer
// object, on its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "printers/PaperSize.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace lark {

class TPrinter;

// The drawing surface of a printer: a cairo context in printer pixels with the origin at the
// printable area's top-left, text through Pango at the printer's resolution. Colours are
// 0xRRGGBB. Every drawing call and every change of pen, brush or font outside a document raises
// "Printer is not printing".
class TPrinterCanvas
{
public:
    struct TFont
    {
        std::string Name = "Sans";
        // Points.
        double Size = 10;
        bool Bold = false;
        bool Italic = false;
        bool Underline = false;
        bool Strikethrough = false;
        std::uint32_t Color = 0x000000;
        // Pixels per inch of the device; sizes in points come out right at this resolution.
        int PixelsPerInch = 72;
    };
    struct TPen
    {
        std::uint32_t Color = 0x000000;
        int Width = 1;
    };
    struct TBrush
    {
        std::uint32_t Color = 0xFFFFFF;
        // A clear brush fills nothing.
        bool Clear = false;
    };

    explicit TPrinterCanvas(TPrinter& printer);
    virtual ~TPrinterCanvas();
    TPrinterCanvas(const TPrinterCanvas&) = delete;
    TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

    TPrinter& Printer() const { return FPrinter; }

    const TFont& Font() const { return FFont; }
    const TPen& Pen() const { return FPen; }
    const TBrush& Brush() const { return FBrush; }
    void SetFont(const TFont& font);
    void SetPen(const TPen& pen);
    void SetBrush(const TBrush& brush);
    void SetFontResolution(int pixelsPerInch) { FFont.PixelsPerInch = pixelsPerInch; }
    // The device's resolution: fonts are sized with the vertical one, and text is widened by
    // xdpi / ydpi so that it keeps its shape on pixels that are not square.
    void SetResolution(int xdpi, int ydpi);

    virtual void MoveTo(int x, int y);
    virtual void LineTo(int x, int y);
    virtual void Rectangle(const TRect& rect);
    virtual void FillRect(const TRect& rect);
    virtual void TextOut(int x, int y, const std::string& text);
    virtual int TextWidth(const std::string& text);
    virtual int TextHeight(const std::string& text);
    // Paints the whole image stretched into rect (right and bottom exclusive). The page keeps its
    // own reference to the image, so the caller may release it at once.
    virtual void StretchDraw(const TRect& rect, cairo_surface_t* image);

    // The cairo context of the current page (none outside a document), for renderers that draw
    // into it directly; its user space is in printer pixels.
    cairo_t* Handle() const { return FHandle; }
    void SetHandle(cairo_t* handle) { FHandle = handle; }
    // Puts pen, brush and font on the current handle again (a new page starts with defaults).
    virtual void ReselectObjects();

    // Called by the printer object only.
    virtual void BeginDoc();
    virtual void NewPage();
    virtual void BeginPage();
    virtual void EndPage();
    virtual void EndDoc();

protected:
    // Runs before any drawing or change of pen, brush or font.
    virtual void Changing();

private:
    void TextSize(const std::string& text, int& width, int& height);

    TPrinter& FPrinter;
    cairo_t* FHandle = nullptr;
    TFont FFont;
    TPen FPen;
    TBrush FBrush;
    int FPenX = 0, FPenY = 0;
    double FTextXScale = 1.0;
    int FPageNumber = 0;
};

// Sizes in pixels of texts in one font, as a canvas draws them, without a canvas or a document.
// Keeps one layout for all texts; used by one thread at a time.
class TFontMeasurer
{
public:
    explicit TFontMeasurer(const TPrinterCanvas::TFont& font);
    ~TFontMeasurer();
    TFontMeasurer(const TFontMeasurer&) = delete;
    TFontMeasurer& operator=(const TFontMeasurer&) = delete;

    void Measure(const std::string& text, int& width, int& height);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Makes the canvas of a printer.
using TCanvasClass = std::function<std::unique_ptr<TPrinterCanvas>(TPrinter&)>;

} // namespace lark
