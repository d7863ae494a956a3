// The driver look-ups of the printer queries, answered by the spooler's WMI classes.
#include "printers/PrinterDrivers.h"

#include <exception>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Wmi.h"

namespace lark {

std::string GetPrinterDriverName(const std::string& printerName)
{
    if (printerName.empty())
        return "";
    try {
        // The name goes into a double-quoted WQL string, so it is escaped first; a quote in a
        // printer name would otherwise end the literal early and change the condition.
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
        // The LIKE query matches by bare prefix and can return too much: for "Foo" it also finds
        // "Foo Plus,3". The added comma marks where the driver name must end, so that row is
        // skipped.
        const std::string prefix = driverName + ",";
        for (const auto& row : rows) {
            const std::string name = WmiRowValue(row, "Name");
            if (name.rfind(prefix, 0) != 0)
                continue;
            // For "Foo,3,x" this is '3', returned as 3. A name that ends at the comma gives '\0',
            // which fails the range test, and substr at the very end still yields an empty text
            // for the message.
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

} // namespace lark
