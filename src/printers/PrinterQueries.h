// Small questions about printers, answered on top of the global Printer, the spooler, the WMI
// service and the desktop icon theme: the paper, tray and media-type queries of the pages (each
// takes the parsed "data" object of the request), purging a printer's jobs, duplex support, the
// custom-paper code, the printer icon cache, status names, driver name and version, the user's
// default printer and the computer's name. The device identifier is GetDeviceId of
// platform/SystemInfo.h.
//
// Request objects: a key counts only when it holds a JSON string. "printer_name" equal to
// "default" (exactly) selects the system's default printer; any other name is selected by
// SetPrinter, so an unknown name raises "Printer "<name>" doesn't exist.". The selection, and a
// paper chosen by GetPaperInfoJSON, stay on the global Printer.
//
// Threads: GUI thread only (the global Printer, the icon cache and the user's printer settings
// have no lock), except PrinterStatusToNames, which any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/JsonText.h"

namespace lark {

// The printer's default paper / default tray; "" without "printer_name".
std::string GetDefaultPaperNameJSON(const Json& request);
std::string GetDefaultTrayNameJSON(const Json& request);
// {"dpi", "width", "height", "printableArea": {"left", "top", "right", "bottom"}} in printer
// pixels after selecting "printer_name" and "paper_name"; {} unless both are given. A paper the
// printer does not list raises "Paper "<name>" not supported!".
Json GetPaperInfoJSON(const Json& request);
// {"papers": [...]}, {"trays": [...]}, {"mediaTypes": [...]} in the printer's order; {} without
// "printer_name".
Json GetPapersJSON(const Json& request);
Json GetTraysJSON(const Json& request);
Json GetMediaTypesJSON(const Json& request);

// Deletes every job of the printer "printer_name" (the spooler's Purge-Jobs); nothing without
// the key. A printer the spooler cannot be asked about or that refuses this user the right
// raises "Could not open printer name: <name> - Error code: <IPP status>", any other failure
// "Could not delete print jobs. Error code: <IPP status>" (see PurgeFailureText).
void PurgePrintJobsJSON(const Json& request);
// The error text of a purge that the spooler answered with ippStatus (0x400 and above).
std::string PurgeFailureText(const std::string& printerName, int ippStatus);

// Whether the selected printer prints on both sides; false without printers or when the
// spooler cannot be asked.
bool PrinterSupportsDuplex();
// The first code of the selected printer's paper list that is 256 or 32767; 0 when there is
// none or the list cannot be read. Never raises.
std::int32_t GetCustomPaperId();

// The printer icon cache. Size codes: 1 small (16 pixels), 2 large (32), 3 extra large (48),
// 4 jumbo (256); any other code is large. LoadPrinterIcons empties the cache and fills it from
// the icon source, an icon as the Base64 text of a PNG image of that size; a printer without
// an icon ends the loading. GetPrinterIconBase64 finds a printer's icon by its name (case
// ignored; "\\server\printer" names by the display name containing "printer " and " server"),
// "" when there is none or nothing is loaded.
void LoadPrinterIcons(std::int32_t sizeCode);
std::string GetPrinterIconBase64(const std::string& printerName);
void FreePrinterIcons();

// One printer of the icon source: its display name and its icon as a PNG file (empty when it
// has no icon).
struct TPrinterIconItem
{
    std::string DisplayName;
    std::vector<std::uint8_t> Png;
};
// Gives the printers, in enumeration order, with icons of pixels x pixels.
using TPrinterIconSource = std::function<std::vector<TPrinterIconItem>(int pixels)>;
// The default source: the spooler's queues, each with the "printer" icon of the desktop icon
// theme (Adwaita), "printer-network" for queues whose device is reached over the network.
std::vector<TPrinterIconItem> SpoolerPrinterIcons(int pixels);
// Replaces the source (tests); an empty function restores the default.
void SetPrinterIconSource(TPrinterIconSource source);

// The names of the status bits that are set, in a fixed order ("BUSY", "DOOR_OPEN", "ERROR",
// ...); unknown bits are ignored.
std::vector<std::string> PrinterStatusToNames(std::uint32_t status);

// The driver of a printer by WMI (Win32_Printer.DriverName); "" for an empty name, no printer or
// more than one. Failures raise "Error trying to get the printer driver name. Data:\r\n\r\n"
// followed by the failure's text.
std::string GetPrinterDriverName(const std::string& printerName);
// The driver's version by WMI: the digit after "<driverName>," of the first Win32_PrinterDriver
// name that begins so; 3 when there is none. Failures, a missing digit among them, raise
// "Error trying to get the printer driver version. Data:\r\n\r\n" followed by the failure's text.
std::int32_t GetPrinterDriverVersion(const std::string& driverName);

// Makes the printer this user's default printer (the user's spooler settings; nothing
// machine-wide changes). False, with nothing changed, when the spooler has no such printer.
bool SetDefaultPrinterByName(const std::string& printerName);

// The computer's short host name (up to the first ".").
std::string GetComputerNameText();

} // namespace lark
