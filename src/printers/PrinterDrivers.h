// A printer's driver name and the driver's version, looked up in the WMI service (the spooler's
// Win32_Printer and Win32_PrinterDriver classes).
//
// Threads: GUI thread only, like the WMI service.
#pragma once

#include <cstdint>
#include <string>

namespace lark {

// The driver of a printer by WMI (Win32_Printer.DriverName); "" for an empty name, no printer or
// more than one. Failures raise "Error trying to get the printer driver name. Data:\r\n\r\n"
// followed by the failure's text.
std::string GetPrinterDriverName(const std::string& printerName);
// The driver's version by WMI: the digit after "<driverName>," of the first Win32_PrinterDriver
// name that begins so; 3 when there is none. Failures, a missing digit among them, raise
// "Error trying to get the printer driver version. Data:\r\n\r\n" followed by the failure's text.
std::int32_t GetPrinterDriverVersion(const std::string& driverName);

} // namespace lark
