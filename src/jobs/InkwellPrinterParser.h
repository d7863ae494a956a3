// The printer descriptor at the end of a job message: where the job's files go. One class per
// "type": the default, installed and user-selected printers set up the printer object and let the
// file's printable object print; the parallel, serial, network and Bluetooth printers send the
// file's bytes unchanged over their device link. GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lark {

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
// process (the default printer's descriptor reads its selection).
std::unique_ptr<TInkwellPrinterParser> CreatePrinter(const nlohmann::ordered_json& descriptor,
                                                     TPrinter& printer);

} // namespace lark
