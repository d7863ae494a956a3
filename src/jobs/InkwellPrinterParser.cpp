// Printer descriptors: the type check and the printers of the spooler (default, installed and
// user-selected). The device printers are in DevicePrinters.cpp.
#include "jobs/InkwellPrinterParser.h"

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Rounding.h"
#include "jobs/CustomPaperSize.h"
#include "jobs/DevicePrinters.h"
#include "jobs/FileBase.h"
#include "jobs/detail/DescriptorKeys.h"
#include "platform/Prompt.h"
#include "printers/CorPrinters.h"
#include "printers/OSPrinters.h"
#include "printers/PrinterDrivers.h"

namespace lark {

namespace {

using detail::DescriptorBoolean;
using detail::DescriptorInteger;
using detail::DescriptorString;

// The raw data type that passes a driver's own XPS data; any other model takes plain raw data.
constexpr std::int64_t kXpsDriverModel = 4;

void SelectDefaultPrinter(TPrinter& printer)
{
    printer.SetPrinterIndex(-1);
}

// The printer's default paper; failing that its first paper, or "A4" when it lists none. A failure
// of the fallback leaves the paper as it is.
void SetDefaultPaper(TPrinter& printer)
{
    TPaperSize& papers = printer.GetPaperSize();
    try {
        papers.SetPaperName(papers.GetDefaultPaperName());
    } catch (const ELarkError&) {
        try {
            const TStringList& supported = papers.GetSupportedPapers();
            papers.SetPaperName(supported.Empty() ? std::string("A4") : supported[0]);
        } catch (const ELarkError&) {
        }
    }
}

// The printer's default tray; failing that its first tray. A failure of the fallback is ignored.
void SetDefaultBin(TPrinter& printer)
{
    try {
        printer.SetBinName(printer.GetDefaultBinName());
    } catch (const ELarkError&) {
        try {
            const TStringList& bins = printer.GetBins();
            if (!bins.Empty())
                printer.SetBinName(bins[0]);
        } catch (const ELarkError&) {
        }
    }
}

// The first paper code of the printer that stands for a free size; 0 when it has none.
std::int32_t CustomPaperCode(TPrinter& printer)
{
    try {
        const TStringList& papers = printer.GetPaperSize().GetSupportedPapers();
        for (int i = 0; i < papers.Count(); ++i)
            if (papers.Objects(i) == 256 || papers.Objects(i) == 32767)
                return static_cast<std::int32_t>(papers.Objects(i));
    } catch (const ELarkError&) {
    }
    return 0;
}

void PrintWith(TJobFileInfo& settings, TPrinter& printer)
{
    const std::unique_ptr<TFileBase> file = settings.CreateFile(printer);
    PrintFile(*file);
}

class TDefaultPrinter final : public TInkwellPrinterParser
{
public:
    explicit TDefaultPrinter(TPrinter& printer) { Name = printer.GetPrinterName(); }

    void Print(TJobFileInfo& settings, TPrinter& printer) override
    {
        SelectDefaultPrinter(printer);
        Name = printer.GetPrinterName();
        SetDefaultPaper(printer);
        SetDefaultBin(printer);
        printer.DoSetDuplex(doDefault);
        printer.SetCopies(Copies);
        printer.Title = settings.FileName;
        // An earlier installed job may have left the XPS pass-through type behind.
        printer.SetRawDataType("RAW");
        PrintWith(settings, printer);
    }
};

class TInstalledPrinter final : public TInkwellPrinterParser
{
public:
    explicit TInstalledPrinter(const nlohmann::ordered_json& descriptor)
        : PrinterName(DescriptorString(descriptor, "name")), TrayName(DescriptorString(descriptor, "tray")),
          PaperName(DescriptorString(descriptor, "paper")),
          UseDefaultIfNotExist(DescriptorBoolean(descriptor, "use_default")),
          Duplex(DescriptorInteger(descriptor, "duplex", doDefault)),
          AutoDetectRawModeDataType(DescriptorBoolean(descriptor, "auto_detect_raw_mode_data_type")),
          DriverModel(DescriptorInteger(descriptor, "driver_model", 0)),
          MediaType(DescriptorString(descriptor, "media_type"))
    {
        if (Duplex > doDuplexShortEdge)
            throw ELarkError("Invalid values");
    }

    void Print(TJobFileInfo& settings, TPrinter& printer) override
    {
        settings.CustomPaperSize.reset();
        SelectPrinter(printer);
        Name = printer.GetPrinterName();
        SetPaper(settings, printer);
        if (!TrayName.empty())
            printer.SetBinName(TrayName);
        else
            SetDefaultBin(printer);
        if (!MediaType.empty()) {
            try {
                printer.SetMediaTypeName(MediaType);
            } catch (const ELarkError&) {
            }
        }
        // A negative value leaves the printer's duplex as it is.
        if (Duplex >= 0)
            printer.DoSetDuplex(static_cast<TDuplexOption>(Duplex));
        printer.SetCopies(Copies);
        printer.Title = settings.DocName.empty() ? settings.FileName : settings.DocName;
        const std::int64_t model = AutoDetectRawModeDataType
            ? GetPrinterDriverVersion(GetPrinterDriverName(printer.GetPrinterName()))
            : DriverModel;
        printer.SetRawDataType(model == kXpsDriverModel ? "XPS_PASS" : "RAW");
        PrintWith(settings, printer);
    }

private:
    // An empty, missing or unknown name raises the printer object's text (or selects the default
    // printer with use_default): a job never prints on whatever an earlier job selected.
    void SelectPrinter(TPrinter& printer)
    {
        if (PrinterName == "default") {
            SelectDefaultPrinter(printer);
            return;
        }
        try {
            printer.SetPrinter(PrinterName);
        } catch (const ELarkError&) {
            if (!UseDefaultIfNotExist)
                throw;
            SelectDefaultPrinter(printer);
        }
    }

    void SetPaper(TJobFileInfo& settings, TPrinter& printer)
    {
        if (IsCustomPaperSize(PaperName)) {
            const std::int32_t code = CustomPaperCode(printer);
            if (code <= 0)
                return;
            settings.CustomPaperSize = std::make_unique<TCustomPaperSize>(PaperName);
            std::int32_t width = 0;
            std::int32_t length = 0;
            CustomPaperTenths(*settings.CustomPaperSize, width, length);
            // Only the spooler's back end has free sizes; the printable object still gets the size.
            if (auto* spooler = dynamic_cast<TWinPrinter*>(&printer))
                spooler->SetCustomPaperSize(static_cast<std::int16_t>(code), width, length);
            return;
        }
        if (!PaperName.empty()) {
            printer.GetPaperSize().SetPaperName(PaperName);
            return;
        }
        SetDefaultPaper(printer);
    }

    std::string PrinterName;
    std::string TrayName;
    std::string PaperName;
    bool UseDefaultIfNotExist;
    std::int64_t Duplex;
    bool AutoDetectRawModeDataType;
    std::int64_t DriverModel;
    std::string MediaType;
};

class TUserSelectedPrinter final : public TInkwellPrinterParser
{
public:
    void Print(TJobFileInfo& settings, TPrinter& printer) override
    {
        const bool rawMode = printer.GetRawMode();
        Prompt* prompt = CurrentPrompt();
        const std::optional<TPrintDialogChoice> choice
            = prompt ? prompt->ShowPrintDialog(printer.GetPrinterName()) : std::nullopt;
        if (!choice)
            throw EPrinter("User has cancelled the operation.");
        Apply(*choice, printer);
        printer.SetCopies(Copies);
        printer.SetRawMode(rawMode);
        // An earlier installed job may have left the XPS pass-through type behind.
        printer.SetRawDataType("RAW");
        Name = printer.GetPrinterName();
        PrintWith(settings, printer);
    }

private:
    // The queue the user chose must exist; the toolkit's names for papers and trays may differ
    // from the back end's, and a name it does not know keeps the printer's own.
    static void Apply(const TPrintDialogChoice& choice, TPrinter& printer)
    {
        printer.SetPrinter(choice.PrinterName);
        if (!choice.PaperName.empty()) {
            try {
                printer.GetPaperSize().SetPaperName(choice.PaperName);
            } catch (const ELarkError&) {
            }
        }
        if (!choice.BinName.empty()) {
            try {
                printer.SetBinName(choice.BinName);
            } catch (const ELarkError&) {
            }
        }
        if (choice.Duplex >= doDefault && choice.Duplex <= doDuplexShortEdge)
            printer.DoSetDuplex(static_cast<TDuplexOption>(choice.Duplex));
        if (choice.Orientation >= 0 && choice.Orientation <= 3)
            printer.SetOrientation(choice.Orientation);
    }
};

} // namespace

void CustomPaperTenths(TCustomPaperSize& size, std::int32_t& width, std::int32_t& length)
{
    size.ConvertTo(TPaperUnit::puMillimetre);
    width = RoundToInt32(size.Width * 10);
    length = RoundToInt32(size.Height * 10);
}

std::unique_ptr<TInkwellPrinterParser> CreatePrinter(const nlohmann::ordered_json& descriptor,
                                                     TPrinter& printer)
{
    const std::int64_t type = descriptor.is_object() ? DescriptorInteger(descriptor, "type", -1) : -1;
    switch (type) {
    case 0:
        return std::make_unique<TDefaultPrinter>(printer);
    case 1:
        return std::make_unique<TInstalledPrinter>(descriptor);
    case 2:
        return std::make_unique<TParallelPrinter>(descriptor);
    case 3:
        return std::make_unique<TSerialPrinter>(descriptor);
    case 4:
        return std::make_unique<TNetworkPrinter>(descriptor);
    case 5:
        return std::make_unique<TUserSelectedPrinter>();
    case 6:
        return std::make_unique<TBluetoothPrinter>(descriptor);
    default:
        throw ELarkError("InkwellJob parsing error: Invalid printer type");
    }
}

} // namespace lark
