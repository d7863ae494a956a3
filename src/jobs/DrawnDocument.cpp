/*
 * Wraps a drawing callback in a printer document and lets only the call that began the document
 * end or abort it, so nested calls share one document.
 */
#include "jobs/DrawnDocument.h"

#include "printers/CorPrinters.h"

namespace lark {

std::uint32_t PrintDrawnDocument(TPrinter& printer, bool hasPages, const std::function<void()>& draw)
{
    const bool began = !printer.GetPrinting();
    if (began)
        printer.BeginDoc();
    try {
        draw();
        if (!began)
            return 0;
        if (!hasPages) {
            printer.Abort();
            return 0;
        }
        return static_cast<std::uint32_t>(printer.EndDoc());
    } catch (...) {
        if (began) {
            try {
                // Checked again because draw or EndDoc may already have left the printing state.
                if (printer.GetPrinting())
                    printer.Abort();
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
}

} // namespace lark
