#include "jobs/ShellPrint.h"

#include "platform/Spooler.h"
#include "printers/CorPrinters.h"

namespace lark {

void PrintThroughShell(TPrinter& printer, const std::string& path)
{
    const std::string destination = printer.GetPrinterName();
    const std::size_t slash = path.find_last_of('/');
    const std::string title = slash == std::string::npos ? path : path.substr(slash + 1);
    const int copies = printer.GetCopies();
    for (int copy = 0; copy < copies; ++copy) {
        try {
            Spooler::SubmitAutoTypedFile(destination, title, path);
        } catch (const ELarkError&) {
            // Not examined: the job id is looked up by name afterwards, and none is found.
        }
    }
}

} // namespace lark
