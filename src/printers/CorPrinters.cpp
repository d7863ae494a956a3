#include "printers/CorPrinters.h"

#include <cstdio>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "common/CorUtils.h"
#include "platform/CairoHandles.h"
#include "platform/DevMode.h"

namespace lark {

std::unique_ptr<TPrinter> Printer;

void FreeGlobalPrinter() noexcept
{
    Printer.reset();
}

namespace {

// "%s" in a failure text is replaced by the name as it stands; the name is never a format.
std::string WithName(const char* format, const std::string& name)
{
    std::string text = format;
    const auto at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, name);
    return text;
}

// Control characters of a name shown in a log line, as \xNN.
std::string EscapeControls(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct TInternalPaper
{
    const char* Name;
    int Width, Height;
};
constexpr TInternalPaper InternalPaperTable[] = {
    { "Letter", 612, 792 },
    { "A4", 595, 842 },
    { "Legal", 612, 1008 },
};

} // namespace

// ---- TStringList ---------------------------------------------------------------------------

int TStringList::Add(std::string name, std::int64_t object)
{
    FItems.push_back({ std::move(name), object });
    return Count() - 1;
}

void TStringList::Insert(int index, std::string name, std::int64_t object)
{
    FItems.insert(FItems.begin() + index, { std::move(name), object });
}

int TStringList::IndexOf(std::string_view name) const
{
    for (int i = 0; i < Count(); ++i)
        if (SameText(FItems[i].Name, name))
            return i;
    return -1;
}

int TStringList::IndexOfObject(std::int64_t object) const
{
    for (int i = 0; i < Count(); ++i)
        if (FItems[i].Object == object)
            return i;
    return -1;
}

std::vector<std::string> TStringList::Names() const
{
    std::vector<std::string> names;
    for (const auto& item : FItems)
        names.push_back(item.Name);
    return names;
}

// ---- TPaperSize ----------------------------------------------------------------------------

TPaperSize::TPaperSize(TPrinter* owner) : FOwner(owner)
{
    if (!owner)
        throw ELarkError("TMediaSize.Create, aOwner must be defined!");
}

void TPaperSize::Invalidate()
{
    FSupportedPapers.Clear();
    FLastSelection = -2;
}

void TPaperSize::CheckSupportedPapers()
{
    // The list belongs to one selection: another printer, or a refreshed list, reads it again.
    if (!FSupportedPapers.Empty() && FOwner->SelectionSerial() == FLastSelection)
        return;
    FOwner->SelectCurrentPrinterOrDefault();
    FSupportedPapers.Clear();
    FInternalMode = false;
    FOwner->DoEnumPapers(FSupportedPapers);
    if (FSupportedPapers.Empty())
        UseInternalPapers();
    FLastSelection = FOwner->SelectionSerial();
}

void TPaperSize::UseInternalPapers()
{
    FSupportedPapers.Clear();
    CreateInternalPapers();
    for (const auto& paper : FInternalPapers)
        FSupportedPapers.Add(paper.PaperName);
    FInternalIndex = 0;
    FInternalMode = true;
}

void TPaperSize::CreateInternalPapers()
{
    if (!FInternalPapers.empty())
        return;
    const int xdpi = FOwner->GetXDPI();
    const int ydpi = FOwner->GetYDPI();
    for (const auto& paper : InternalPaperTable) {
        TPaperItem item;
        item.PaperName = paper.Name;
        item.PhysicalRect.Right = static_cast<std::int32_t>(MulDivHalfEven(paper.Width, xdpi, 72));
        item.PhysicalRect.Bottom = static_cast<std::int32_t>(MulDivHalfEven(paper.Height, ydpi, 72));
        item.WorkRect = item.PhysicalRect;
        FInternalPapers.push_back(item);
    }
}

int TPaperSize::IndexOfInternalPaper(std::string_view name) const
{
    for (std::size_t i = 0; i < FInternalPapers.size(); ++i)
        if (SameText(FInternalPapers[i].PaperName, name))
            return static_cast<int>(i);
    return -1;
}

const TStringList& TPaperSize::GetSupportedPapers()
{
    CheckSupportedPapers();
    return FSupportedPapers;
}

std::string TPaperSize::GetPaperName()
{
    CheckSupportedPapers();
    std::string name;
    if (FInternalMode)
        name = FSupportedPapers[FInternalIndex];
    else
        name = FOwner->DoGetPaperName();
    if (name.empty())
        name = GetDefaultPaperName();
    return name;
}

std::string TPaperSize::GetDefaultPaperName()
{
    CheckSupportedPapers();
    if (FInternalMode)
        return FSupportedPapers[0];
    return FOwner->DoGetDefaultPaperName();
}

void TPaperSize::SetPaperName(const std::string& name)
{
    CheckSupportedPapers();
    if (FSupportedPapers.IndexOf(name) < 0)
        throw EPrinter(WithName("Paper \"%s\" not supported!", name));
    if (name == GetPaperName())
        return;
    if (FInternalMode)
        FInternalIndex = IndexOfInternalPaper(name);
    else
        FOwner->DoSetPaperName(name);
}

TPaperRect TPaperSize::PaperRectOf(const std::string& name)
{
    TPaperRect rect;
    CheckSupportedPapers();
    if (FSupportedPapers.IndexOf(name) < 0)
        throw EPrinter(WithName("Paper \"%s\" not supported!", name));
    const int result = FInternalMode ? GetInternalPaperRect(name, rect) : FOwner->DoGetPaperRect(name, rect);
    if (result < 0)
        throw EPrinter(WithName("The paper \"%s\" has no defined rectangle!", name));
    return rect;
}

int TPaperSize::GetInternalPaperRect(const std::string& name, TPaperRect& rect)
{
    const int i = IndexOfInternalPaper(name);
    if (i < 0)
        return -1;
    const TRect p = FInternalPapers[i].PhysicalRect;
    const TRect w = FInternalPapers[i].WorkRect;
    const int orientation = FOwner->GetOrientation();
    if (orientation == 1 || orientation == 2) {
        rect.PhysicalRect = { 0, 0, p.Bottom, p.Right };
        rect.WorkRect = { w.Top, p.Right - w.Right, w.Bottom, p.Right - w.Left };
    } else {
        rect.PhysicalRect = p;
        rect.WorkRect = w;
    }
    return i;
}

TPaperRect TPaperSize::GetPaperRect()
{
    return PaperRectOf(GetPaperName());
}

std::int32_t TPaperSize::GetWidth()
{
    const TRect r = GetPaperRect().PhysicalRect;
    return r.Right - r.Left;
}

std::int32_t TPaperSize::GetHeight()
{
    const TRect r = GetPaperRect().PhysicalRect;
    return r.Bottom - r.Top;
}

// ---- TPrinterCanvas ------------------------------------------------------------------------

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

void SetColor(cairo_t* cr, std::uint32_t color)
{
    cairo_set_source_rgb(cr, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                         (color & 0xFF) / 255.0);
}

TLayout MakeLayout(cairo_t* cr, const TPrinterCanvas::TFont& font, const std::string& text)
{
    TLayout layout(pango_cairo_create_layout(cr));
    pango_cairo_context_set_resolution(pango_layout_get_context(layout.get()),
                                       font.PixelsPerInch > 0 ? font.PixelsPerInch : 72);
    pango_layout_context_changed(layout.get());
    TFontDescription desc(pango_font_description_new());
    pango_font_description_set_family(desc.get(), font.Name.c_str());
    pango_font_description_set_size(desc.get(), static_cast<int>(font.Size * PANGO_SCALE));
    pango_font_description_set_weight(desc.get(), font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc.get(), font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), desc.get());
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

void TPrinterCanvas::SetResolution(int xdpi, int ydpi)
{
    FFont.PixelsPerInch = ydpi;
    FTextXScale = (xdpi > 0 && ydpi > 0) ? static_cast<double>(xdpi) / ydpi : 1.0;
}

void TPrinterCanvas::ReselectObjects()
{
    if (!FHandle)
        return;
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
        cairo_new_path(FHandle);
        cairo_move_to(FHandle, FPenX, FPenY);
        cairo_line_to(FHandle, x, y);
        cairo_set_line_width(FHandle, FPen.Width > 0 ? FPen.Width : 1);
        SetColor(FHandle, FPen.Color);
        cairo_stroke(FHandle);
    }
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
    cairo_translate(FHandle, x, y);
    cairo_scale(FHandle, FTextXScale, 1.0);
    TLayout layout = MakeLayout(FHandle, FFont, text);
    SetColor(FHandle, FFont.Color);
    cairo_move_to(FHandle, 0, 0);
    pango_cairo_show_layout(FHandle, layout.get());
    cairo_restore(FHandle);
    FPenX = x;
    FPenY = y;
}

void TPrinterCanvas::TextSize(const std::string& text, int& width, int& height)
{
    // Measuring needs no page: a small image surface gives the same layout at the resolution.
    TCairoSurfaceHandle surface;
    TCairoHandle scratch;
    cairo_t* cr = FHandle;
    if (!cr) {
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
        scratch.reset(cairo_create(surface.get()));
        cr = scratch.get();
    }
    TLayout layout = MakeLayout(cr, FFont, text);
    pango_layout_get_pixel_size(layout.get(), &width, &height);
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
    BeginPage();
}

void TPrinterCanvas::BeginPage()
{
    ++FPageNumber;
    ReselectObjects();
}

void TPrinterCanvas::EndPage() { }

void TPrinterCanvas::EndDoc() { }

// ---- TPrinter ------------------------------------------------------------------------------

TPrinter::TPrinter()
{
    DebugLog = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

TPrinter::~TPrinter()
{
    Destroy();
}

void TPrinter::Destroy() noexcept
{
    if (FDestroyed)
        return;
    FDestroyed = true;
    FDestroying = true;
    try {
        DoDestroy();
    } catch (...) {
        // Nothing may leave a destructor; a document that cannot be cancelled is lost anyway.
    }
}

void TPrinter::DoDestroy()
{
    if (FPrinting) {
        try {
            Abort();
        } catch (...) {
            FPrinting = false;
        }
    }
    FBins.Clear();
    FCanvas.reset();
    FPaperSize.reset();
    FMediaTypes.Clear();
    DoResetPrintersList();
    FPrinters.Clear();
}

void TPrinter::WriteDebugLine(const std::string& format, const std::string& name)
{
    if (DebugLog)
        DebugLog(WithName(format.c_str(), EscapeControls(name)));
}

void TPrinter::DoResetPrintersList()
{
    FPrinterListValid = false;
}

std::int32_t TPrinter::DoEndDoc(bool)
{
    return 0;
}

void TPrinter::DoSetBinName(const std::string& name)
{
    if (!GetBins().Empty())
        WriteDebugLine("Warning: bin %s is not allowed", name);
}

void TPrinter::DoSetMediaTypeName(const std::string& name)
{
    if (!GetMediaTypes().Empty())
        WriteDebugLine("Warning: media type %s is not allowed", name);
}

bool TPrinter::Write(const void*, std::int32_t, std::int32_t& written)
{
    written = 0;
    return false;
}

TStringList& TPrinter::GetPrinters()
{
    if (!FDestroying && !FPrinterListValid) {
        FPrinterListValid = true;
        DoEnumPrinters(FPrinters);
        if (!FPrinters.Empty()) {
            try {
                SelectCurrentPrinterOrDefault();
            } catch (const ELarkError&) {
                // A default printer that cannot be opened does not make listing fail; nothing
                // is selected, and the operation that needs a printer opens it and reports why.
                FPrinterIndex = -1;
            }
        }
        AfterEnumPrinters();
    }
    return FPrinters;
}

int TPrinter::GetPrinterIndex()
{
    if (FPrinterIndex == -1 && !GetPrinters().Empty())
        return 0;
    return FPrinterIndex;
}

std::string TPrinter::GetPrinterName()
{
    const int i = GetPrinterIndex();
    if (i < 0 || i >= FPrinters.Count())
        return "";
    return FPrinters[i];
}

void TPrinter::SetPrinterIndex(int index)
{
    if (index == FPrinterIndex)
        return;
    CheckPrinting(false);
    if (GetPrinters().Empty())
        throw EPrinter("No printers defined!");
    std::string name;
    if (index == -1)
        name = "*";
    else if (index < -1 || index >= FPrinters.Count())
        throw EPrinter("Printer index out of range!");
    else
        name = FPrinters[index];
    SetPrinter(name);
}

void TPrinter::SetPrinter(const std::string& name)
{
    if (name == "*") {
        SelectDefault();
        PrinterSelected();
        return;
    }
    GetPrinters();
    // A name that names no printer never falls back on whatever was selected before.
    const int i = name.empty() ? -1 : FPrinters.IndexOf(name);
    if (i < 0)
        throw EPrinter(WithName("Printer \"%s\" doesn't exist.", name));
    if (i != FPrinterIndex) {
        CheckPrinting(false);
        const int result = DoSetPrinter(name);
        if (result < 0)
            throw EPrinter(WithName("Printer \"%s\" doesn't exist.", name));
        FPrinterIndex = result;
        ++FSelectionSerial;
    }
    PrinterSelected();
}

void TPrinter::SelectDefault()
{
    CheckPrinting(false);
    const int remembered = FPrinterIndex;
    FPrinterIndex = -1;
    Refresh();
    if (FPrinters.Empty())
        return;
    const int result = DoSetPrinter(FPrinters[0]);
    ++FSelectionSerial;
    if (result == 0) {
        FPrinterIndex = 0;
        return;
    }
    // The list may have shrunk in the refresh.
    if (remembered >= 0 && remembered < FPrinters.Count()) {
        try {
            FPrinterIndex = DoSetPrinter(FPrinters[remembered]);
        } catch (const ELarkError&) {
            FPrinterIndex = -1;
        }
    }
    throw EPrinter("Unable to set default printer!");
}

void TPrinter::SelectCurrentPrinterOrDefault()
{
    if (FPrinterIndex < 0 && !GetPrinters().Empty())
        SetPrinterIndex(0);
}

void TPrinter::Refresh()
{
    CheckPrinting(false);
    std::string remembered;
    if (FPrinterIndex >= 0 && FPrinterIndex < FPrinters.Count())
        remembered = FPrinters[FPrinterIndex];
    DoResetPrintersList();
    FPrinters.Clear();
    ++FSelectionSerial;
    if (FPaperSize)
        FPaperSize->Invalidate();
    FPrinterIndex = -1;
    GetPrinters();
    FPrinterIndex = -1;
    if (!remembered.empty() && FPrinters.IndexOf(remembered) >= 0)
        SetPrinter(remembered);
}

void TPrinter::SetRawMode(bool value)
{
    if (value == FRawMode)
        return;
    CheckPrinting(false);
    RawModeChanging();
    FRawMode = value;
}

int TPrinter::GetCopies()
{
    const int copies = DoGetCopies();
    return copies < 1 ? 1 : copies;
}

void TPrinter::SetCopies(int value)
{
    CheckPrinting(false);
    if (value < 1)
        value = 1;
    if (GetPrinters().Empty())
        throw EPrinter("No printers found.");
    DoSetCopies(value);
}

std::int32_t TPrinter::GetPageWidth()
{
    if (GetPrinters().Empty())
        return 0;
    const TRect r = GetPaperSize().GetPaperRect().WorkRect;
    return r.Right - r.Left;
}

std::int32_t TPrinter::GetPageHeight()
{
    if (GetPrinters().Empty())
        return 0;
    const TRect r = GetPaperSize().GetPaperRect().WorkRect;
    return r.Bottom - r.Top;
}

TPaperSize& TPrinter::GetPaperSize()
{
    if (!FPaperSize)
        FPaperSize = std::make_unique<TPaperSize>(this);
    return *FPaperSize;
}

void TPrinter::SetBinName(const std::string& name)
{
    CheckPrinting(false);
    DoSetBinName(name);
}

void TPrinter::SetMediaTypeName(const std::string& name)
{
    CheckPrinting(false);
    DoSetMediaTypeName(name);
}

TStringList& TPrinter::GetBins()
{
    FBins.Clear();
    DoEnumBins(FBins);
    return FBins;
}

TStringList& TPrinter::GetMediaTypes()
{
    FMediaTypes.Clear();
    DoEnumMediaTypes(FMediaTypes);
    return FMediaTypes;
}

TCanvasClass TPrinter::GetCanvasClass() const
{
    if (FRawMode)
        return nullptr;
    if (CanvasClass)
        return CanvasClass;
    return [](TPrinter& printer) { return std::make_unique<TPrinterCanvas>(printer); };
}

TPrinterCanvas& TPrinter::GetCanvas()
{
    CheckRawMode(false, "Canvas not allowed in Raw Mode");
    if (!FCanvas) {
        TCanvasClass make = GetCanvasClass();
        if (!make)
            throw ELarkError("Canvas Class not defined.");
        FCanvas = make(*this);
    }
    return *FCanvas;
}

void TPrinter::CheckPrinting(bool expected)
{
    if (FPrinting != expected)
        throw EPrinter(expected ? "Printer is not printing" : "Printer is printing");
}

void TPrinter::CheckRawMode(bool expected, const std::string& message)
{
    if (FRawMode == expected)
        return;
    if (!message.empty())
        throw EPrinter(message);
    throw EPrinter(expected ? "Printer is not in Raw Mode" : "Printer is in Raw Mode");
}

void TPrinter::BeginDoc()
{
    CheckPrinting(false);
    SelectCurrentPrinterOrDefault();
    FPrinting = true;
    FAborted = false;
    FPageNumber = 1;
    try {
        if (!FRawMode) {
            TPrinterCanvas& canvas = GetCanvas();
            canvas.ReselectObjects();
            canvas.BeginDoc();
        }
        DoBeginDoc();
        BeginPage();
        if (!FRawMode)
            GetCanvas().SetResolution(GetXDPI(), GetYDPI());
    } catch (...) {
        // A document the spooler refused leaves the printer idle and ready for the next one.
        FPrinting = false;
        FAborted = false;
        FPageNumber = 0;
        if (FCanvas)
            FCanvas->SetHandle(nullptr);
        throw;
    }
}

void TPrinter::BeginPage()
{
    CheckPrinting(true);
    ++FPageNumber;
    if (!FRawMode)
        GetCanvas().BeginPage();
    DoBeginPage();
}

void TPrinter::NewPage()
{
    if (!HasNewPage()) {
        EndPage();
        BeginPage();
        return;
    }
    CheckPrinting(true);
    ++FPageNumber;
    if (!FRawMode)
        GetCanvas().NewPage();
    DoNewPage();
}

void TPrinter::EndPage()
{
    if (!FRawMode && FCanvas)
        FCanvas->EndPage();
    DoEndPage();
}

std::int32_t TPrinter::EndDoc()
{
    EndPage();
    CheckPrinting(true);
    std::int32_t id = 0;
    try {
        if (!FRawMode && FCanvas)
            FCanvas->EndDoc();
        id = DoEndDoc(FAborted);
    } catch (...) {
        FPrinting = false;
        FAborted = false;
        FPageNumber = 0;
        throw;
    }
    FPrinting = false;
    FAborted = false;
    FPageNumber = 0;
    return id < 0 ? 0 : id;
}

std::int32_t TPrinter::Abort()
{
    CheckPrinting(true);
    DoAbort();
    FAborted = true;
    return EndDoc();
}

} // namespace lark
