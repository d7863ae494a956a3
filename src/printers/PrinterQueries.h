// Small questions about printers, answered on top of the global Printer and the spooler: the
// paper, tray and media-type queries of the pages (each takes the parsed "data" object of the
// request), purging a printer's jobs, duplex support, the custom-paper code, status names, the
// user's default printer and the computer's name; with the printer icon cache (PrinterIcons.h)
// and the driver look-ups (PrinterDrivers.h), which this header brings along. The device
// identifier is GetDeviceId of platform/SystemInfo.h.
//
// Request objects: a key counts only when it holds a JSON string. "printer_name" equal to
// "default" (exactly) selects the system's default printer; any other name is selected by
// SetPrinter, so an unknown name raises "Printer "<name>" doesn't exist.". The selection, and a
// paper chosen by GetPaperInfoJSON, stay on the global Printer.
//
// Threads: GUI thread only (the global Printer and the user's printer settings have no lock), except
// PrinterStatusToNames, which any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/JsonText.h"
#include "printers/PrinterDrivers.h"
#include "printers/PrinterIcons.h"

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

// The names of the status bits that are set, in a fixed order ("BUSY", "DOOR_OPEN", "ERROR",
// ...); unknown bits are ignored.
std::vector<std::string> PrinterStatusToNames(std::uint32_t status);

// Makes the printer this user's default printer (the user's spooler settings; nothing
// machine-wide changes). False, with nothing changed, when the spooler has no such printer.
bool SetDefaultPrinterByName(const std::string& printerName);

// The computer's short host name (up to the first ".").
std::string GetComputerNameText();

} // namespace lark
