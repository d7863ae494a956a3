// The printer object's back end on the CUPS spooler: the server's queues as the printer list
// (default first), a settings record per selected printer taken from the queue's defaults,
// drawn documents as a PDF streamed to the job as it is drawn, and raw documents streamed
// unchanged. Used from the GUI thread only, like the printer object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "printers/CorPrinters.h"
#include "printers/WinUtilPrn.h"

namespace lark {

class TWinPrinter : public TPrinter
{
public:
    TWinPrinter();
    ~TWinPrinter() override;

    // A free paper size in tenths of a millimetre under the given paper code. False without a
    // selected printer; raises EPrinter for sizes outside 1 to 32767.
    bool SetCustomPaperSize(std::int16_t code, int width, int length);
    // The settings record of the selected printer, none when nothing is selected.
    TDevMode* GetCurrentPrinterDevMode();
    // The record of the printer at index (none outside the list).
    TPrinterDevice* Device(int index) const;
    // The job id of the current or last document.
    std::int32_t JobId() const { return FJobId; }

    std::string DoGetDefaultPaperName() override;
    std::string DoGetPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    int DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
    void DoEnumPapers(TStringList& list) override;
    std::string DoGetBinName() override;
    std::string DoGetMediaTypeName() override;
    TDuplexOption DoGetDuplex() override;
    void DoSetDuplex(TDuplexOption duplex) override;
    int GetXDPI() override;
    int GetYDPI() override;
    std::string GetPort() override;
    bool GetShared() override;
    bool GetIsFax() override;
    bool GetIsConnected() override;
    bool GetIsBidi() override;
    int GetPrinterType() override;
    int GetPrinterState() override;
    bool GetCanPrint() override;
    bool GetCanRenderCopies() override;
    std::string GetManufacturer() override;
    bool Write(const void* buffer, std::int32_t count, std::int32_t& written) override;

protected:
    void DoBeginDoc() override;
    void DoBeginPage() override;
    void DoEndPage() override;
    std::int32_t DoEndDoc(bool aborted) override;
    void DoAbort() override;
    void DoResetPrintersList() override;
    void DoEnumPrinters(TStringList& list) override;
    int DoSetPrinter(const std::string& name) override;
    int DoGetCopies() override;
    void DoSetCopies(int copies) override;
    int DoGetOrientation() override;
    void DoSetOrientation(int orientation) override;
    std::string DoGetDefaultBinName() override;
    TDuplexOption DoGetDefaultDuplex() override;
    void DoSetBinName(const std::string& name) override;
    void DoSetMediaTypeName(const std::string& name) override;
    void DoEnumBins(TStringList& list) override;
    void DoEnumMediaTypes(TStringList& list) override;
    void DoDestroy() override;

private:
    struct TSelection;
    struct TDocument;

    // The selected printer's capabilities, opening the listed printer when none is selected;
    // raises "Printer handle not defined" when there is none.
    TSelection& Open();
    TPrinterDevice* CurrentDevice() const;
    // The selected queue's attributes as the server has them now.
    struct TQueueState;
    TQueueState QueryQueue(const char* failure);
    void CurrentGeometry(int& width, int& length, int& left, int& top, int& right, int& bottom);

    std::vector<std::unique_ptr<TPrinterDevice>> FDevices;
    std::unique_ptr<TSelection> FSelected;
    std::unique_ptr<TDocument> FDocument;
    std::int32_t FJobId = 0;
};

// Makes the global Printer a TWinPrinter; GlobalWinPrinter gives it as such (none before).
void MakeGlobalPrinter();
TWinPrinter* GlobalWinPrinter();

} // namespace lark
