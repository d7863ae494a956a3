/*
 * Answers the printer object's back-end calls from Script and from plain fields, and appends most
 * of them to Calls, so a test can steer the back end and then read what happened in which order.
 * The canvas holds a reference to its printer and logs into the same list, which puts canvas and
 * back-end steps into one sequence. Script is consulted when a call arrives, so a test may change
 * it at any time, though lists that the base class already holds stay as they are until it
 * enumerates again.
 */
#include "printers/RecordingPrinter.h"

#include <algorithm>

namespace lark::test {

TRecordingPrinter::TRecordingPrinter() : TRecordingPrinter(TScript {}) { }

TRecordingPrinter::TRecordingPrinter(TScript script) : Script(std::move(script))
{
    // Captures this, so the callback is tied to the object at its present address.
    DebugLog = [this](const std::string& line) { DebugLines.push_back(line); };
    // The cast is unchecked: the factory may only be given a TRecordingPrinter, which holds here
    // because the object installs it for itself.
    CanvasClass = [](TPrinter& printer) {
        return std::make_unique<TRecordingCanvas>(static_cast<TRecordingPrinter&>(printer));
    };
}

TRecordingPrinter::~TRecordingPrinter()
{
    // Called here and not left to the base destructor, because by then virtual calls would no
    // longer reach these overrides and Calls would be gone.
    Destroy();
}

bool TRecordingPrinter::Called(const std::string& name) const
{
    return PositionOf(name) >= 0;
}

int TRecordingPrinter::PositionOf(const std::string& name) const
{
    const auto it = std::find(Calls.begin(), Calls.end(), name);
    // Entries must match as a whole: "DoEndDoc" does not find "DoEndDoc(aborted)". 0 is a valid
    // position, so absence needs -1.
    return it == Calls.end() ? -1 : static_cast<int>(it - Calls.begin());
}

std::string TRecordingPrinter::DoGetPaperName()
{
    return CurrentPaper;
}

std::string TRecordingPrinter::DoGetDefaultPaperName()
{
    // The first scripted paper is the default; with no papers the empty name leaves the choice to
    // the built-in ones.
    return Script.Papers.empty() ? "" : Script.Papers.front().first;
}

void TRecordingPrinter::DoSetPaperName(const std::string& name)
{
    Calls.push_back("DoSetPaperName(" + name + ")");
    CurrentPaper = name;
}

int TRecordingPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect)
{
    Calls.push_back("DoGetPaperRect(" + name + ")");
    // Returns before rect is touched, so the caller must not read it after -1.
    if (GetRawMode())
        return -1;
    // The same page for every name and resolution: margins of 10 and 20 leave a work area of 980
    // by 1960.
    rect.PhysicalRect = { 0, 0, 1000, 2000 };
    rect.WorkRect = { 10, 20, 990, 1980 };
    return 1;
}

void TRecordingPrinter::DoEnumPapers(TStringList& list)
{
    Calls.push_back("DoEnumPapers");
    for (const auto& [name, code] : Script.Papers)
        list.Add(name, code);
}

void TRecordingPrinter::DoSetDuplex(TDuplexOption duplex)
{
    Calls.push_back("DoSetDuplex(" + std::to_string(duplex) + ")");
    Duplex = duplex;
}

bool TRecordingPrinter::Write(const void* buffer, std::int32_t count, std::int32_t& written)
{
    // Raises outside raw mode, before anything is logged or stored.
    CheckRawMode(true);
    Calls.push_back("Write(" + std::to_string(count) + ")");
    // Appending by count keeps zero bytes; count must not be negative, since the cast would make
    // it a huge length.
    Written.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    written = count;
    return true;
}

void TRecordingPrinter::DoNewPage()
{
    Calls.push_back("DoNewPage");
}

void TRecordingPrinter::DoBeginDoc()
{
    // Logged before the refusal, so a start that fails still shows in Calls.
    Calls.push_back("DoBeginDoc");
    if (!Script.RefuseBeginDoc.empty())
        throw EPrinter(Script.RefuseBeginDoc);
}

void TRecordingPrinter::DoBeginPage()
{
    Calls.push_back("DoBeginPage");
}

void TRecordingPrinter::DoEndPage()
{
    Calls.push_back("DoEndPage");
}

std::int32_t TRecordingPrinter::DoEndDoc(bool aborted)
{
    // Aborted and normal ends get different entries, but both return the job number.
    Calls.push_back(aborted ? "DoEndDoc(aborted)" : "DoEndDoc");
    return Script.JobId;
}

void TRecordingPrinter::DoAbort()
{
    Calls.push_back("DoAbort");
}

void TRecordingPrinter::DoEnumPrinters(TStringList& list)
{
    Calls.push_back("DoEnumPrinters");
    for (const auto& name : Script.Printers)
        list.Add(name);
}

void TRecordingPrinter::DoResetPrintersList()
{
    Calls.push_back("DoResetPrintersList");
    TPrinter::DoResetPrintersList();
}

int TRecordingPrinter::DoSetPrinter(const std::string& name)
{
    Calls.push_back("DoSetPrinter(" + name + ")");
    // Looks for the exact spelling and goes before the list, so a listed name can be refused.
    if (Script.RefuseSelect.count(name))
        return -1;
    const int i = GetPrinters().IndexOf(name);
    // Only index 0 is replaced, and 0 means no replacement: with -1 scripted, Alpha gives -1 while
    // Beta still gives 1.
    if (i == 0 && Script.DefaultSelectResult != 0)
        return Script.DefaultSelectResult;
    return i;
}

void TRecordingPrinter::DoSetCopies(int copies)
{
    Calls.push_back("DoSetCopies(" + std::to_string(copies) + ")");
    // Stored as it comes; the lower bound of 1 is applied by the base class.
    Copies = copies;
}

void TRecordingPrinter::DoSetOrientation(int orientation)
{
    Calls.push_back("DoSetOrientation(" + std::to_string(orientation) + ")");
    Orientation = orientation;
}

void TRecordingPrinter::DoSetBinName(const std::string& name)
{
    Calls.push_back("DoSetBinName(" + name + ")");
    // Only a listed name becomes current. Others go to the base class, which writes the warning,
    // and CurrentBin keeps its value.
    if (GetBins().IndexOf(name) >= 0)
        CurrentBin = name;
    else
        TPrinter::DoSetBinName(name);
}

void TRecordingPrinter::DoSetMediaTypeName(const std::string& name)
{
    Calls.push_back("DoSetMediaTypeName(" + name + ")");
    if (GetMediaTypes().IndexOf(name) >= 0)
        CurrentMediaType = name;
    else
        TPrinter::DoSetMediaTypeName(name);
}

void TRecordingPrinter::DoEnumBins(TStringList& list)
{
    // Unlike printers and papers, bins and media types are enumerated without an entry in Calls.
    for (const auto& [name, code] : Script.Bins)
        list.Add(name, code);
}

void TRecordingPrinter::DoEnumMediaTypes(TStringList& list)
{
    for (const auto& [name, code] : Script.MediaTypes)
        list.Add(name, code);
}

void TRecordingPrinter::RawModeChanging()
{
    Calls.push_back("RawModeChanging");
}

void TRecordingPrinter::PrinterSelected()
{
    Calls.push_back("PrinterSelected");
}

// The same printer goes to the base and into FRecorder, whose type gives access to Calls; it must
// outlive the canvas.
TRecordingCanvas::TRecordingCanvas(TRecordingPrinter& printer) : TPrinterCanvas(printer), FRecorder(printer)
{
}

void TRecordingCanvas::MoveTo(int x, int y)
{
    // The base runs first here and in the other canvas methods: if it raises, as drawing does
    // outside a document, no entry is written.
    TPrinterCanvas::MoveTo(x, y);
    FRecorder.Calls.push_back("Canvas.MoveTo(" + std::to_string(x) + "," + std::to_string(y) + ")");
}

void TRecordingCanvas::LineTo(int x, int y)
{
    TPrinterCanvas::LineTo(x, y);
    FRecorder.Calls.push_back("Canvas.LineTo(" + std::to_string(x) + "," + std::to_string(y) + ")");
}

void TRecordingCanvas::Rectangle(const TRect& r)
{
    TPrinterCanvas::Rectangle(r);
    FRecorder.Calls.push_back("Canvas.Rectangle(" + std::to_string(r.Left) + "," + std::to_string(r.Top) + ","
                              + std::to_string(r.Right) + "," + std::to_string(r.Bottom) + ")");
}

void TRecordingCanvas::FillRect(const TRect& r)
{
    TPrinterCanvas::FillRect(r);
    FRecorder.Calls.push_back("Canvas.FillRect(" + std::to_string(r.Left) + "," + std::to_string(r.Top) + ","
                              + std::to_string(r.Right) + "," + std::to_string(r.Bottom) + ")");
}

void TRecordingCanvas::TextOut(int x, int y, const std::string& text)
{
    TPrinterCanvas::TextOut(x, y, text);
    FRecorder.Calls.push_back("Canvas.TextOut(" + std::to_string(x) + "," + std::to_string(y) + "," + text
                              + ")");
}

void TRecordingCanvas::BeginDoc()
{
    TPrinterCanvas::BeginDoc();
    FRecorder.Calls.push_back("Canvas.BeginDoc");
}

void TRecordingCanvas::NewPage()
{
    // Any recorded step that the base calls from here is logged ahead of this method's own entry.
    TPrinterCanvas::NewPage();
    FRecorder.Calls.push_back("Canvas.NewPage");
}

void TRecordingCanvas::BeginPage()
{
    TPrinterCanvas::BeginPage();
    FRecorder.Calls.push_back("Canvas.BeginPage");
}

void TRecordingCanvas::EndPage()
{
    TPrinterCanvas::EndPage();
    FRecorder.Calls.push_back("Canvas.EndPage");
}

void TRecordingCanvas::EndDoc()
{
    TPrinterCanvas::EndDoc();
    FRecorder.Calls.push_back("Canvas.EndDoc");
}

} // namespace lark::test
