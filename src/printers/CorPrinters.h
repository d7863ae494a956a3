// The printer abstraction that every print path and printer query goes through: the list of
// installed printers and the selected one, the document in progress (drawn on a canvas, or raw
// bytes), copies, orientation, duplex, papers, bins and media types, and the printer's
// properties. Everything that needs the spooler is a virtual operation of a back end.
//
// Threads: a printer object is used from the GUI thread only. Watcher threads post their list
// refreshes and reads to the GUI thread; the object has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Errors.h"

typedef struct _cairo cairo_t;

namespace lark {

class EPrinter : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EPrinter"; }
};

// A plain list of names, each with an integer object (a paper, bin or media-type code):
// unsorted, duplicates allowed; IndexOf ignores ASCII letter case.
class TStringList
{
public:
    struct TEntry
    {
        std::string Name;
        std::int64_t Object = 0;
    };

    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    const std::string& operator[](int index) const { return FItems.at(index).Name; }
    std::int64_t Objects(int index) const { return FItems.at(index).Object; }
    void SetObject(int index, std::int64_t object) { FItems.at(index).Object = object; }
    int Add(std::string name, std::int64_t object = 0);
    void Insert(int index, std::string name, std::int64_t object = 0);
    void Clear() { FItems.clear(); }
    int IndexOf(std::string_view name) const;
    int IndexOfObject(std::int64_t object) const;
    std::vector<std::string> Names() const;

private:
    std::vector<TEntry> FItems;
};

// Left, top, right, bottom in printer pixels.
struct TRect
{
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TRect&) const = default;
};

struct TPaperRect
{
    TRect PhysicalRect;
    TRect WorkRect;
};

struct TPaperItem
{
    std::string PaperName;
    TRect PhysicalRect;
    TRect WorkRect;
};

enum TDuplexOption : std::int32_t
{
    doDefault = 0,
    doSimplex = 1,
    doDuplexLongEdge = 2,
    doDuplexShortEdge = 3
};

class TPrinter;

// The papers of the printer's selected printer, with three built-in papers for a printer list
// that reports none.
class TPaperSize
{
public:
    // Throws ELarkError "TMediaSize.Create, aOwner must be defined!" without an owner.
    explicit TPaperSize(TPrinter* owner);

    const TStringList& GetSupportedPapers();
    std::string GetPaperName();
    void SetPaperName(const std::string& name);
    std::string GetDefaultPaperName();
    TPaperRect GetPaperRect();
    TPaperRect PaperRectOf(const std::string& name);
    std::int32_t GetWidth();
    std::int32_t GetHeight();

    // Forgets the papers read so far, so that the next operation reads them again.
    void Invalidate();
    bool InternalMode() const { return FInternalMode; }

private:
    void CheckSupportedPapers();
    void UseInternalPapers();
    void CreateInternalPapers();
    int IndexOfInternalPaper(std::string_view name) const;
    int GetInternalPaperRect(const std::string& name, TPaperRect& rect);

    TPrinter* FOwner;
    TStringList FSupportedPapers;
    std::int64_t FLastSelection = -2;
    std::vector<TPaperItem> FInternalPapers;
    bool FInternalMode = false;
    int FInternalIndex = 0;
};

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

// Makes the canvas of a printer.
using TCanvasClass = std::function<std::unique_ptr<TPrinterCanvas>(TPrinter&)>;

class TPrinter
{
public:
    virtual ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // Used by the next BeginDoc. FileName is never taken from outside input.
    std::string Title;
    std::string FileName;
    TCanvasClass CanvasClass;
    // Where the debug lines go; the default writes them to standard error.
    std::function<void(const std::string&)> DebugLog;

    std::int32_t PageNumber() const { return FPageNumber; }

    TStringList& GetPrinters();
    int GetPrinterIndex();
    std::string GetPrinterName();
    // "*" selects the system default. A name that is empty or not in the list raises
    // "Printer "<name>" doesn't exist.".
    void SetPrinter(const std::string& name);
    void SetPrinterIndex(int index);
    void Refresh();
    bool GetPrinting() const { return FPrinting; }
    bool GetRawMode() const { return FRawMode; }
    void SetRawMode(bool value);
    const std::string& GetRawDataType() const { return FRawDataType; }
    void SetRawDataType(const std::string& value) { FRawDataType = value; }
    int GetCopies();
    void SetCopies(int value);
    int GetOrientation() { return DoGetOrientation(); }
    void SetOrientation(int value) { DoSetOrientation(value); }
    std::int32_t GetPageWidth();
    std::int32_t GetPageHeight();
    TPaperSize& GetPaperSize();
    std::string GetDefaultBinName() { return DoGetDefaultBinName(); }
    void SetBinName(const std::string& name);
    void SetMediaTypeName(const std::string& name);
    TPrinterCanvas& GetCanvas();
    TCanvasClass GetCanvasClass() const;
    TStringList& GetBins();
    TStringList& GetMediaTypes();
    void SetDefaultBin() { DoSetBinName(DoGetDefaultBinName()); }
    TDuplexOption GetDefaultDuplex() { return DoGetDefaultDuplex(); }

    void BeginDoc();
    void NewPage();
    void BeginPage();
    void EndPage();
    // The spooler's job id of the document; 0 when it went to FileName.
    std::int32_t EndDoc();
    std::int32_t Abort();

    void CheckPrinting(bool expected);
    void CheckRawMode(bool expected, const std::string& message = "");
    void SelectCurrentPrinterOrDefault();

    // A number that changes whenever another printer is selected or the list is refreshed.
    std::int64_t SelectionSerial() const { return FSelectionSerial; }

    // Back-end operations that callers use directly.
    virtual std::string DoGetDefaultPaperName() { return ""; }
    virtual std::string DoGetPaperName() { return ""; }
    virtual void DoSetPaperName(const std::string&) { }
    virtual int DoGetPaperRect(const std::string&, TPaperRect&) { return -1; }
    virtual void DoEnumPapers(TStringList&) { }
    virtual std::string DoGetBinName() { return ""; }
    virtual std::string DoGetMediaTypeName() { return ""; }
    virtual TDuplexOption DoGetDuplex() { return doSimplex; }
    virtual void DoSetDuplex(TDuplexOption) { }
    virtual int GetXDPI() { return 1; }
    virtual int GetYDPI() { return 1; }
    virtual std::string GetPort() { return ""; }
    virtual bool GetShared() { return false; }
    virtual bool GetIsFax() { return false; }
    virtual bool GetIsConnected() { return false; }
    virtual bool GetIsBidi() { return false; }
    virtual int GetPrinterType() { return 0; }
    virtual int GetPrinterState() { return 0; }
    virtual bool GetCanPrint() { return true; }
    virtual bool GetCanRenderCopies() { return true; }
    virtual std::string GetManufacturer() { return ""; }
    // Raw output: passes count bytes to the spooler; written is what it took.
    virtual bool Write(const void* buffer, std::int32_t count, std::int32_t& written);

protected:
    TPrinter();
    // Back ends call this first in their destructor, so that DoDestroy reaches them.
    void Destroy() noexcept;
    bool Destroying() const { return FDestroying; }
    bool PrinterListValid() const { return FPrinterListValid; }
    TPrinterCanvas* ExistingCanvas() const { return FCanvas.get(); }
    void WriteDebugLine(const std::string& format, const std::string& name);

    virtual void DoBeginDoc() { }
    // A back end that returns true has its DoNewPage run for NewPage.
    virtual bool HasNewPage() const { return false; }
    virtual void DoNewPage() { }
    virtual void DoBeginPage() { }
    virtual void DoEndPage() { }
    virtual std::int32_t DoEndDoc(bool aborted);
    virtual void DoAbort() { }
    virtual void DoResetPrintersList();
    virtual void DoEnumPrinters(TStringList&) { }
    virtual void AfterEnumPrinters() { }
    virtual int DoSetPrinter(const std::string&) { return -1; }
    virtual int DoGetCopies() { return 1; }
    virtual void DoSetCopies(int) { }
    virtual int DoGetOrientation() { return 0; }
    virtual void DoSetOrientation(int) { }
    virtual std::string DoGetDefaultBinName() { return ""; }
    virtual TDuplexOption DoGetDefaultDuplex() { return doSimplex; }
    virtual void DoSetBinName(const std::string& name);
    virtual void DoSetMediaTypeName(const std::string& name);
    virtual void DoEnumBins(TStringList&) { }
    virtual void DoEnumMediaTypes(TStringList&) { }
    virtual void DoDestroy();
    virtual void RawModeChanging() { }
    virtual void PrinterSelected() { }

private:
    void SelectDefault();

    std::unique_ptr<TPrinterCanvas> FCanvas;
    std::int32_t FPageNumber = 0;
    TStringList FPrinters;
    int FPrinterIndex = -1;
    std::unique_ptr<TPaperSize> FPaperSize;
    TStringList FBins;
    TStringList FMediaTypes;
    std::string FRawDataType;
    bool FPrinting = false;
    bool FAborted = false;
    bool FDestroying = false;
    bool FPrinterListValid = false;
    bool FRawMode = false;
    bool FDestroyed = false;
    std::int64_t FSelectionSerial = 0;
};

// The one printer object of the process (a TWinPrinter), made at start-up by MakeGlobalPrinter
// and freed by FreeGlobalPrinter before the GUI library shuts down.
extern std::unique_ptr<TPrinter> Printer;
void FreeGlobalPrinter() noexcept;

} // namespace lark
