// The printer object's selection, document state machine, papers and failure texts, run on the
// recording back end.
#include <gtest/gtest.h>

#include "printers/RecordingPrinter.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

// Drives a scripted printer through selection, paper lookup, document steps and settings, and
// compares the resulting state, the raised texts and the logged back-end calls with exact
// expectations. Many tests start from the three-printer script built here and change the printer's
// public Script between calls, so that the back end shrinks its list, refuses a step or answers
// differently. Where a whole log is compared, Calls is cleared just before the step under test,
// because setup calls land in the same list. The first name in the script acts as the default
// printer.
TRecordingPrinter::TScript ThreePrinters()
{
    TRecordingPrinter::TScript s;
    s.Printers = { "Alpha", "Beta", "Gamma" };
    s.Bins = { { "Tray 1", 1 }, { "Manual", 4 } };
    s.MediaTypes = { { "Plain", 1 }, { "Glossy", 3 } };
    return s;
}

TEST(PrinterSelection, ReadsTheDefaultWithoutChoosingAndNothingOnAnEmptyList)
{
    TRecordingPrinter printer(ThreePrinters());
    // Nothing has been selected yet, but index 0 and its name are already reported.
    EXPECT_EQ(printer.GetPrinterIndex(), 0);
    EXPECT_EQ(printer.GetPrinterName(), "Alpha");

    TRecordingPrinter empty;
    // Reading on an empty list gives -1, an empty name and width 0 instead of raising.
    EXPECT_EQ(empty.GetPrinterIndex(), -1);
    EXPECT_EQ(empty.GetPrinterName(), "");
    EXPECT_EQ(empty.GetPageWidth(), 0);
    // Choosing and changing a setting fail with different texts on an empty list, so the two
    // checks can't be merged.
    EXPECT_EQ(Failure([&] { empty.SetPrinterIndex(0); }), "No printers defined!");
    EXPECT_EQ(Failure([&] { empty.SetCopies(2); }), "No printers found.");
}

TEST(PrinterSelection, FailureTexts)
{
    struct TCase
    {
        const char* What;
        // The printer is a parameter because the loop below builds a fresh one for each case.
        std::function<void(TRecordingPrinter&)> Call;
        std::string Text;
    };
    // Three printers have indexes 0 to 2, so 3 is the first one past the end. -1 is no failure
    // case, since it asks for the default. The name with percent signs must come back unchanged,
    // which rules out using it as part of a format string.
    const TCase cases[] = {
        { "index below -1", [](TRecordingPrinter& p) { p.SetPrinterIndex(-2); },
          "Printer index out of range!" },
        { "index past the list", [](TRecordingPrinter& p) { p.SetPrinterIndex(3); },
          "Printer index out of range!" },
        { "unknown name", [](TRecordingPrinter& p) { p.SetPrinter("Delta"); },
          "Printer \"Delta\" doesn't exist." },
        { "empty name", [](TRecordingPrinter& p) { p.SetPrinter(""); }, "Printer \"\" doesn't exist." },
        { "a name holding a format", [](TRecordingPrinter& p) { p.SetPrinter("%s%d%n"); },
          "Printer \"%s%d%n\" doesn't exist." },
        { "refused by the back end", [](TRecordingPrinter& p) { p.SetPrinter("Gamma"); },
          "Printer \"Gamma\" doesn't exist." },
    };
    for (const auto& c : cases) {
        auto script = ThreePrinters();
        // Gamma is listed but its selection gives -1, which has to read the same as a name that
        // isn't listed.
        script.RefuseSelect = { "Gamma" };
        TRecordingPrinter printer(script);
        // Beta is at index 1, so a failed request that fell back to the default at index 0 would
        // be noticed.
        printer.SetPrinter("Beta");
        EXPECT_EQ(Failure([&] { c.Call(printer); }), c.Text) << c.What;
        // The request that failed never leaves another printer selected than before.
        EXPECT_EQ(printer.GetPrinterName(), "Beta") << c.What;
    }
}

TEST(PrinterSelection, SamePrinterInAnotherCaseOnlyRunsPrinterSelected)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.SetPrinter("Beta");
    printer.Calls.clear();
    printer.SetPrinter("bEtA");
    // The whole log is this one entry: the name matched ignoring case, and the back end was not
    // asked through DoSetPrinter again.
    EXPECT_EQ(printer.Calls, std::vector<std::string> { "PrinterSelected" });
    EXPECT_EQ(printer.GetPrinterIndex(), 1);
}

TEST(PrinterSelection, MinusOneSelectsTheDefaultAfterARefresh)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.SetPrinter("Gamma");
    printer.Calls.clear();
    // Gamma was at index 2; -1 drops the held list, enumerates again and ends on index 0.
    printer.SetPrinterIndex(-1);
    EXPECT_EQ(printer.GetPrinterIndex(), 0);
    EXPECT_TRUE(printer.Called("DoResetPrintersList"));
    EXPECT_TRUE(printer.Called("DoEnumPrinters"));
    EXPECT_EQ(printer.Calls.back(), "PrinterSelected");
}

TEST(PrinterSelection, DefaultThatCannotBeOpenedWhileTheListShrank)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.SetPrinter("Gamma");
    // The back end now answers -1 for the first name, so selecting the default fails although
    // Alpha is still listed.
    printer.Script.DefaultSelectResult = -1;
    // The selection was index 2 and the new list has only index 0, so the old index can't be used
    // again after the failure.
    printer.Script.Printers = { "Alpha" };
    EXPECT_EQ(Failure([&] { printer.SetPrinter("*"); }), "Unable to set default printer!");
    EXPECT_FALSE(printer.GetPrinting());
}

TEST(PrinterSelection, ADefaultThatCannotBeOpenedDoesNotMakeListingFail)
{
    auto script = ThreePrinters();
    script.RefuseSelect = { "Alpha" };
    TRecordingPrinter printer(script);
    // Listing succeeds even though the back end refuses Alpha, and Alpha is still reported as the
    // current name.
    EXPECT_EQ(printer.GetPrinters().Count(), 3);
    EXPECT_EQ(printer.GetPrinterName(), "Alpha");
    // The operation that needs the printer opens it and says why it cannot.
    EXPECT_EQ(Failure([&] { printer.BeginDoc(); }), "Printer \"Alpha\" doesn't exist.");
    EXPECT_FALSE(printer.GetPrinting());
    // This would raise "Printer is printing" if the failed start had left the document open.
    printer.SetPrinter("Beta");
    printer.BeginDoc();
    EXPECT_EQ(printer.EndDoc(), 42);
}

TEST(PrinterSelection, RefreshKeepsThePrinterThatStillExistsAndDropsOneThatWent)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.SetPrinter("Gamma");
    // The selection has to survive the list being read again.
    printer.Refresh();
    EXPECT_EQ(printer.GetPrinterName(), "Gamma");

    // Without Gamma, the former index 2 lies past a list of two, and the selection falls back to
    // the default.
    printer.Script.Printers = { "Alpha", "Beta" };
    printer.Refresh();
    EXPECT_EQ(printer.GetPrinterIndex(), 0);
    EXPECT_EQ(printer.GetPrinterName(), "Alpha");
}

TEST(PrinterPapers, AreReadAgainForEveryNewSelectionAndAfterARefresh)
{
    auto script = ThreePrinters();
    script.Papers = { { "A4", 9 }, { "Letter", 1 } };
    TRecordingPrinter printer(script);
    // Captures the printer by reference, so each call counts the entries logged up to that moment.
    auto enumerations
        = [&] { return std::count(printer.Calls.begin(), printer.Calls.end(), "DoEnumPapers"); };
    printer.GetPaperSize().GetSupportedPapers();
    printer.GetPaperSize().GetSupportedPapers();
    // Two requests cost one enumeration: the second is answered from the papers already held.
    EXPECT_EQ(enumerations(), 1);
    printer.SetPrinter("Beta");
    printer.GetPaperSize().GetSupportedPapers();
    EXPECT_EQ(enumerations(), 2);
    // Another printer at the same position after a refresh must not inherit the old papers.
    printer.Script.Printers = { "Alpha", "Gamma" };
    // Beta was at index 1 and Gamma now takes index 1, so comparing indexes alone would keep A4
    // and Letter.
    printer.Script.Papers = { { "Legal", 5 } };
    printer.Refresh();
    printer.SetPrinter("Gamma");
    EXPECT_EQ(printer.GetPaperSize().GetSupportedPapers().Names(), std::vector<std::string> { "Legal" });
}

TEST(PrinterPapers, BuiltInPapersAtTheBackEndsResolution)
{
    struct TCase
    {
        int XDPI, YDPI, Orientation;
        const char* Paper;
        TRect Physical;
    };
    // The expected sizes follow from lengths in 1/72 inch scaled by the resolution. A4 is 595 by
    // 842, so at 600 it gives 4958.33 and 7016.67, rounded to 4958 and 7017. Letter is 612 by 792,
    // so at 300 it gives 2550 by 3300. Orientations 1 and 2 swap the two sides; 0 and 3 keep them.
    const TCase cases[] = {
        { 72, 72, 0, "A4", { 0, 0, 595, 842 } },
        { 600, 600, 0, "A4", { 0, 0, 4958, 7017 } },
        { 300, 300, 1, "Letter", { 0, 0, 3300, 2550 } },
        { 300, 300, 2, "Letter", { 0, 0, 3300, 2550 } },
        { 300, 300, 3, "Letter", { 0, 0, 2550, 3300 } },
        // Halves go to the even neighbour: 8.5 → 8, 892.5 → 892.
        { 1, 1, 0, "Letter", { 0, 0, 8, 11 } },
        { 108, 108, 0, "A4", { 0, 0, 892, 1263 } },
    };
    for (const auto& c : cases) {
        // This script lists neither printers nor papers, and the built-in papers must be available
        // all the same.
        TRecordingPrinter printer;
        printer.Script.XDPI = c.XDPI;
        printer.Script.YDPI = c.YDPI;
        // Written straight into the field that DoGetOrientation returns, bypassing the printer's
        // setter.
        printer.Orientation = c.Orientation;
        TPaperSize& papers = printer.GetPaperSize();
        EXPECT_EQ(papers.GetSupportedPapers().Names(),
                  (std::vector<std::string> { "Letter", "A4", "Legal" }));
        EXPECT_EQ(papers.GetDefaultPaperName(), "Letter");
        EXPECT_EQ(papers.PaperRectOf(c.Paper).PhysicalRect, c.Physical)
            << c.Paper << " at " << c.XDPI << " orientation " << c.Orientation;
    }
}

TEST(PrinterPapers, NamesAreMatchedIgnoringCaseAndUnknownOnesRaise)
{
    TRecordingPrinter printer;
    TPaperSize& papers = printer.GetPaperSize();
    papers.SetPaperName("a4");
    // The name reads back in the spelling of the paper list, not in that of the caller.
    EXPECT_EQ(papers.GetPaperName(), "A4");
    EXPECT_EQ(Failure([&] { papers.SetPaperName("Tabloid"); }), "Paper \"Tabloid\" not supported!");
    EXPECT_EQ(Failure([&] { papers.PaperRectOf("Tabloid"); }), "Paper \"Tabloid\" not supported!");
    // The owner is checked in the constructor, so no paper object without a printer comes into
    // being.
    EXPECT_EQ(Failure([] { TPaperSize orphan(nullptr); }), "TMediaSize.Create, aOwner must be defined!");
}

TEST(PrinterPapers, RawModeHasNoPaperRectangle)
{
    auto script = ThreePrinters();
    script.Papers = { { "A4", 9 } };
    TRecordingPrinter printer(script);
    // In raw mode the back end answers -1 for a paper rectangle, and the width then raises instead
    // of giving 0 as it does without printers.
    printer.SetRawMode(true);
    EXPECT_EQ(Failure([&] { printer.GetPageWidth(); }), "The paper \"A4\" has no defined rectangle!");
}

TEST(PrinterDocument, PageStepsRunOnceEachInOrder)
{
    TRecordingPrinter printer(ThreePrinters());
    // Listing first keeps the enumeration and the opening of the default out of the log compared
    // below.
    printer.GetPrinters();
    printer.Calls.clear();
    printer.BeginDoc();
    // BeginDoc has opened the first page itself, and the counter already reads 2 before NewPage is
    // called.
    EXPECT_EQ(printer.PageNumber(), 2);
    printer.NewPage();
    EXPECT_EQ(printer.EndDoc(), 42);
    EXPECT_EQ(printer.PageNumber(), 0);
    // Four entries each come from BeginDoc, NewPage and EndDoc. Without a page step of its own,
    // the back end sees NewPage as the end of one page and the start of the next. The canvas goes
    // before the back end in every pair.
    const std::vector<std::string> expected = {
        "Canvas.BeginDoc",  "DoBeginDoc",  "Canvas.BeginPage", "DoBeginPage", "Canvas.EndPage", "DoEndPage",
        "Canvas.BeginPage", "DoBeginPage", "Canvas.EndPage",   "DoEndPage",   "Canvas.EndDoc",  "DoEndDoc",
    };
    EXPECT_EQ(printer.Calls, expected);
}

TEST(PrinterDocument, BackEndThatHasItsOwnNewPage)
{
    auto script = ThreePrinters();
    // Makes HasNewPage true, so one DoNewPage replaces the DoEndPage and DoBeginPage pair.
    script.OverrideNewPage = true;
    TRecordingPrinter printer(script);
    printer.BeginDoc();
    printer.Calls.clear();
    printer.NewPage();
    EXPECT_EQ(printer.Calls,
              (std::vector<std::string> { "Canvas.BeginPage", "Canvas.NewPage", "DoNewPage" }));
    printer.EndDoc();
}

TEST(PrinterDocument, WhatIdleAndPrintingRefuse)
{
    TRecordingPrinter printer(ThreePrinters());
    // The calls are only stored here and run once the document is open. Asking for "*" is refused
    // even though the default, Alpha, is the printer in use.
    const std::pair<const char*, std::function<void()>> whilePrinting[] = {
        { "BeginDoc", [&] { printer.BeginDoc(); } },
        { "SetPrinterIndex", [&] { printer.SetPrinterIndex(2); } },
        { "SetPrinter another", [&] { printer.SetPrinter("Beta"); } },
        { "SetPrinter default", [&] { printer.SetPrinter("*"); } },
        { "Refresh", [&] { printer.Refresh(); } },
        { "SetRawMode", [&] { printer.SetRawMode(true); } },
        { "SetCopies", [&] { printer.SetCopies(2); } },
        { "SetBinName", [&] { printer.SetBinName("Manual"); } },
        { "SetMediaTypeName", [&] { printer.SetMediaTypeName("Glossy"); } },
    };
    printer.BeginDoc();
    for (const auto& [what, call] : whilePrinting)
        EXPECT_EQ(Failure(call), "Printer is printing") << what;
    // Paper, orientation, duplex and the same printer stay allowed.
    printer.SetOrientation(1);
    printer.DoSetDuplex(doDuplexLongEdge);
    printer.GetPaperSize().SetPaperName("Legal");
    // Differs from Alpha only in case, so it counts as the printer already selected.
    printer.SetPrinter("alpha");
    printer.GetCanvas().TextOut(1, 2, "x");
    EXPECT_EQ(printer.EndDoc(), 42);

    // The document has ended by now. Setting a font is refused just like drawing, so a canvas
    // can't be prepared ahead of BeginDoc.
    const std::pair<const char*, std::function<void()>> whileIdle[] = {
        { "BeginPage", [&] { printer.BeginPage(); } },
        { "NewPage", [&] { printer.NewPage(); } },
        { "Abort", [&] { printer.Abort(); } },
        { "TextOut", [&] { printer.GetCanvas().TextOut(1, 2, "x"); } },
        { "SetFont", [&] { printer.GetCanvas().SetFont({}); } },
        { "LineTo", [&] { printer.GetCanvas().LineTo(5, 5); } },
    };
    for (const auto& [what, call] : whileIdle)
        EXPECT_EQ(Failure(call), "Printer is not printing") << what;

    printer.Calls.clear();
    EXPECT_EQ(Failure([&] { printer.EndDoc(); }), "Printer is not printing");
    // EndDoc ends the page before it checks the state, so the failing call still leaves entries in
    // the log.
    EXPECT_EQ(printer.Calls.back(), "DoEndPage");
}

TEST(PrinterDocument, AbortEndsTheDocumentAsAborted)
{
    TRecordingPrinter printer(ThreePrinters());
    // A number other than the scripted 42 shows that Abort passes on what DoEndDoc returned.
    printer.Script.JobId = 77;
    printer.BeginDoc();
    EXPECT_EQ(printer.Abort(), 77);
    EXPECT_LT(printer.PositionOf("DoAbort"), printer.PositionOf("DoEndDoc(aborted)"));
    EXPECT_FALSE(printer.GetPrinting());
}

TEST(PrinterDocument, AStartTheSpoolerRefusesRaisesAndLeavesThePrinterUsable)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.Script.RefuseBeginDoc = "The printer is not accepting jobs.";
    EXPECT_EQ(Failure([&] { printer.BeginDoc(); }), "The printer is not accepting jobs.");
    // The start raised halfway, so the printing state and the page counter must both have been put
    // back.
    EXPECT_FALSE(printer.GetPrinting());
    EXPECT_EQ(printer.PageNumber(), 0);
    printer.Script.RefuseBeginDoc.clear();
    printer.SetPrinter("Beta");
    printer.BeginDoc();
    EXPECT_EQ(printer.EndDoc(), 42);
}

TEST(PrinterDocument, RawModeHasNoCanvas)
{
    TRecordingPrinter printer(ThreePrinters());
    printer.SetRawMode(true);
    EXPECT_TRUE(printer.Called("RawModeChanging"));
    EXPECT_EQ(Failure([&] { printer.GetCanvas(); }), "Canvas not allowed in Raw Mode");
    // The constructor did set a canvas factory; raw mode hides it.
    EXPECT_FALSE(printer.GetCanvasClass());
    printer.Calls.clear();
    printer.BeginDoc();
    std::int32_t written = 0;
    // The data holds a zero byte, so the length has to come from the count and not from a
    // terminator.
    EXPECT_TRUE(printer.Write("\0\xff", 2, written));
    printer.EndDoc();
    EXPECT_EQ(written, 2);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    for (const auto& call : printer.Calls)
        EXPECT_EQ(call.rfind("Canvas.", 0), std::string::npos) << call;
    EXPECT_EQ(printer.Written, std::string("\0\xff", 2));
    // Raw mode stays until it is switched off: each job sets the mode it needs.
    EXPECT_TRUE(printer.GetRawMode());
    EXPECT_EQ(Failure([&] { printer.CheckRawMode(false); }), "Printer is in Raw Mode");
    printer.SetRawMode(false);
    EXPECT_EQ(Failure([&] { printer.CheckRawMode(true); }), "Printer is not in Raw Mode");
}

TEST(PrinterDocument, CanvasFontTakesThePrintersVerticalResolution)
{
    auto script = ThreePrinters();
    // The two resolutions differ, so a font that took the horizontal one would show 300.
    script.XDPI = 300;
    script.YDPI = 600;
    TRecordingPrinter printer(script);
    printer.BeginDoc();
    EXPECT_EQ(printer.GetCanvas().Font().PixelsPerInch, 600);
    printer.EndDoc();
}

TEST(PrinterSettings, CopiesBinsAndMediaTypes)
{
    TRecordingPrinter printer(ThreePrinters());
    // Both values are raised to 1 before they reach the back end.
    for (int n : { 0, -5 }) {
        printer.SetCopies(n);
        EXPECT_EQ(printer.Calls.back(), "DoSetCopies(1)");
    }
    // Set behind the setter's back, so this checks the lower bound that the getter applies by
    // itself.
    printer.Copies = 0;
    EXPECT_EQ(printer.GetCopies(), 1);

    printer.SetBinName("Manual");
    printer.SetMediaTypeName("Glossy");
    EXPECT_EQ(printer.DoGetBinName(), "Manual");
    EXPECT_EQ(printer.DoGetMediaTypeName(), "Glossy");
    // A name missing from the script is dropped with a warning and the earlier choice stays. The
    // line feed, character 10, appears in that warning as \x0A, followed by the 9 of the name.
    printer.SetBinName("Tray\n9");
    printer.SetMediaTypeName("Foil");
    EXPECT_EQ(printer.DoGetBinName(), "Manual");
    // The names come from pages: control characters do not reach the log as they are.
    EXPECT_EQ(printer.DebugLines,
              (std::vector<std::string> { "Warning: bin Tray\\x0A9 is not allowed",
                                          "Warning: media type Foil is not allowed" }));
}

} // namespace
} // namespace lark::test
