// The print-job handlers with the job message parser.
#include "jobs/JobHandlers.h"

#include <memory>
#include <string>

#include "jobs/DevicePrinters.h"
#include "jobs/InkwellJobParser.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/PrintJobHandler.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"

namespace lark {

namespace {

class TInkwellPrintJob final : public TParsedPrintJob
{
public:
    TInkwellPrintJob(TStream& message, TPrinter& printer) : FParser(message, printer) { }

    const TJobFileInfoList& Files() const override { return FParser.Files(); }
    bool RawPayload() const override { return FParser.FileType() == ftRaw; }
    TInkwellPrinterParser& PrinterInfo() const override { return FParser.PrinterInfo(); }
    // The device printers send the bytes over links of their own; the others use the printer object.
    bool UsesPrinterObject() const override
    {
        const TInkwellPrinterParser* descriptor = &FParser.PrinterInfo();
        return dynamic_cast<const TParallelPrinter*>(descriptor) == nullptr
            && dynamic_cast<const TSerialPrinter*>(descriptor) == nullptr
            && dynamic_cast<const TNetworkPrinter*>(descriptor) == nullptr
            && dynamic_cast<const TBluetoothPrinter*>(descriptor) == nullptr;
    }
    std::string TempFolder() const override { return FParser.TempFolder(); }
    void PrepareFile(TJobFileInfo& file) override
    {
        FParser.PrepareFile(file.Folder, file.FileName, file.FileContentType);
    }

private:
    TInkwellJobParser FParser;
};

std::unique_ptr<TParsedPrintJob> ParseInkwellJob(TStream& message, TPrinter& printer)
{
    return std::make_unique<TInkwellPrintJob>(message, printer);
}

} // namespace

void RegisterPrintJobHandlers(THandlerFactory& factory)
{
    factory.Register(BinaryKindPrintJob,
                     [](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                         return std::make_shared<TPrintJobHandler>(manager, kind, id, ParseInkwellJob);
                     });
}

} // namespace lark
