#include "printers/PrinterQueries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <cairo.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/CorUtils.h"
#include "common/Wmi.h"
#include "platform/CairoHandles.h"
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
    Json names = Json::array();
    for (int i = 0; i < list.Count(); ++i)
        names.push_back(list[i]);
    return names;
}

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
    TPrinter& printer = SelectPrinter(*printerName);
    TPaperSize& paper = printer.GetPaperSize();
    paper.SetPaperName(*paperName);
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
    if (notOpened)
        return "Could not open printer name: " + printerName + " - Error code: " + std::to_string(ippStatus);
    return "Could not delete print jobs. Error code: " + std::to_string(ippStatus);
}

void PurgePrintJobsJSON(const Json& request)
{
    const auto name = StringKey(request, "printer_name");
    if (!name)
        return;
    const std::string printerName = SelectPrinter(*name).GetPrinterName();
    const TSpoolerStatus status = Spooler::PurgeJobs(printerName);
    if (status.Code >= 0x200)
        throw EPrinter(PurgeFailureText(printerName, status.Code));
}

// ---- duplex and custom paper ---------------------------------------------------------------

bool PrinterSupportsDuplex()
{
    TPrinter& printer = GlobalPrinter();
    const int index = printer.GetPrinterIndex();
    if (index == -1)
        return false;
    TWinPrinter* win = GlobalWinPrinter();
    const TPrinterDevice* device = win ? win->Device(index) : nullptr;
    if (!device)
        return false;
    try {
        const auto sides
            = Spooler::GetCapabilities(device->Device.empty() ? device->Name : device->Device).Sides;
        return std::any_of(sides.begin(), sides.end(), [](const std::string& s) {
            return s == "two-sided-long-edge" || s == "two-sided-short-edge";
        });
    } catch (const std::exception&) {
        return false;
    }
}

std::int32_t GetCustomPaperId()
{
    try {
        const TStringList& papers = GlobalPrinter().GetPaperSize().GetSupportedPapers();
        for (int i = 0; i < papers.Count(); ++i)
            if (papers.Objects(i) == 256 || papers.Objects(i) == 32767)
                return static_cast<std::int32_t>(papers.Objects(i));
    } catch (const std::exception&) {
    }
    return 0;
}

// ---- icons ---------------------------------------------------------------------------------

namespace {

struct TIconCache
{
    std::vector<std::string> PrinterIcons;
    std::vector<std::string> PrinterIconNames;
    std::vector<std::size_t> PrinterIconIndexes;
};

std::unique_ptr<TIconCache>& IconCache()
{
    static std::unique_ptr<TIconCache> cache;
    return cache;
}

TPrinterIconSource& IconSource()
{
    static TPrinterIconSource source;
    return source;
}

int IconPixels(std::int32_t sizeCode)
{
    switch (sizeCode) {
    case 1:
        return 16;
    case 3:
        return 48;
    case 4:
        return 256;
    default:
        return 32;
    }
}

// The folders that hold icon themes, most personal first.
std::vector<std::filesystem::path> IconFolders()
{
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/')
        folders.emplace_back(std::filesystem::path(dataHome) / "icons");
    else if (home && home[0] == '/')
        folders.emplace_back(std::filesystem::path(home) / ".local/share/icons");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const std::string dir = CutFirstToken(dirs, ":");
        if (!dir.empty() && dir[0] == '/')
            folders.emplace_back(std::filesystem::path(dir) / "icons");
    }
    return folders;
}

// The theme's PNG of the icon nearest to the size: the exact size, else the smallest larger
// one, else the largest smaller one.
std::filesystem::path FindThemeIcon(const std::string& iconName, int pixels)
{
    namespace fs = std::filesystem;
    for (const auto& folder : IconFolders()) {
        const fs::path theme = folder / "Adwaita";
        std::error_code ec;
        if (!fs::is_directory(theme, ec))
            continue;
        fs::path best;
        int bestSize = 0;
        for (const auto& entry : fs::directory_iterator(theme, ec)) {
            const std::string dir = entry.path().filename().string();
            int w = 0, h = 0;
            char tail = 0;
            if (std::sscanf(dir.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w != h || w <= 0)
                continue;
            const fs::path file = entry.path() / "devices" / (iconName + ".png");
            if (!fs::is_regular_file(file, ec))
                continue;
            const bool better
                = best.empty() || (bestSize < pixels && w > bestSize) || (w >= pixels && w < bestSize);
            if (better) {
                best = file;
                bestSize = w;
            }
        }
        if (!best.empty())
            return best;
    }
    return {};
}

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::vector<std::uint8_t>*>(closure)->insert(
        static_cast<std::vector<std::uint8_t>*>(closure)->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The icon drawn transparent on a square of pixels, as a PNG file; empty when the theme has
// no such icon or it cannot be read.
std::vector<std::uint8_t> RenderThemeIcon(const std::string& iconName, int pixels)
{
    const std::filesystem::path file = FindThemeIcon(iconName, pixels);
    if (file.empty())
        return {};
    TCairoSurfaceHandle source(cairo_image_surface_create_from_png(file.c_str()));
    if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS)
        return {};
    const int w = cairo_image_surface_get_width(source.get());
    const int h = cairo_image_surface_get_height(source.get());
    if (w <= 0 || h <= 0)
        return {};
    TCairoSurfaceHandle target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
    {
        TCairoHandle cr(cairo_create(target.get()));
        cairo_scale(cr.get(), static_cast<double>(pixels) / w, static_cast<double>(pixels) / h);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
        cairo_paint(cr.get());
    }
    std::vector<std::uint8_t> png;
    if (cairo_surface_write_to_png_stream(target.get(), AppendPng, &png) != CAIRO_STATUS_SUCCESS)
        return {};
    return png;
}

bool IsNetworkQueue(const TSpoolerDestination& d)
{
    constexpr int PrinterTypeRemote = 0x2;
    if (d.PrinterType & PrinterTypeRemote)
        return true;
    const std::string scheme = TextBefore(d.DeviceUri, ":");
    for (const char* s : { "ipp", "ipps", "http", "https", "socket", "lpd", "smb", "dnssd" })
        if (scheme == s)
            return true;
    return false;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

std::vector<TPrinterIconItem> SpoolerPrinterIcons(int pixels)
{
    std::vector<TPrinterIconItem> items;
    for (const auto& d : Spooler::ListDestinations())
        items.push_back(
            { d.Name, RenderThemeIcon(IsNetworkQueue(d) ? "printer-network" : "printer", pixels) });
    return items;
}

void SetPrinterIconSource(TPrinterIconSource source)
{
    IconSource() = std::move(source);
}

void LoadPrinterIcons(std::int32_t sizeCode)
{
    auto& cache = IconCache();
    if (!cache)
        cache = std::make_unique<TIconCache>();
    *cache = TIconCache();
    const int pixels = IconPixels(sizeCode);
    std::vector<TPrinterIconItem> items;
    try {
        items = IconSource() ? IconSource()(pixels) : SpoolerPrinterIcons(pixels);
    } catch (const ESpoolerError&) {
        // A spooler that cannot be asked lists no printers.
        return;
    }
    for (const auto& item : items) {
        if (item.Png.empty())
            return;
        const std::string icon = EncodeBase64(item.Png.data(), item.Png.size());
        auto it = std::find(cache->PrinterIcons.begin(), cache->PrinterIcons.end(), icon);
        if (it == cache->PrinterIcons.end())
            it = cache->PrinterIcons.insert(cache->PrinterIcons.end(), icon);
        cache->PrinterIconNames.push_back(item.DisplayName);
        cache->PrinterIconIndexes.push_back(static_cast<std::size_t>(it - cache->PrinterIcons.begin()));
    }
}

std::string GetPrinterIconBase64(const std::string& printerName)
{
    const auto& cache = IconCache();
    if (!cache || cache->PrinterIcons.empty())
        return "";
    const auto& names = cache->PrinterIconNames;
    std::size_t found = names.size();
    if (printerName.rfind("\\\\", 0) == 0) {
        const std::size_t slash = printerName.find('\\', 2);
        if (slash == std::string::npos || slash == 2)
            return "";
        const std::string server = printerName.substr(2, slash - 2);
        const std::string printer = printerName.substr(slash + 1);
        for (std::size_t i = 0; i < names.size() && found == names.size(); ++i)
            if (names[i].find(printer + " ") != std::string::npos
                && names[i].find(" " + server) != std::string::npos)
                found = i;
    } else {
        for (std::size_t i = 0; i < names.size() && found == names.size(); ++i)
            if (EqualIgnoringCase(names[i], printerName))
                found = i;
    }
    if (found == names.size())
        return "";
    return cache->PrinterIcons.at(cache->PrinterIconIndexes.at(found));
}

void FreePrinterIcons()
{
    IconCache().reset();
}

// ---- status names, drivers, default printer, computer name ---------------------------------

std::vector<std::string> PrinterStatusToNames(std::uint32_t status)
{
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

std::string GetPrinterDriverName(const std::string& printerName)
{
    if (printerName.empty())
        return "";
    try {
        const auto rows = GetWMIInfo("Win32_Printer", { "DriverName" },
                                     "Caption = \"" + EscapeWQLString(printerName) + "\"");
        return rows.size() == 1 ? WmiRowValue(rows[0], "DriverName") : "";
    } catch (const std::exception& e) {
        throw ELarkError(std::string("Error trying to get the printer driver name. Data:\r\n\r\n")
                         + e.what());
    }
}

std::int32_t GetPrinterDriverVersion(const std::string& driverName)
{
    if (driverName.empty())
        return 3;
    try {
        const auto rows = GetWMIInfo("Win32_PrinterDriver", { "Name" },
                                     "Name LIKE \"" + EscapeWQLString(driverName) + "%\"");
        const std::string prefix = driverName + ",";
        for (const auto& row : rows) {
            const std::string name = WmiRowValue(row, "Name");
            if (name.rfind(prefix, 0) != 0)
                continue;
            const char digit = name.size() > prefix.size() ? name[prefix.size()] : '\0';
            if (digit < '0' || digit > '9')
                throw EConvertError("'" + name.substr(prefix.size(), 1) + "' is not a valid integer value");
            return digit - '0';
        }
        return 3;
    } catch (const std::exception& e) {
        throw ELarkError(std::string("Error trying to get the printer driver version. Data:\r\n\r\n")
                         + e.what());
    }
}

bool SetDefaultPrinterByName(const std::string& printerName)
{
    return Spooler::SetUserDefaultDestination(printerName);
}

std::string GetComputerNameText()
{
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    name[sizeof name - 1] = '\0';
    return TextBefore(name, ".");
}

} // namespace lark
