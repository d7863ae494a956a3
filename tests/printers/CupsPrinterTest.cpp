// The CUPS back end against the private CUPS server that the test fixture starts: its queues
// are LarkTrays (default; PPD with trays, media types and duplex, 300x600 dpi), LarkPdf (PDF
// passed unchanged to a file), LarkRaw (raw, to a capturing socket listener) and LarkClosed
// (rejects jobs). Jobs are checked with ipptool, drawn output with poppler-utils.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printers/OSPrinters.h"
#include "support/Failure.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// Takes TWinPrinter through whole jobs: select a queue, set paper, tray, copies or raw mode, call
// BeginDoc, draw or Write, then EndDoc or Abort. The returned job id leads to the job's final
// state and attributes on the server, and the bytes that reached the device are read from the out
// folder or the captures. Several tests share pdf.out, so those that look at it delete it first
// and ask for the final state before reading. Tests that reconfigure a queue do so on a
// TTemporaryQueue, which leaves the fixed queues as they were.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// Binary mode keeps line ends and NUL bytes as they are. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path Output(const char* name)
{
    return fs::path(PrivateCups().State) / "out" / name;
}

TEST(CupsPrinters, ListsTheServersQueuesWithTheDefaultFirst)
{
    TWinPrinter printer;
    // The default leads and the other names follow in alphabetical order, so index 0 is also the
    // printer selected at the start.
    ASSERT_EQ(printer.GetPrinters().Names(),
              (std::vector<std::string> { "LarkTrays", "LarkClosed", "LarkPdf", "LarkRaw" }));
    EXPECT_EQ(printer.GetPrinterIndex(), 0);
    EXPECT_EQ(printer.GetPrinterName(), "LarkTrays");
    EXPECT_EQ(printer.Device(0)->Driver, "Larkspur Trays duplex");
}

TEST(CupsPrinters, SelectsEachQueueAndRefusesUnknownNames)
{
    TWinPrinter printer;
    // "larktrays" differs from the queue's name in case, so both SetPrinter and IndexOf have to
    // ignore case.
    for (const char* name : { "LarkPdf", "LarkRaw", "LarkClosed", "larktrays" }) {
        printer.SetPrinter(name);
        EXPECT_EQ(printer.GetPrinters().IndexOf(name), printer.GetPrinterIndex());
        EXPECT_NE(printer.GetCurrentPrinterDevMode(), nullptr) << name;
    }
    printer.SetPrinter("LarkRaw");
    // The listener's port number is left open; rfind with position 0 tests just the beginning of
    // the string.
    EXPECT_EQ(printer.GetPort().rfind("socket://127.0.0.1:", 0), 0u) << printer.GetPort();
    EXPECT_EQ(printer.GetPrinterState(), 1);
    EXPECT_EQ(Failure([&] { printer.SetPrinter("NoSuchQueue"); }), "Printer \"NoSuchQueue\" doesn't exist.");
    // The refused name left the selection alone, and Refresh finds the same printer again in the
    // new list.
    EXPECT_EQ(printer.GetPrinterName(), "LarkRaw");
    printer.Refresh();
    EXPECT_EQ(printer.GetPrinterName(), "LarkRaw");
}

TEST(CupsPrinters, PapersTraysAndMediaTypesOfThePpdQueue)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkTrays");
    TPaperSize& papers = printer.GetPaperSize();
    const TStringList& list = papers.GetSupportedPapers();
    ASSERT_EQ(list.Names(), (std::vector<std::string> { "Letter", "A4", "Legal", "Japanese Postcard" }));
    // The objects are Windows paper codes, not list positions: A4 is second in the list but has
    // code 9.
    EXPECT_EQ(list.Objects(0), 1);
    EXPECT_EQ(list.Objects(1), 9);
    EXPECT_EQ(list.Objects(2), 5);
    EXPECT_EQ(list.Objects(3), 43);
    EXPECT_EQ(papers.GetDefaultPaperName(), "Letter");
    EXPECT_EQ(papers.GetPaperName(), "Letter");

    const TStringList& bins = printer.GetBins();
    EXPECT_EQ(bins.Names(), (std::vector<std::string> { "Automatic", "Tray 1", "Tray 2", "Manual Feed" }));
    // Bin codes are Windows codes too, in the order of the names: Automatic is 7 and Manual Feed
    // is 4.
    const std::vector<std::int64_t> binCodes = { 7, 1, 2, 4 };
    for (int i = 0; i < bins.Count(); ++i)
        EXPECT_EQ(bins.Objects(i), binCodes[i]) << bins[i];
    // The default comes from the queue and is not the first entry of the list.
    EXPECT_EQ(printer.GetDefaultBinName(), "Tray 1");
    EXPECT_EQ(printer.DoGetBinName(), "Tray 1");

    const TStringList& types = printer.GetMediaTypes();
    EXPECT_EQ(types.Names(), (std::vector<std::string> { "Plain Paper", "Transparency", "Glossy Photo" }));
    // Media types, unlike papers and bins, are numbered from 1 in list order.
    for (int i = 0; i < types.Count(); ++i)
        EXPECT_EQ(types.Objects(i), i + 1) << types[i];

    EXPECT_EQ(printer.GetXDPI(), 300);
    EXPECT_EQ(printer.GetYDPI(), 600);
    EXPECT_EQ(printer.GetManufacturer(), "Larkspur Test");
    EXPECT_TRUE(printer.GetCanRenderCopies());

    // The current paper with the queue's margins; another paper as a whole sheet.
    const TPaperRect letter = papers.PaperRectOf("Letter");
    // Letter is 8.5 x 11 inches: 8.5 * 300 = 2550 pixels across and 11 * 600 = 6600 down. The
    // margins use the same two scales, so 75 pixels at the left are a quarter inch and 300 at the
    // top are half an inch.
    EXPECT_EQ(letter.PhysicalRect, (TRect { 0, 0, 2550, 6600 }));
    EXPECT_EQ(letter.WorkRect, (TRect { 75, 300, 2475, 6300 }));
    const TPaperRect legal = papers.PaperRectOf("Legal");
    EXPECT_EQ(legal.PhysicalRect, (TRect { 0, 0, 2550, 8400 }));
    EXPECT_EQ(legal.WorkRect, legal.PhysicalRect);
    // Landscape swaps the paper's sides but not the resolutions: 11 * 300 = 3300 across and 8.5 *
    // 600 = 5100 down.
    printer.SetOrientation(1);
    EXPECT_EQ(papers.PaperRectOf("Letter").PhysicalRect, (TRect { 0, 0, 3300, 5100 }));

    // Bin and media type are separate settings.
    printer.SetBinName("Manual Feed");
    // The name is matched without regard to case, and the getter below returns the spelling of the
    // list.
    printer.SetMediaTypeName("glossy photo");
    EXPECT_EQ(printer.DoGetBinName(), "Manual Feed");
    EXPECT_EQ(printer.DoGetMediaTypeName(), "Glossy Photo");
    // Selecting the same printer keeps the settings, another one and back restores defaults.
    printer.SetPrinter("LarkTrays");
    EXPECT_EQ(printer.DoGetBinName(), "Manual Feed");
    printer.SetPrinter("LarkPdf");
    printer.SetPrinter("LarkTrays");
    EXPECT_EQ(printer.DoGetBinName(), "Tray 1");
}

struct TPdfPage
{
    double Width = 0, Height = 0;
};

// Asks pdfinfo for page sizes in points, for the first 100 pages at most. A size that cannot be
// parsed stays 0.
std::vector<TPdfPage> PdfPages(const fs::path& file)
{
    std::istringstream lines(RunProgram({ "pdfinfo", "-f", "1", "-l", "100", file.string() }));
    std::vector<TPdfPage> pages;
    std::string line;
    while (std::getline(lines, line)) {
        // The blank after "Page" skips the "Pages:" line, and " size: " skips the other per-page
        // lines.
        if (line.rfind("Page ", 0) != 0 || line.find(" size: ") == std::string::npos)
            continue;
        TPdfPage page;
        // 7 is the length of " size: ", so the scan starts at the width, as in "595 x 842 pts".
        std::sscanf(line.c_str() + line.find(" size: ") + 7, "%lf x %lf", &page.Width, &page.Height);
        pages.push_back(page);
    }
    return pages;
}

TEST(CupsPrinters, DrawnDocumentInLandscapeThenPortraitArrivesAsTwoPages)
{
    fs::remove(Output("pdf.out"));
    TWinPrinter printer;
    printer.SetPrinter("LarkPdf");
    printer.Title = "Two pages";
    printer.SetOrientation(1);
    printer.BeginDoc();
    TPrinterCanvas& canvas = printer.GetCanvas();
    ASSERT_NE(canvas.Handle(), nullptr);
    canvas.TextOut(100, 100, "Larkspur landscape page");
    canvas.Rectangle({ 50, 50, 600, 300 });
    // The first page has already begun and stays landscape; the new orientation counts from the
    // page that NewPage starts.
    printer.SetOrientation(0);
    printer.NewPage();
    canvas.TextOut(100, 100, "Larkspur portrait page");
    const std::int32_t id = printer.EndDoc();
    ASSERT_GT(id, 0);
    EXPECT_EQ(FinalJobState(id), "completed");
    EXPECT_EQ(JobAttributes(id)["job-name"], "Two pages");

    const auto pages = PdfPages(Output("pdf.out"));
    ASSERT_EQ(pages.size(), 2u);
    // A4 of the queue is 595 x 842 points.
    EXPECT_NEAR(pages[0].Width, 842, 1);
    // A4 is 595.28 x 841.89 points, hence the tolerance of one point.
    EXPECT_NEAR(pages[0].Height, 595, 1);
    EXPECT_NEAR(pages[1].Width, 595, 1);
    EXPECT_NEAR(pages[1].Height, 842, 1);
    const std::string text = RunProgram({ "pdftotext", Output("pdf.out").string(), "-" });
    EXPECT_NE(text.find("Larkspur landscape page"), std::string::npos) << text;
    EXPECT_NE(text.find("Larkspur portrait page"), std::string::npos) << text;
}

TEST(CupsPrinters, EmptyDrawnDocumentIsOnePage)
{
    fs::remove(Output("pdf.out"));
    TWinPrinter printer;
    printer.SetPrinter("LarkPdf");
    printer.BeginDoc();
    // BeginDoc directly followed by EndDoc still has to yield a valid PDF with one blank page, not
    // an empty file.
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    EXPECT_EQ(PdfPages(Output("pdf.out")).size(), 1u);
}

TEST(CupsPrinters, RawDocumentArrivesByteForByteWithoutTheRecordsSettings)
{
    // The captures are noted before printing, so the difference afterwards is this job's output.
    const auto before = Captures();
    TWinPrinter printer;
    printer.SetPrinter("LarkRaw");
    // Three copies are set to show that a raw job ignores them: the job may carry no copies
    // attribute or a value of 1.
    printer.SetCopies(3);
    printer.SetRawMode(true);
    // The control character is dropped from the job name, which arrives as "raw job".
    printer.Title = "raw \x01job";
    // In raw mode the printer reports 72 dpi instead of the queue's resolution.
    EXPECT_EQ(printer.GetXDPI(), 72);
    // The parts aim at different ways to damage data: a NUL and line ends that text handling would
    // change, a start that looks like PostScript and could be filtered, and a block larger than 64
    // KiB. The first string needs its length of 4, as it would otherwise end at the NUL.
    const std::string parts[]
        = { std::string("\0\xff\r\n", 4), "%!PS not to be read\n", std::string(70000, '\x1b') };
    printer.BeginDoc();
    for (const auto& part : parts) {
        std::int32_t written = 0;
        EXPECT_TRUE(printer.Write(part.data(), static_cast<std::int32_t>(part.size()), written));
        EXPECT_EQ(written, static_cast<std::int32_t>(part.size()));
    }
    const std::int32_t id = printer.EndDoc();
    ASSERT_GT(id, 0);
    EXPECT_EQ(FinalJobState(id), "completed");
    auto attrs = JobAttributes(id);
    EXPECT_EQ(attrs["document-format"], "application/vnd.cups-raw");
    EXPECT_TRUE(attrs["copies"].empty() || attrs["copies"] == "1") << attrs["copies"];
    EXPECT_EQ(attrs["job-name"], "raw job");

    const std::set<fs::path> added = CapturesSince(before);
    // The three writes must arrive over one connection as one document.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(ReadFile(*added.begin()), parts[0] + parts[1] + parts[2]);
}

TEST(CupsPrinters, AbortLeavesTheJobCanceledAndNothingAtTheDevice)
{
    fs::remove(Output("pdf.out"));
    TWinPrinter printer;
    printer.SetPrinter("LarkPdf");
    printer.BeginDoc();
    printer.GetCanvas().TextOut(10, 10, "never printed");
    // The job already exists on the server after BeginDoc, so Abort returns its id and not 0.
    const std::int32_t id = printer.Abort();
    ASSERT_GT(id, 0);
    EXPECT_EQ(FinalJobState(id), "canceled");
    // The file was deleted at the start, so its absence means that the drawn page did not reach
    // the device.
    EXPECT_FALSE(fs::exists(Output("pdf.out")));
    EXPECT_FALSE(printer.GetPrinting());
}

TEST(CupsPrinters, SettingsReachADrawnJob)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkTrays");
    printer.GetPaperSize().SetPaperName("A4");
    printer.SetBinName("Tray 2");
    printer.SetMediaTypeName("Glossy Photo");
    printer.DoSetDuplex(doDuplexLongEdge);
    printer.SetCopies(2);
    printer.BeginDoc();
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    auto attrs = JobAttributes(id);
    // The job carries the server's own keywords, not the names shown to the user: "Tray 2" becomes
    // Tray2 and "Glossy Photo" becomes Glossy.
    EXPECT_EQ(attrs["media"], "iso_a4_210x297mm");
    EXPECT_EQ(attrs["InputSlot"], "Tray2");
    EXPECT_EQ(attrs["MediaType"], "Glossy");
    EXPECT_EQ(attrs["sides"], "two-sided-long-edge");
    EXPECT_EQ(attrs["copies"], "2");
    EXPECT_EQ(attrs["document-format"], "application/pdf");
}

TEST(CupsPrinters, FreeSizesAndCopiesAreCheckedAndANamedPaperEndsAFreeSize)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkTrays");
    // Each pair has one bad side: 40000 is more than a signed 16-bit size can hold, and 0 and -1
    // are no lengths.
    for (const auto& [w, l] : { std::pair { 40000, 100 }, std::pair { 0, 2970 }, std::pair { 2100, -1 } })
        EXPECT_THROW(printer.SetCustomPaperSize(256, w, l), EPrinter) << w << "x" << l;
    // The number is checked before it is stored in a narrower field; 70000 cut to 16 bits would
    // become 4464.
    EXPECT_EQ(Failure([&] { printer.SetCopies(70000); }), "Copies 70000 out of range (1 to 32767)");

    // Sizes are in tenths of a millimetre, so this is a sheet of 210 x 297 mm.
    ASSERT_TRUE(printer.SetCustomPaperSize(256, 2100, 2970));
    TDevMode* dm = printer.GetCurrentPrinterDevMode();
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->dmPaperWidth, 2100);
    EXPECT_EQ(dm->dmPaperLength, 2970);
    // dm was fetched before this call and is read again after it, so the setting must be changed
    // in the same record. The sizes and their field bits are cleared together, and the job then
    // goes out as Legal.
    printer.GetPaperSize().SetPaperName("Legal");
    EXPECT_EQ(dm->dmPaperWidth, 0);
    EXPECT_EQ(dm->dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH), 0u);
    printer.BeginDoc();
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    EXPECT_EQ(JobAttributes(id)["media"], "na_legal_8.5x14in");
}

TEST(CupsPrinters, RawDocumentToAnOutputFileHasNoJob)
{
    const fs::path file = fs::path(::testing::TempDir()) / "raw-output.prn";
    // An old file would keep its permissions, and the check below is about those given to a new
    // one.
    fs::remove(file);
    TWinPrinter printer;
    printer.SetPrinter("LarkRaw");
    printer.SetRawMode(true);
    printer.FileName = file.string();
    printer.BeginDoc();
    std::int32_t written = 0;
    // The length of 4 takes in the NUL written in the literal, but not the terminator behind it.
    EXPECT_TRUE(printer.Write("abc\0", 4, written));
    // The data goes straight to the file without the spooler, so there is no job id and the result
    // is 0.
    EXPECT_EQ(printer.EndDoc(), 0);
    EXPECT_EQ(ReadFile(file), std::string("abc\0", 4));
    // The owner may read and write and nobody else has access, which is mode 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CupsPrinters, ARefusedStartRaisesAndTheNextJobOnAnotherQueuePrints)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkClosed");
    const std::string text = Failure([&] { printer.BeginDoc(); });
    // Failure returns this text when the call did not throw.
    EXPECT_NE(text, "<nothing raised>");
    EXPECT_NE(text.find("accepting jobs"), std::string::npos) << text;
    // A failed start must leave the printer out of its printing state, or the same object could
    // not begin the job on LarkPdf.
    EXPECT_FALSE(printer.GetPrinting());

    fs::remove(Output("pdf.out"));
    printer.SetPrinter("LarkPdf");
    printer.BeginDoc();
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    EXPECT_EQ(PdfPages(Output("pdf.out")).size(), 1u);
}

// A queue that exists only for one test; removed again at the end of it.
class TTemporaryQueue
{
public:
    explicit TTemporaryQueue(std::string name) : FName(std::move(name))
    {
        // After -p, the -E option enables the queue and lets it accept jobs; placed before -p it
        // would ask for encryption. Output goes to a file in the out folder named after the queue.
        Admin({ "lpadmin", "-p", FName, "-E", "-v",
                "file://" + (fs::path(PrivateCups().State) / "out" / (FName + ".out")).string(), "-P",
                LARK_CUPS_FIXTURES "/lark-pdf.ppd" });
    }
    // The tests declare the queue before the printer, so the printer is destroyed first and the
    // queue is deleted after it.
    ~TTemporaryQueue() { Remove(); }
    void Remove() { Admin({ "lpadmin", "-x", FName }); }

private:
    std::string FName;
};

TEST(CupsPrinters, AFailedSelectionLeavesThePreviousPrinterIntact)
{
    TTemporaryQueue queue("LarkGone");
    TWinPrinter printer;
    ASSERT_GE(printer.GetPrinters().IndexOf("LarkGone"), 0);
    printer.SetPrinter("LarkPdf");
    printer.GetPaperSize().SetPaperName("Letter");
    // The printer's list still has the name, so the selection gets past the name check and fails
    // at opening. That is why the message differs from the one for an unknown name.
    queue.Remove();

    const std::string text = Failure([&] { printer.SetPrinter("LarkGone"); });
    EXPECT_EQ(text.rfind("OpenPrinter exception : ", 0), 0u) << text;
    EXPECT_EQ(printer.GetPrinterName(), "LarkPdf");
    EXPECT_EQ(printer.GetPaperSize().GetPaperName(), "Letter");
    fs::remove(Output("pdf.out"));
    printer.BeginDoc();
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    EXPECT_EQ(JobAttributes(id)["job-printer-uri"].find("/printers/LarkGone"), std::string::npos);
    ASSERT_EQ(PdfPages(Output("pdf.out")).size(), 1u);
    // Letter is 8.5 * 72 = 612 points wide and the queue's default A4 is 595, so the paper chosen
    // before the failed selection was used.
    EXPECT_NEAR(PdfPages(Output("pdf.out"))[0].Width, 612, 1);
}

TEST(CupsPrinters, ARefreshAfterTheSelectedPrinterWentDescribesTheDefault)
{
    TTemporaryQueue queue("LarkGone");
    TWinPrinter printer;
    printer.SetPrinter("LarkGone");
    // The temporary queue has 300 dpi and two papers, LarkTrays 600 dpi and four, so values left
    // over from the old printer would show.
    EXPECT_EQ(printer.GetYDPI(), 300);
    EXPECT_EQ(printer.GetPaperSize().GetSupportedPapers().Names(),
              (std::vector<std::string> { "Letter", "A4" }));
    queue.Remove();
    printer.Refresh();
    EXPECT_EQ(printer.GetPrinterName(), "LarkTrays");
    // Resolution, papers and port are those of the default printer now.
    EXPECT_EQ(printer.GetYDPI(), 600);
    EXPECT_EQ(printer.GetPaperSize().GetSupportedPapers().Count(), 4);
    EXPECT_EQ(printer.GetPort().find("LarkGone"), std::string::npos);
}

TEST(CupsPrinters, StateOfAPausedQueueAndOfOneWithJobsWaiting)
{
    TTemporaryQueue queue("LarkState");
    TWinPrinter printer;
    printer.SetPrinter("LarkState");
    // The states are 1 at rest, 2 with jobs waiting and 3 when paused. They are read without a
    // Refresh in between, so the getter has to ask the server again.
    EXPECT_EQ(printer.GetPrinterState(), 1);
    EXPECT_TRUE(printer.GetIsConnected());
    EXPECT_FALSE(printer.GetIsFax());
    EXPECT_EQ(printer.GetPrinterType(), 0);
    Admin({ "cupsdisable", "LarkState" });
    EXPECT_EQ(printer.GetPrinterState(), 3);
    EXPECT_FALSE(printer.GetCanPrint());
    Admin({ "cupsenable", "LarkState" });
    // A held job does not print, so it is still waiting when the state is read.
    RunProgram({ "lp", "-d", "LarkState", "-H", "hold", "-o", "raw", LARK_CUPS_FIXTURES "/lark-pdf.ppd" });
    EXPECT_EQ(printer.GetPrinterState(), 2);
    Admin({ "cancel", "-a", "LarkState" });
}

TEST(CupsPrinters, ARefusedRawStartDoesNotSpoilTheNextJobOnTheSamePrinter)
{
    TTemporaryQueue queue("LarkRefusing");
    Admin({ "cupsreject", "LarkRefusing" });
    TWinPrinter printer;
    printer.SetPrinter("LarkRefusing");
    printer.SetRawMode(true);
    EXPECT_THROW(printer.BeginDoc(), EPrinter);
    std::int32_t written = 0;
    // Without a started document Write returns false and reports no bytes.
    EXPECT_FALSE(printer.Write("x", 1, written));
    EXPECT_EQ(written, 0);

    Admin({ "cupsaccept", "LarkRefusing" });
    // Raw mode was set before the refused start and still holds for this second attempt on the
    // same object.
    printer.BeginDoc();
    EXPECT_TRUE(printer.Write("x", 1, written));
    const std::int32_t id = printer.EndDoc();
    EXPECT_GT(id, 0);
    EXPECT_EQ(FinalJobState(id), "completed");
}

TEST(CupsPrinters, LongTitlesAreCutToWhatTheSpoolerTakes)
{
    TWinPrinter printer;
    printer.SetPrinter("LarkPdf");
    // A euro sign takes 3 bytes in UTF-8, so the title has 3000. The job name keeps 255 bytes,
    // which is 85 whole characters.
    printer.Title.clear();
    for (int i = 0; i < 1000; ++i)
        printer.Title += "\xE2\x82\xAC";
    printer.BeginDoc();
    const std::int32_t id = printer.EndDoc();
    EXPECT_EQ(FinalJobState(id), "completed");
    const std::string name = JobAttributes(id)["job-name"];
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 3), "\xE2\x82\xAC");
}

} // namespace
} // namespace lark
