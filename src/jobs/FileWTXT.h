// Settings of a plain-text file of a print job: font, colour, margins, alignment, orientation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
