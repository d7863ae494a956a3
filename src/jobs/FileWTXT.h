// A plain-text file of a print job: its settings (TJobFileTXTInfo: font, colour, margins,
// alignment, orientation) and the printable object (TFileWTXT) that lays the text out once, when
// it is made, and draws the pages asked for on the printer canvas. GUI thread, like the printer
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileTXTInfo : public TJobFileInfoDuplexable
{
public:
    // 0 left, 1 centred, 2 right, 3 justified, 4 no wrapping.
    std::int32_t Alignment = 0;
    std::string FontName;
    std::int32_t FontSize = 10;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikethrough = false;
    std::string Color = "#000000";
    // Inches.
    double MarginLeft = 0.5;
    double MarginTop = 0.5;
    double MarginRight = 0.5;
    double MarginBottom = 0.5;
    std::int32_t Orientation = 0;

    // A TFileWTXT on FilePath(), laid out; raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileWTXT : public TFileBase
{
public:
    // Reads the file (the stream's errors propagate) and lays it out for the printable area that
    // the printer has in the settings' orientation; the printer's orientation is given back
    // afterwards. Raises ELarkError "The font size or the margins leave no room for a line of
    // text" when not one line fits. The settings are not owned and must outlive the object.
    TFileWTXT(std::string path, TPrinter& printer, TJobFileTXTInfo& info);
    ~TFileWTXT() override;

    TJobFileTXTInfo* TXTInfo;
    std::int32_t PageCount = 1;
    std::vector<std::string> Lines;
    std::int32_t LineHeight = 0;
    std::int32_t LinesPerPage = 0;

    std::int32_t GetPageCount() override { return PageCount; }
    // Sets the settings' orientation (and leaves it so), then draws the listed pages (decimal
    // 1-based numbers, in the order given) one per printed page. Begins and ends the document
    // when the printer is not printing yet and returns its job id (0 for an empty list, whose
    // document is aborted); inside a document begun by the caller it only draws and returns 0. A
    // failure aborts the document this call began, so nothing of it is spooled, and propagates.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;

private:
    struct TArea
    {
        std::int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    };
    // The margins and the printable area inside them, in printer pixels, as the printer is now.
    TArea MeasureArea();
    void PrintPage(const std::string& item, const TArea& area);
};

} // namespace lark
