// The printer abstraction that every print path and printer query goes through: the list of
// installed printers and the selected one, the document in progress (drawn on a canvas, or raw
// bytes), copies, orientation, duplex, papers, bins and media types, and the printer's
// properties. Everything that needs the spooler is a virtual operation of a back end. The name
// list, the papers and the canvas have headers of their own, which this one brings along.
//
// Threads: a printer object is used from the GUI thread only. Watcher threads post their list
// refreshes and reads to the GUI thread; the object has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "printers/PaperSize.h"
#include "printers/PrinterCanvas.h"
#include "printers/StringList.h"

namespace lark {

class EPrinter : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EPrinter"; }
};

enum TDuplexOption : std::int32_t
{
    doDefault = 0,
    doSimplex = 1,
    doDuplexLongEdge = 2,
    doDuplexShortEdge = 3
};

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
