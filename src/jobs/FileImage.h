// An image file of a print job: its settings (TJobFileImageInfo) and the printable object
// (TFileImage) that stretches the image onto one printed page, into the rectangle that the file's
// name asks for or fitted to the printable area (jobs/ImagePlacement.h). GUI thread, like the
// printer object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileImageInfo : public TJobFileInfo
{
public:
    // A TFileImage on FilePath().
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileImage : public TFileBase
{
public:
    TFileImage(std::string path, TPrinter& printer, TJobFileImageInfo& info);

    std::int32_t GetPageCount() override { return 1; }
    // Loads the image and reads its name's options (a number that is only "." raises
    // EConvertError) before anything is printed; "PO=L" or "PO=P" then turns the printer (and
    // leaves it so). Begins and ends the document when the printer is not printing yet and
    // returns its job id; inside a document begun by the caller it only draws and returns 0. An
    // image the library cannot read raises EFreeImage; a failure while drawing aborts the
    // document this call began and propagates.
    std::uint32_t Print() override;
};

} // namespace lark
