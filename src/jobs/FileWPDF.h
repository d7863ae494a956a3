// Settings of a PDF file of a print job: page range, duplex, rendering, rotation and sizing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFilePDFInfo : public TJobFileInfoDuplexable
{
public:
    bool Grayscale = false;
    bool Annotations = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    bool AutoCenterV = true;
    bool AutoCenterH = true;
    // Quarter turns: 0 none, 1 clockwise, 2 half, 3 counter-clockwise.
    std::uint8_t PageRotation = 0;
    // 0 actual size, 1 fit to the printable area.
    std::int32_t Sizing = 0;
    // Percent, for actual size.
    std::int32_t Scale = 100;

    bool HasPassword() const override { return true; }
    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
