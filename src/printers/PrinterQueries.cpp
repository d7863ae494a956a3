/*
 * Answers printer questions from JSON requests by way of one shared Printer object. A request
 * query reads its string keys, selects the named printer and only then reads papers, bins or media
 * types, since those belong to the current selection. Purging also selects first, then passes the
 * resolved printer name to the spooler. The duplex and custom-paper checks select nothing and
 * describe whatever an earlier call left selected. Status names, the default-printer setting and
 * the computer name do not use the shared object.
 */
#include "printers/PrinterQueries.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/CorUtils.h"
#include "platform/Spooler.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"

namespace lark {

namespace {

TPrinter& GlobalPrinter()
{
    if (!Printer)
        throw EPrinter("Printer handle not defined");
    return *Printer;
}

// A request that is no object, a missing key and a value of another type all give nullopt, so
// callers need a single test. An empty string still counts as given and is passed on as a name.
std::optional<std::string> StringKey(const Json& request, const char* key)
{
    if (!request.is_object())
        return std::nullopt;
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Selects the named printer on the global Printer; "default" is the system's default printer.
TPrinter& SelectPrinter(const std::string& name)
{
    TPrinter& printer = GlobalPrinter();
    if (name == "default")
        printer.SetPrinterIndex(-1);
    else
        printer.SetPrinter(name);
    return printer;
}

Json NamesArray(const TStringList& list)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json names = Json::array();
    for (int i = 0; i < list.Count(); ++i)
        names.push_back(list[i]);
    return names;
}

// The printer is selected before the list function runs, so the list is that of the named printer.
// A printer with no entries gives the key with an empty array, while a request without a name
// gives an object without the key.
Json ListJSON(const Json& request, const char* key, const TStringList& (*list)(TPrinter&))
{
    Json result = Json::object();
    if (const auto name = StringKey(request, "printer_name"))
        result[key] = NamesArray(list(SelectPrinter(*name)));
    return result;
}

} // namespace

// ---- the six queries -----------------------------------------------------------------------

std::string GetDefaultPaperNameJSON(const Json& request)
{
    const auto name = StringKey(request, "printer_name");
    return name ? SelectPrinter(*name).DoGetDefaultPaperName() : "";
}

std::string GetDefaultTrayNameJSON(const Json& request)
{
    const auto name = StringKey(request, "printer_name");
    return name ? SelectPrinter(*name).GetDefaultBinName() : "";
}

Json GetPaperInfoJSON(const Json& request)
{
    Json result = Json::object();
    const auto printerName = StringKey(request, "printer_name");
    const auto paperName = StringKey(request, "paper_name");
    // Without both keys nothing is selected, and a sheet of whatever printer happens to be
    // selected would answer a question nobody asked.
    if (!printerName || !paperName)
        return result;
    // The order matters: the paper object is that of the printer just selected, and its width,
    // height and work area are read only after the paper name has been set on it.
    TPrinter& printer = SelectPrinter(*printerName);
    TPaperSize& paper = printer.GetPaperSize();
    paper.SetPaperName(*paperName);
    // The single "dpi" value is the horizontal resolution.
    result["dpi"] = printer.GetXDPI();
    result["width"] = paper.GetWidth();
    result["height"] = paper.GetHeight();
    const TRect work = paper.GetPaperRect().WorkRect;
    Json area = Json::object();
    area["left"] = work.Left;
    area["top"] = work.Top;
    area["right"] = work.Right;
    area["bottom"] = work.Bottom;
    result["printableArea"] = std::move(area);
    return result;
}

Json GetPapersJSON(const Json& request)
{
    return ListJSON(request, "papers",
                    [](TPrinter& p) -> const TStringList& { return p.GetPaperSize().GetSupportedPapers(); });
}

Json GetTraysJSON(const Json& request)
{
    return ListJSON(request, "trays", [](TPrinter& p) -> const TStringList& { return p.GetBins(); });
}

Json GetMediaTypesJSON(const Json& request)
{
    return ListJSON(request, "mediaTypes",
                    [](TPrinter& p) -> const TStringList& { return p.GetMediaTypes(); });
}

// ---- purge ---------------------------------------------------------------------------------

std::string PurgeFailureText(const std::string& printerName, int ippStatus)
{
    // Refusals of the right (forbidden, not authenticated, not authorized), a queue the server
    // no longer knows and a server that cannot be reached are what opening the printer for
    // administration fails with elsewhere.
    const bool notOpened = ippStatus == 0x401 || ippStatus == 0x402 || ippStatus == 0x403
        || ippStatus == 0x406 || ippStatus == 0x502 || ippStatus == 0x503;
    // The status is written in decimal: 0x406 appears in the text as 1030.
    if (notOpened)
        return "Could not open printer name: " + printerName + " - Error code: " + std::to_string(ippStatus);
    return "Could not delete print jobs. Error code: " + std::to_string(ippStatus);
}

void PurgePrintJobsJSON(const Json& request)
{
    const auto name = StringKey(request, "printer_name");
    if (!name)
        return;
    // Reading the name back after the selection turns "default" into the actual printer's name,
    // which both the spooler call and the failure text need.
    const std::string printerName = SelectPrinter(*name).GetPrinterName();
    const TSpoolerStatus status = Spooler::PurgeJobs(printerName);
    // IPP codes below 0x200 are the successful and informational ones; from there on the purge
    // counts as failed.
    if (status.Code >= 0x200)
        throw EPrinter(PurgeFailureText(printerName, status.Code));
}

// ---- duplex and custom paper ---------------------------------------------------------------

bool PrinterSupportsDuplex()
{
    TPrinter& printer = GlobalPrinter();
    const int index = printer.GetPrinterIndex();
    // No printer is selected, so there is no device to ask about.
    if (index == -1)
        return false;
    TWinPrinter* win = GlobalWinPrinter();
    const TPrinterDevice* device = win ? win->Device(index) : nullptr;
    if (!device)
        return false;
    try {
        // The device name is empty until the printer's settings have been read; until then the
        // printer's own name serves as the queue name.
        const auto sides
            = Spooler::GetCapabilities(device->Device.empty() ? device->Name : device->Device).Sides;
        // One two-sided mode is enough, whichever edge it binds on; a list holding just
        // "one-sided" gives false.
        return std::any_of(sides.begin(), sides.end(), [](const std::string& s) {
            return s == "two-sided-long-edge" || s == "two-sided-short-edge";
        });
    } catch (const std::exception&) {
        // A failed capability query is answered like a printer without duplex, so callers need no
        // handler for it.
        return false;
    }
}

std::int32_t GetCustomPaperId()
{
    try {
        const TStringList& papers = GlobalPrinter().GetPaperSize().GetSupportedPapers();
        // List order decides, not the size of the code: a list with the codes 9, 32767, 256 gives
        // 32767.
        for (int i = 0; i < papers.Count(); ++i)
            if (papers.Objects(i) == 256 || papers.Objects(i) == 32767)
                return static_cast<std::int32_t>(papers.Objects(i));
    } catch (const std::exception&) {
    }
    return 0;
}

// ---- status names, default printer, computer name ------------------------------------------

std::vector<std::string> PrinterStatusToNames(std::uint32_t status)
{
    // The names come out in table order, not in bit order: 0x11 gives "PAPER_OUT", then "PAUSED".
    // The bits match the PRINTER_STATUS_ constants of WinUtilPrn.h, with POWER_SAVE and
    // SERVER_UNKNOWN added, so a changed value has to be changed in both places.
    static const std::pair<const char*, std::uint32_t> table[] = {
        { "BUSY", 0x200 },
        { "DOOR_OPEN", 0x400000 },
        { "ERROR", 0x2 },
        { "INITIALIZING", 0x8000 },
        { "IO_ACTIVE", 0x100 },
        { "MANUAL_FEED", 0x20 },
        { "NO_TONER", 0x40000 },
        { "NOT_AVAILABLE", 0x1000 },
        { "OFFLINE", 0x80 },
        { "OUT_OF_MEMORY", 0x200000 },
        { "OUTPUT_BIN_FULL", 0x800 },
        { "PAGE_PUNT", 0x80000 },
        { "PAPER_JAM", 0x8 },
        { "PAPER_OUT", 0x10 },
        { "PAPER_PROBLEM", 0x40 },
        { "PAUSED", 0x1 },
        { "PENDING_DELETION", 0x4 },
        { "POWER_SAVE", 0x1000000 },
        { "PRINTING", 0x400 },
        { "PROCESSING", 0x4000 },
        { "SERVER_UNKNOWN", 0x800000 },
        { "TONER_LOW", 0x20000 },
        { "USER_INTERVENTION", 0x100000 },
        { "WAITING", 0x2000 },
        { "WARMING_UP", 0x10000 },
    };
    std::vector<std::string> names;
    for (const auto& [name, bit] : table)
        if (status & bit)
            names.emplace_back(name);
    return names;
}

bool SetDefaultPrinterByName(const std::string& printerName)
{
    return Spooler::SetUserDefaultDestination(printerName);
}

std::string GetComputerNameText()
{
    char name[256] = "";
    // A host name that was cut short may come back without a terminator. The last byte is
    // therefore kept out of the call and set to zero below.
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    name[sizeof name - 1] = '\0';
    // A full name such as "desk.lan" gives "desk".
    return TextBefore(name, ".");
}

} // namespace lark
