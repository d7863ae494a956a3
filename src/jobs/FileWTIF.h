// Settings of a multi-page TIFF file of a print job: page range, duplex, rotation and sizing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileTIFInfo : public TJobFileInfoDuplexable
{
public:
    bool Grayscale = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    // Quarter turns: 0 none, 1 clockwise, 2 half, 3 counter-clockwise.
    std::uint8_t PageRotation = 0;
    // 0 actual size, 1 fit to the printable area.
    std::int32_t Sizing = 0;

    // Printing this kind comes with its own printable class; until then this raises ELarkError.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

} // namespace lark
