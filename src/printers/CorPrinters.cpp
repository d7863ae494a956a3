/*
 * Does the parts of printing that are the same for every back end: it keeps the printer list and
 * the selected index, and checks the document state before handing work to the virtual Do methods.
 * The list is read on first use, and that read also tries to select a printer; a reset makes the
 * next GetPrinters read it again. A document runs from BeginDoc through NewPage to EndDoc or
 * Abort, and FPrinting is true in between, when changing the printer, raw mode or copies is
 * refused. In drawn mode the canvas learns of page and document ends before the back end does.
 */
#include "printers/CorPrinters.h"

#include <cstdio>

#include "printers/detail/FailureText.h"

namespace lark {

std::unique_ptr<TPrinter> Printer;

void FreeGlobalPrinter() noexcept
{
    Printer.reset();
}

namespace {

// Control characters of a name shown in a log line, as \xNN.
std::string EscapeControls(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            // Room for the backslash, the x, two hex digits and the closing null: byte 0x1B
            // becomes \x1B. Bytes from 0x80 up take the other branch unchanged, so UTF-8 names
            // stay readable.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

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
    // The flag makes the second call, from the base destructor, do nothing. FDestroying keeps
    // GetPrinters from asking the back end for a new list while things are being taken down.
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
    // The document is aborted while the canvas still exists, because Abort runs through EndDoc and
    // uses it. If that throws, FPrinting is cleared by hand and the rest is still released.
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
        DebugLog(FailureText(format.c_str(), EscapeControls(name)));
}

void TPrinter::DoResetPrintersList()
{
    FPrinterListValid = false;
}

std::int32_t TPrinter::DoEndDoc(bool)
{
    return 0;
}

// Stores nothing: a back end deals with the names it knows and passes the others here for a
// warning. A printer without bins gives no warning.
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
        // Set before the list is read, because the selection below calls GetPrinters again; with
        // the flag still false that call would enumerate without end.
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

// Returns 0 when printers are listed but none could be opened, so the result does not prove that a
// printer is selected.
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
    // Giving the current index again is accepted even while printing, and -1 does nothing if no
    // printer is selected. Otherwise -1 becomes "*", and with two printers an index of 2 is out of
    // range.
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
        throw EPrinter(FailureText("Printer \"%s\" doesn't exist.", name));
    // A printer that is already selected is not opened again, so its settings stay. The index and
    // the serial change only after DoSetPrinter has succeeded.
    if (i != FPrinterIndex) {
        CheckPrinting(false);
        const int result = DoSetPrinter(name);
        if (result < 0)
            throw EPrinter(FailureText("Printer \"%s\" doesn't exist.", name));
        FPrinterIndex = result;
        ++FSelectionSerial;
    }
    PrinterSelected();
}

void TPrinter::SelectDefault()
{
    CheckPrinting(false);
    const int remembered = FPrinterIndex;
    // Cleared so that Refresh has no name to remember and does not select the old printer again.
    FPrinterIndex = -1;
    Refresh();
    if (FPrinters.Empty())
        return;
    // Counts on the back end listing the default printer first: only position 0 is a success. Any
    // other result ends in the exception, even if the earlier printer could be opened again.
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
    // Kept by name, since the queue may have another position in the new list.
    std::string remembered;
    if (FPrinterIndex >= 0 && FPrinterIndex < FPrinters.Count())
        remembered = FPrinters[FPrinterIndex];
    DoResetPrintersList();
    FPrinters.Clear();
    ++FSelectionSerial;
    if (FPaperSize)
        FPaperSize->Invalidate();
    // With -1 GetPrinters makes its own selection; the second -1 drops that again, so SetPrinter
    // sees a different index and opens the remembered printer. If it is gone, the index stays -1.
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
    // Runs before the assignment, so the back end still sees the mode it is leaving.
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
    // One list is refilled on each call, so a reference from an earlier call shows the new
    // contents.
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
        // The canvas is made once and kept until destruction; a CanvasClass set later does not
        // replace it.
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
    // Must come before FPrinting is set, as selecting is refused while printing. BeginPage in turn
    // needs FPrinting to be true.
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
        // The canvas outlives the failed document and must not keep its drawing handle.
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
        // FAborted tells the back end whether to complete the document or only clean up. On
        // success and failure alike the state is cleared, so the next BeginDoc can run.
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
    // Goes first so that the back end can drop its output before EndDoc runs the usual page and
    // document ends. If it throws, the document still counts as printing.
    DoAbort();
    FAborted = true;
    return EndDoc();
}

} // namespace lark
