// The print-job handlers with the job message parser.
#include "jobs/JobHandlers.h"

#include <memory>
#include <string>
#include <utility>

#include "jobs/DevicePrinters.h"
#include "jobs/InkwellJobGroupParser.h"
#include "jobs/InkwellJobParser.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/PrintJobGroupHandler.h"
#include "jobs/PrintJobHandler.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"

namespace lark {

namespace {

class TInkwellPrintJob final : public TParsedPrintJob
{
public:
    TInkwellPrintJob(TStream& message, TPrinter& printer) : TInkwellPrintJob(WholeMessage(message, printer))
    {
    }
    // A job of a group, with the window it is read from.
    explicit TInkwellPrintJob(TInkwellGroupJob job) : FJob(std::move(job)) { }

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
    static TInkwellGroupJob WholeMessage(TStream& message, TPrinter& printer)
    {
        TInkwellGroupJob job;
        job.Parser = std::make_unique<TInkwellJobParser>(message, printer);
        return job;
    }

    TInkwellGroupJob FJob;
    TInkwellJobParser& FParser = *FJob.Parser;
};

std::unique_ptr<TParsedPrintJob> ParseInkwellJob(TStream& message, TPrinter& printer)
{
    return std::make_unique<TInkwellPrintJob>(message, printer);
}

class TInkwellPrintJobGroup final : public TParsedPrintJobGroup
{
public:
    explicit TInkwellPrintJobGroup(TStream& message) : FParser(message) { }

    std::uint32_t Count() const override { return FParser.Count(); }
    std::unique_ptr<TParsedPrintJob> GetJob(std::uint32_t i, TPrinter& printer) override
    {
        return std::make_unique<TInkwellPrintJob>(FParser.GetJob(i, printer));
    }

private:
    TInkwellJobGroupParser FParser;
};

} // namespace

void RegisterPrintJobHandlers(THandlerFactory& factory)
{
    factory.Register(BinaryKindPrintJob,
                     [](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                         return std::make_shared<TPrintJobHandler>(manager, kind, id, ParseInkwellJob);
                     });
    factory.Register(BinaryKindPrintJobGroup,
                     [](const std::shared_ptr<SubscriberManager>& manager, int kind, const std::string& id) {
                         return std::make_shared<TPrintJobGroupHandler>(
                             manager, kind, id,
                             [](TStream& message) -> std::unique_ptr<TParsedPrintJobGroup> {
                                 return std::make_unique<TInkwellPrintJobGroup>(message);
                             });
                     });
}

} // namespace lark
