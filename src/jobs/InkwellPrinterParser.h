// The printer descriptor at the end of a job message: where the job's files go. One class per
// "type": the default, installed and user-selected printers set up the printer object and let the
// file's printable object print; the parallel, serial, network and Bluetooth printers send the
// file's bytes unchanged over their device link (jobs/DevicePrinters.h). GUI thread.
//
// The device printers run their blocking steps (connects, port retries, sends) on a worker through
// MainThread::RunBlocking, whose nested event loop serves other pages meanwhile; that the printer
// object is used by one job at a time is the print-job handler's rule, not the descriptor's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lark {

class TCustomPaperSize;
class TJobFileInfo;
class TPrinter;

class TInkwellPrinterParser
{
public:
    virtual ~TInkwellPrinterParser() = default;
    TInkwellPrinterParser(const TInkwellPrinterParser&) = delete;
    TInkwellPrinterParser& operator=(const TInkwellPrinterParser&) = delete;

    // The printer or port actually used, set by Print.
    std::string Name;
    // The current file's copies, set by the job handler before each Print.
    std::int32_t Copies = 1;

    // Prints one file of the job; every failure is raised with its text.
    virtual void Print(TJobFileInfo& settings, TPrinter& printer) = 0;

protected:
    TInkwellPrinterParser() = default;
};

// The descriptor for the "type" of the object; anything else raises
// "InkwellJob parsing error: Invalid printer type". The printer is the printer object of the
// process (the default printer's descriptor reads its selection). Values a class refuses raise
// that class's text.
std::unique_ptr<TInkwellPrinterParser> CreatePrinter(const nlohmann::ordered_json& descriptor,
                                                     TPrinter& printer);

// Width and length of a custom paper in tenths of a millimetre, as the spooler back end takes
// them: converted to millimetres in place, then each rounded to the nearest integer with halves
// to the even neighbour. Raises EConvertError for sizes beyond the 32-bit range.
void CustomPaperTenths(TCustomPaperSize& size, std::int32_t& width, std::int32_t& length);

} // namespace lark
