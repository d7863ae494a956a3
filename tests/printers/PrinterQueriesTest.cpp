// The printer queries against the private CUPS server of the fixture (LarkTrays is its default:
// a PPD queue with trays, media types and duplex at 300x600 dpi; LarkPdf, LarkRaw, LarkClosed),
// plus the parts that need a scripted printer or a scripted WMI class.
#include "printers/PrinterQueries.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Wmi.h"
#include "platform/Spooler.h"
#include "platform/WmiProviders.h"
#include "printers/OSPrinters.h"
#include "printers/RecordingPrinter.h"
#include "support/Failure.h"
#include "support/PrivateCups.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// The queries also read the spooler's WMI classes.
class TCupsEnvironment : public TPrivateCupsEnvironment
{
public:
    TCupsEnvironment() : TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE) { }
    // A fatal failure in the base class ends just that function, so it is asked for before the WMI
    // classes are registered. They go into the global service, which the queries read.
    void SetUp() override
    {
        TPrivateCupsEnvironment::SetUp();
        if (!::testing::Test::HasFatalFailure())
            RegisterSpoolerWmiProviders(WmiService());
    }
};

// The variable exists so that the registration runs before main. GoogleTest owns the environment
// and deletes it.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TCupsEnvironment);

// Each test gets a fresh global printer object on the spooler.
class PrinterQueriesTest : public ::testing::Test
{
protected:
    PrinterQueriesTest() { MakeGlobalPrinter(); }
    // The printer, the loaded icons and the icon source are global and would outlive the test. An
    // empty source undoes a scripted one, so later tests read the icon theme again.
    ~PrinterQueriesTest() override
    {
        FreeGlobalPrinter();
        FreePrinterIcons();
        SetPrinterIconSource({});
    }
};

TEST_F(PrinterQueriesTest, TheSixQueriesAnswerForThePpdQueue)
{
    // The first two queries return plain strings and are wrapped in Json, which gives the six one
    // signature and lets a single loop run them.
    const std::map<std::string, std::function<Json(const Json&)>> queries = {
        { "get_default_paper_name", [](const Json& r) { return Json(GetDefaultPaperNameJSON(r)); } },
        { "get_default_tray_name", [](const Json& r) { return Json(GetDefaultTrayNameJSON(r)); } },
        { "get_paper_info", GetPaperInfoJSON },
        { "get_papers", GetPapersJSON },
        { "get_trays", GetTraysJSON },
        { "get_media_types", GetMediaTypesJSON },
    };
    const Json trays = { { "printer_name", "LarkTrays" } };
    const struct
    {
        const char* Query;
        Json Request;
        const char* Expected;
    } cases[] = {
        { "get_default_paper_name", trays, "\"Letter\"" },
        { "get_default_tray_name", trays, "\"Tray 1\"" },
        { "get_papers", trays, "{ \"papers\" : [\"Letter\", \"A4\", \"Legal\", \"Japanese Postcard\"] }" },
        { "get_trays", trays, "{ \"trays\" : [\"Automatic\", \"Tray 1\", \"Tray 2\", \"Manual Feed\"] }" },
        { "get_media_types", trays,
          "{ \"mediaTypes\" : [\"Plain Paper\", \"Transparency\", \"Glossy Photo\"] }" },
        // Width and left/right at 300 dpi, height and top/bottom at 600 dpi.
        { "get_paper_info",
          { { "printer_name", "LarkTrays" }, { "paper_name", "Letter" } },
          "{ \"dpi\" : 300, \"width\" : 2550, \"height\" : 6600, \"printableArea\" : "
          "{ \"left\" : 75, \"top\" : 300, \"right\" : 2475, \"bottom\" : 6300 } }" },
        { "get_default_tray_name", { { "printer_name", "default" } }, "\"Tray 1\"" },
        // A key that is missing or no string selects nothing.
        { "get_default_paper_name", Json::object(), "\"\"" },
        { "get_default_tray_name", { { "printer_name", 5 } }, "\"\"" },
        { "get_papers", { { "printer_name", 5 } }, "{}" },
        { "get_trays", Json::array({ "LarkTrays" }), "{}" },
        { "get_media_types", { { "printer_name", nullptr } }, "{}" },
        { "get_paper_info", trays, "{}" },
        { "get_paper_info", { { "paper_name", "Letter" } }, "{}" },
        { "get_paper_info", { { "printer_name", "LarkTrays" }, { "paper_name", 1 } }, "{}" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Query) + " " + ToCompactJSONText(c.Request));
        // The comparison is by exact text, so key order and spacing count as well as values. The
        // single "dpi" value in the paper information is the horizontal one.
        EXPECT_EQ(ToJSONText(queries.at(c.Query)(c.Request)), c.Expected);
    }
}

TEST_F(PrinterQueriesTest, SelectionAndPaperStayOnThePrinterAndUnknownNamesRaise)
{
    GetPapersJSON({ { "printer_name", "LarkPdf" } });
    EXPECT_EQ(Printer->GetPrinterName(), "LarkPdf");
    // A request without a printer name returns early and leaves the selection where it was.
    GetPapersJSON(Json::object());
    EXPECT_EQ(Printer->GetPrinterName(), "LarkPdf");
    // "default" in lower case selects the default printer. The spelling "Default" further down is
    // looked up as a queue name and fails.
    GetTraysJSON({ { "printer_name", "default" } });
    EXPECT_EQ(Printer->GetPrinterName(), "LarkTrays");

    // Asking for paper information also selects that paper, and it stays selected after the query.
    GetPaperInfoJSON({ { "printer_name", "LarkTrays" }, { "paper_name", "A4" } });
    EXPECT_EQ(Printer->GetPaperSize().GetPaperName(), "A4");

    EXPECT_EQ(Failure([] {
                  GetPapersJSON({ { "printer_name", "Default" } });
              }),
              "Printer \"Default\" doesn't exist.");
    EXPECT_EQ(Failure([] {
                  GetDefaultPaperNameJSON({ { "printer_name", "NoSuchQueue" } });
              }),
              "Printer \"NoSuchQueue\" doesn't exist.");
    EXPECT_EQ(Failure([] {
                  GetPaperInfoJSON({ { "printer_name", "LarkTrays" }, { "paper_name", "Foo" } });
              }),
              "Paper \"Foo\" not supported!");
    EXPECT_EQ(Failure([] {
                  PurgePrintJobsJSON({ { "printer_name", "NoSuchQueue" } });
              }),
              "Printer \"NoSuchQueue\" doesn't exist.");
}

// Jobs the server holds for a queue and has not finished.
int PendingJobs(const std::string& queue)
{
    // lpstat prints one line per job that starts with the queue's name and the job number, such as
    // "LarkRaw-12".
    std::istringstream lines(RunProgram({ "lpstat", "-o", queue }));
    int count = 0;
    std::string line;
    // The dash in the prefix keeps out queues whose names merely begin the same way. The
    // comparison adds 1 for a match and 0 otherwise.
    while (std::getline(lines, line))
        count += line.rfind(queue + "-", 0) == 0;
    return count;
}

// "held" is just the job's title; the job waits because its queue has been stopped before.
void SubmitHeldJob(const std::string& queue, const std::string& format)
{
    TSpoolerJob job(queue, "held", format, {});
    job.Write("%PDF-1.4\n", 9);
    // Without Finish the job would be cancelled when it goes out of scope and there would be
    // nothing to purge.
    job.Finish();
}

// Stops two queues for the test, so that their jobs wait, and starts them again afterwards.
struct TStoppedQueues
{
    TStoppedQueues()
    {
        Admin({ "cupsdisable", "LarkRaw" });
        Admin({ "cupsdisable", "LarkPdf" });
    }
    // The jobs are purged before the queues are enabled, as they would otherwise start printing at
    // once and leave output for other tests to find.
    ~TStoppedQueues()
    {
        Spooler::PurgeJobs("LarkRaw");
        Spooler::PurgeJobs("LarkPdf");
        Admin({ "cupsenable", "LarkRaw" });
        Admin({ "cupsenable", "LarkPdf" });
    }
};

TEST_F(PrinterQueriesTest, PurgeDeletesEveryJobOfThatPrinterOnly)
{
    // Created before the jobs are submitted, so none of them can print, and destroyed at the end
    // even if an ASSERT leaves the test.
    TStoppedQueues stopped;
    SubmitHeldJob("LarkRaw", "application/vnd.cups-raw");
    SubmitHeldJob("LarkRaw", "application/vnd.cups-raw");
    SubmitHeldJob("LarkPdf", "application/pdf");
    ASSERT_EQ(PendingJobs("LarkRaw"), 2);
    ASSERT_EQ(PendingJobs("LarkPdf"), 1);

    // A request that names no printer deletes nothing.
    PurgePrintJobsJSON(Json::object());
    EXPECT_EQ(PendingJobs("LarkRaw"), 2);
    PurgePrintJobsJSON({ { "printer_name", "LarkRaw" } });
    EXPECT_EQ(PendingJobs("LarkRaw"), 0);
    EXPECT_EQ(PendingJobs("LarkPdf"), 1);
    // The purge also leaves its printer selected, as the other queries do.
    EXPECT_EQ(Printer->GetPrinterName(), "LarkRaw");
}

TEST_F(PrinterQueriesTest, PurgeOfAPrinterTheServerNoLongerHasIsAnOpenFailure)
{
    Admin({ "lpadmin", "-p", "LarkGone", "-E", "-v", "file:///dev/null", "-m", "raw" });
    // The fixture built the global printer before this queue existed, so its list has to be read
    // again.
    Printer->Refresh();
    // Selected while the queue still exists, so that the later failure comes from the purge and
    // not from choosing the printer. The server's status 0x406 is printed in decimal: 4 * 256 + 6
    // = 1030.
    Printer->SetPrinter("LarkGone");
    Admin({ "lpadmin", "-x", "LarkGone" });
    // IPP client-error-not-found.
    EXPECT_EQ(Failure([] {
                  PurgePrintJobsJSON({ { "printer_name", "LarkGone" } });
              }),
              "Could not open printer name: LarkGone - Error code: 1030");
}

// The private server lets everyone purge, so a refusal of the right is shown on its status
// codes.
TEST(PurgeFailureText, RefusedRightsFailTheOpeningOtherErrorsTheDeletion)
{
    // The hundreds do not decide the text: 0x401 to 0x403, 0x502 and 0x503 fail the opening, while
    // 0x400 and 0x500 fail the deletion. The codes appear in decimal, so 0x403 reads 1027.
    const std::pair<int, const char*> cases[] = {
        { 0x401, "Could not open printer name: P - Error code: 1025" },
        { 0x402, "Could not open printer name: P - Error code: 1026" },
        { 0x403, "Could not open printer name: P - Error code: 1027" },
        { 0x502, "Could not open printer name: P - Error code: 1282" },
        { 0x503, "Could not open printer name: P - Error code: 1283" },
        { 0x400, "Could not delete print jobs. Error code: 1024" },
        { 0x500, "Could not delete print jobs. Error code: 1280" },
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(PurgeFailureText("P", status), text) << status;
}

TEST_F(PrinterQueriesTest, DuplexFollowsTheQueuesSides)
{
    const std::pair<const char*, bool> cases[] = { { "LarkTrays", true }, { "LarkPdf", false } };
    for (const auto& [name, duplex] : cases) {
        Printer->SetPrinter(name);
        EXPECT_EQ(PrinterSupportsDuplex(), duplex) << name;
    }
    // Replaces the global printer with a scripted one that has no duplex; the fixture's destructor
    // frees it.
    Printer = std::make_unique<test::TRecordingPrinter>();
    EXPECT_FALSE(PrinterSupportsDuplex());
}

TEST(CustomPaperId, FirstFreeSizeCodeOfThePaperList)
{
    using TPapers = std::vector<std::pair<std::string, std::int64_t>>;
    // Codes 256 and 32767 both count as a free size, and the one that comes first in the list
    // wins, not the smaller. 257 does not count, so the third list gives 0.
    const std::pair<TPapers, std::int32_t> cases[] = {
        { { { "Letter", 1 }, { "Custom", 256 }, { "Other", 32767 } }, 256 },
        { { { "Letter", 1 }, { "Other", 32767 }, { "Custom", 256 } }, 32767 },
        { { { "Letter", 1 }, { "Own", 257 } }, 0 },
    };
    for (const auto& [papers, id] : cases) {
        test::TRecordingPrinter::TScript script;
        script.Printers = { "P" };
        script.Papers = papers;
        Printer = std::make_unique<test::TRecordingPrinter>(script);
        EXPECT_EQ(GetCustomPaperId(), id);
    }
    // The printer lists no papers: the built-in ones have no free size.
    Printer = std::make_unique<test::TRecordingPrinter>();
    EXPECT_EQ(GetCustomPaperId(), 0);
    // Without a printer object the answer is 0 as well. This also leaves no scripted printer
    // behind for later tests.
    Printer.reset();
    EXPECT_EQ(GetCustomPaperId(), 0);
}

// The user's default changes; the server's default, seen without the user's settings, stays.
TEST_F(PrinterQueriesTest, DefaultPrinterIsTheUsersOwn)
{
    // The user's choice is kept in the home folder, where the test can look at it and delete it.
    const fs::path userFile = fs::path(std::getenv("HOME")) / ".cups" / "lpoptions";
    // Noted beforehand, so that the end of the test can tell whether the machine-wide file was
    // created or removed.
    const bool machineFile = fs::exists("/etc/cups/lpoptions");
    // With a home folder that does not exist, lpstat finds no user settings and reports the
    // server's default.
    auto serverDefault = [] { return RunProgram({ "lpstat", "-d" }, { "HOME=/nonexistent" }); };
    const std::string before = serverDefault();
    ASSERT_NE(before.find("LarkTrays"), std::string::npos) << before;

    // An unknown or empty name returns false and leaves the default as it was.
    EXPECT_FALSE(SetDefaultPrinterByName("NoSuchQueue"));
    EXPECT_FALSE(SetDefaultPrinterByName(""));
    EXPECT_EQ(Spooler::DefaultDestinationName(), "LarkTrays");

    // The name is matched without regard to case, but the queue's own spelling is written to the
    // file.
    EXPECT_TRUE(SetDefaultPrinterByName("larkpdf"));
    EXPECT_EQ(Spooler::DefaultDestinationName(), "LarkPdf");
    Printer->Refresh();
    // The list puts the default first, so after a Refresh the user's choice takes the place of
    // LarkTrays.
    EXPECT_EQ(Printer->GetPrinters()[0], "LarkPdf");
    std::ifstream in(userFile);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("Default LarkPdf"), std::string::npos);
    EXPECT_EQ(serverDefault(), before);
    EXPECT_EQ(fs::exists("/etc/cups/lpoptions"), machineFile);

    // Without the file the server's default counts again, which later tests expect.
    fs::remove(userFile);
    EXPECT_EQ(Spooler::DefaultDestinationName(), "LarkTrays");
}

// A scripted Win32_PrinterDriver class.
class TDriverRows : public TWmiProvider
{
public:
    explicit TDriverRows(std::vector<std::string> names) : FNames(std::move(names)) { }
    // The same class name as the spooler's own driver class, so registering this provider puts the
    // scripted rows in its place.
    std::string ClassName() const override { return "Win32_PrinterDriver"; }
    std::vector<std::string> PropertyNames() const override { return { "Name" }; }
    // Objects get a Name and nothing else, so a version found by the query must come out of the
    // name's text.
    std::vector<TWmiObject> Enumerate() override
    {
        std::vector<TWmiObject> objects;
        for (const auto& n : FNames) {
            objects.emplace_back("Win32_PrinterDriver");
            objects.back().Set("Name", n);
        }
        return objects;
    }

private:
    std::vector<std::string> FNames;
};

TEST_F(PrinterQueriesTest, DriverNameAndVersionComeFromWmi)
{
    EXPECT_EQ(GetPrinterDriverName("LarkTrays"), "Larkspur Trays duplex");
    EXPECT_EQ(GetPrinterDriverName("NoSuchQueue"), "");
    EXPECT_EQ(GetPrinterDriverName(""), "");
    // The name stays one quoted value.
    EXPECT_EQ(GetPrinterDriverName("x\" OR Caption = \"LarkTrays"), "");
    EXPECT_EQ(GetPrinterDriverVersion("Larkspur Trays duplex"), 3);

    // The part of the name before the first comma must equal the driver exactly: for "X" the row
    // "X Pro,3,Linux" is passed over and "X,4,Linux" gives 4. With no such row, an empty driver or
    // a difference in case, the version is 3. A matching row without a number after the comma
    // raises an error.
    const struct
    {
        std::vector<std::string> Rows;
        const char* Driver;
        const char* Expected;
    } cases[] = {
        { { "X Pro,3,Linux", "X,4,Linux" }, "X", "4" },
        { { "X Pro,5,Linux" }, "X", "3" },
        { {}, "X", "3" },
        { { "X,4,Linux" }, "", "3" },
        { { "x,4,Linux" }, "X", "3" },
        { { "X,a,Linux" }, "X", "Error trying to get the printer driver version. Data:\r\n\r\n" },
        { { "X," }, "X", "Error trying to get the printer driver version. Data:\r\n\r\n" },
    };
    for (const auto& c : cases) {
        WmiService().RegisterProvider(std::make_shared<TDriverRows>(c.Rows));
        std::string got;
        try {
            got = std::to_string(GetPrinterDriverVersion(c.Driver));
        } catch (const std::exception& e) {
            // The message goes on with the data that was found, so it is cut to the length of the
            // expected text and just its beginning is compared.
            got = std::string(e.what()).substr(0, std::string(c.Expected).size());
        }
        EXPECT_EQ(got, c.Expected) << c.Driver << " " << (c.Rows.empty() ? "" : c.Rows.back());
    }
    // The service is global, so the spooler's own driver class is put back for later tests.
    RegisterSpoolerWmiProviders(WmiService());
}

TEST(PrinterStatusToNames, NamesInTableOrder)
{
    using TNames = std::vector<std::string>;
    // 0x401 is made of 0x400 and 0x1, and each set bit gives one name.
    EXPECT_EQ(PrinterStatusToNames(0x401), (TNames { "PAUSED", "PRINTING" }));
    // The top bit has no name and is passed over; 0x2 alone gives ERROR.
    EXPECT_EQ(PrinterStatusToNames(0x80000000u | 0x2), (TNames { "ERROR" }));
    EXPECT_EQ(PrinterStatusToNames(0), TNames {});
    // The mask sets the lowest 25 bits, hence 25 names. BUSY comes first although 0x1 and 0x2
    // belong to other names, so the order is the table's and not that of the bits.
    const TNames all = PrinterStatusToNames(0x1FFFFFF);
    ASSERT_EQ(all.size(), 25u);
    EXPECT_EQ(all.front(), "BUSY");
    EXPECT_EQ(all[17], "POWER_SAVE");
    EXPECT_EQ(all.back(), "WARMING_UP");
}

// Width and height of a PNG file given as Base64; 0, 0 when it is none.
std::pair<int, int> PngSize(const std::string& base64)
{
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    // A PNG starts with an 8-byte signature and then the header chunk: 4 bytes length, 4 bytes
    // type, width at offset 16 and height at 20. Reading both takes 24 bytes, so shorter data is
    // turned away first.
    if (png.size() < 24 || !png.startsWith("\x89PNG\r\n\x1a\n"))
        return { 0, 0 };
    // Reads a big-endian number, so the bytes 0, 0, 1, 0 give 256. The cast to unsigned char stops
    // bytes from 0x80 on from being extended with sign bits.
    auto be32 = [&png](int at) {
        int v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return { be32(16), be32(20) };
}

TEST_F(PrinterQueriesTest, IconsOfTheQueuesFromTheIconThemeBySizeCode)
{
    // Before the icons are loaded a known queue has none, and the answer is an empty string.
    EXPECT_EQ(GetPrinterIconBase64("LarkTrays"), "");
    // Pairs of size code and pixels. Codes outside 1 to 4, here 0 and 9, fall back to 32 pixels.
    const std::pair<std::int32_t, int> cases[]
        = { { 1, 16 }, { 2, 32 }, { 3, 48 }, { 4, 256 }, { 0, 32 }, { 9, 32 } };
    for (const auto& [code, pixels] : cases) {
        SCOPED_TRACE(code);
        LoadPrinterIcons(code);
        const std::string local = GetPrinterIconBase64("LarkTrays");
        EXPECT_EQ(PngSize(local), std::make_pair(pixels, pixels));
        EXPECT_EQ(GetPrinterIconBase64("larkpdf"), local);
        // A socket device is a network printer.
        const std::string network = GetPrinterIconBase64("LarkRaw");
        EXPECT_EQ(PngSize(network), std::make_pair(pixels, pixels));
        EXPECT_NE(network, local);
        EXPECT_EQ(GetPrinterIconBase64("NoSuchQueue"), "");
    }
    FreePrinterIcons();
    EXPECT_EQ(GetPrinterIconBase64("LarkTrays"), "");
}

TEST_F(PrinterQueriesTest, NoIconThemeGivesNoIcons)
{
    const fs::path empty = fs::path(std::getenv("HOME")) / "no-icons";
    fs::create_directories(empty);
    // Copied into a string, because the pointer from getenv may become invalid once the variable
    // is changed.
    const std::string dataDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    LoadPrinterIcons(2);
    // An EXPECT lets the test go on after a failure, so the variable is restored below in either
    // case.
    EXPECT_EQ(GetPrinterIconBase64("LarkTrays"), "");
    if (dataDirs.empty())
        ::unsetenv("XDG_DATA_DIRS");
    else
        ::setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
}

TEST_F(PrinterQueriesTest, IconNamesOfNetworkPrintersAndSharedIcons)
{
    // The source ignores the size and returns one-byte icons, whose Base64 text tells them apart:
    // 1 becomes "AQ==" and 2 becomes "Ag==".
    SetPrinterIconSource([](int) {
        const std::vector<std::uint8_t> a = { 1 }, b = { 2 };
        return std::vector<TPrinterIconItem> {
            { "HP 4000 on srv2", a }, { "HP 4000 on srv", b }, { "Local", a },
            { "Broken", {} },         { "After", b },
        };
    });
    LoadPrinterIcons(2);
    // Backslashes are doubled in the literals, so the first name is \\srv\HP 4000. Such a name is
    // looked up by its printer and server parts; an unknown server, a missing printer part or an
    // empty server part gives no icon. Plain names are matched without regard to case.
    const std::pair<const char*, const char*> cases[] = {
        { "\\\\srv\\HP 4000", "AQ==" }, // the first name with "HP 4000 " and " srv": srv2's
        { "\\\\srv2\\HP 4000", "AQ==" },
        { "\\\\other\\HP 4000", "" },
        { "\\\\srv", "" },
        { "\\\\\\HP 4000", "" },
        { "hp 4000 on srv", "Ag==" },
        { "local", "AQ==" },
        // The loading ended at the printer without an icon.
        { "After", "" },
    };
    for (const auto& [name, icon] : cases)
        EXPECT_EQ(GetPrinterIconBase64(name), icon) << name;
}

} // namespace
} // namespace lark
