// A printer back end for tests: a scripted printer list with papers, bins, media types and
// resolution, switches that make a selection or a document start fail, and a log of every
// back-end call and canvas operation. The printer object's own state machine and failure texts
// run unchanged on top of it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "printers/CorPrinters.h"

namespace lark::test {

class TRecordingPrinter : public TPrinter
{
public:
    struct TScript
    {
        // The back end's list, default first.
        std::vector<std::string> Printers;
        std::vector<std::pair<std::string, std::int64_t>> Papers;
        std::vector<std::pair<std::string, std::int64_t>> Bins;
        std::vector<std::pair<std::string, std::int64_t>> MediaTypes;
        int XDPI = 1, YDPI = 1;
        // Names whose selection the back end refuses (DoSetPrinter gives -1).
        std::set<std::string> RefuseSelect;
        // DoBeginDoc raises EPrinter with this text when it is not empty.
        std::string RefuseBeginDoc;
        std::int32_t JobId = 42;
        // DoSetPrinter of the first name gives this instead of 0 when set.
        int DefaultSelectResult = 0;
        bool OverrideNewPage = false;
    };

    TRecordingPrinter();
    explicit TRecordingPrinter(TScript script);
    ~TRecordingPrinter() override;

    TScript Script;
    std::vector<std::string> Calls;
    std::vector<std::string> DebugLines;
    std::string Written;
    std::string CurrentPaper;
    std::string CurrentBin;
    std::string CurrentMediaType;
    int Copies = 1;
    int Orientation = 0;
    TDuplexOption Duplex = doSimplex;

    // Whether the calls log holds name, and the position of its first entry (-1 when none).
    bool Called(const std::string& name) const;
    int PositionOf(const std::string& name) const;

    std::string DoGetPaperName() override;
    std::string DoGetDefaultPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    int DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
    void DoEnumPapers(TStringList& list) override;
    std::string DoGetBinName() override { return CurrentBin; }
    std::string DoGetMediaTypeName() override { return CurrentMediaType; }
    TDuplexOption DoGetDuplex() override { return Duplex; }
    void DoSetDuplex(TDuplexOption duplex) override;
    int GetXDPI() override { return Script.XDPI; }
    int GetYDPI() override { return Script.YDPI; }
    bool Write(const void* buffer, std::int32_t count, std::int32_t& written) override;

protected:
    bool HasNewPage() const override { return Script.OverrideNewPage; }
    void DoNewPage() override;
    void DoBeginDoc() override;
    void DoBeginPage() override;
    void DoEndPage() override;
    std::int32_t DoEndDoc(bool aborted) override;
    void DoAbort() override;
    void DoEnumPrinters(TStringList& list) override;
    void DoResetPrintersList() override;
    int DoSetPrinter(const std::string& name) override;
    int DoGetCopies() override { return Copies; }
    void DoSetCopies(int copies) override;
    int DoGetOrientation() override { return Orientation; }
    void DoSetOrientation(int orientation) override;
    void DoSetBinName(const std::string& name) override;
    void DoSetMediaTypeName(const std::string& name) override;
    void DoEnumBins(TStringList& list) override;
    void DoEnumMediaTypes(TStringList& list) override;
    void RawModeChanging() override;
    void PrinterSelected() override;
};

// A canvas that logs its page steps and drawing calls into its printer's Calls.
class TRecordingCanvas : public TPrinterCanvas
{
public:
    explicit TRecordingCanvas(TRecordingPrinter& printer);

    void MoveTo(int x, int y) override;
    void LineTo(int x, int y) override;
    void Rectangle(const TRect& rect) override;
    void FillRect(const TRect& rect) override;
    void TextOut(int x, int y, const std::string& text) override;
    void BeginDoc() override;
    void NewPage() override;
    void BeginPage() override;
    void EndPage() override;
    void EndDoc() override;

private:
    TRecordingPrinter& FRecorder;
};

} // namespace lark::test
