// The turn of jobs on the printer object, and a job's setup of it.
#include "jobs/PrinterTurn.h"

#include <deque>
#include <exception>
#include <utility>

#include "platform/MainThread.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

// GUI thread only, so no lock.
bool GHeld = false;
std::deque<std::function<void()>> GWaiting;
bool GStartPosted = false;

void PostNext();

// Holds the printer object while job runs, and hands it on afterwards, also when job fails.
void Hold(const std::function<void()>& job)
{
    struct TRelease
    {
        ~TRelease()
        {
            GHeld = false;
            PostNext();
        }
    };
    GHeld = true;
    TRelease release;
    job();
}

void StartNext() noexcept
{
    GStartPosted = false;
    if (GHeld || GWaiting.empty())
        return;
    std::function<void()> job = std::move(GWaiting.front());
    GWaiting.pop_front();
    try {
        Hold(job);
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("A queued print job failed: ") + e.what());
    } catch (...) {
        MainThread::ReportError("A queued print job failed");
    }
}

// One start at a time is posted; the job it starts posts the next one when it ends.
void PostNext()
{
    if (GWaiting.empty() || GStartPosted)
        return;
    GStartPosted = true;
    MainThread::Post([] { StartNext(); });
}

} // namespace

bool TPrinterTurn::Available()
{
    return !GHeld && GWaiting.empty();
}

bool TPrinterTurn::Run(std::function<void()> job)
{
    if (!Available()) {
        GWaiting.push_back(std::move(job));
        return false;
    }
    Hold(job);
    return true;
}

bool TPrinterTurn::Held()
{
    return GHeld;
}

std::size_t TPrinterTurn::Waiting()
{
    return GWaiting.size();
}

TPrinterSetup::TPrinterSetup(TPrinter& printer)
    : FPrinterName(printer.GetPrinterName()), FSelection(printer.SelectionSerial()),
      FRawMode(printer.GetRawMode()), FRawDataType(printer.GetRawDataType()), FCopies(printer.GetCopies()),
      FOrientation(printer.GetOrientation()), FPaper(printer.DoGetPaperName()), FBin(printer.DoGetBinName()),
      FMediaType(printer.DoGetMediaTypeName()), FDuplex(printer.DoGetDuplex())
{
}

void TPrinterSetup::Restore(TPrinter& printer) const
{
    // Selecting the printer again may reset its settings, so they are compared afterwards.
    if (!FPrinterName.empty()
        && (printer.SelectionSerial() != FSelection || printer.GetPrinterName() != FPrinterName))
        printer.SetPrinter(FPrinterName);
    if (printer.GetRawMode() != FRawMode)
        printer.SetRawMode(FRawMode);
    if (printer.GetRawDataType() != FRawDataType)
        printer.SetRawDataType(FRawDataType);
    if (printer.GetCopies() != FCopies)
        printer.SetCopies(FCopies);
    if (printer.GetOrientation() != FOrientation)
        printer.SetOrientation(FOrientation);
    if (!FPaper.empty() && printer.DoGetPaperName() != FPaper)
        printer.DoSetPaperName(FPaper);
    if (!FBin.empty() && printer.DoGetBinName() != FBin)
        printer.SetBinName(FBin);
    if (!FMediaType.empty() && printer.DoGetMediaTypeName() != FMediaType)
        printer.SetMediaTypeName(FMediaType);
    if (printer.DoGetDuplex() != FDuplex)
        printer.DoSetDuplex(static_cast<TDuplexOption>(FDuplex));
}

} // namespace lark
