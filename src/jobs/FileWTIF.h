// A multi-page TIFF file of a print job: its settings (TJobFileTIFInfo: page range, duplex,
// rotation, sizing, grey levels) and the printable object (TFileWTIF) that draws the pages asked
// for, one printed page each, placed by jobs/ImagePlacement.h. GUI thread, like the printer
// object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/FileBase.h"

namespace lark {

class TFreeMultiBitmap;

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

    // A TFileWTIF on FilePath(), opened; raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// The file stays open, read-only, from construction to destruction. Only the page being drawn is
// decoded and held: its image is given back as soon as it is on the canvas, so memory does not
// grow with the number of pages printed.
class TFileWTIF : public TFileBase
{
public:
    // Raises ELarkError "Could not load TIF file." when the file is not a multi-page image the
    // library opens. The settings are not owned and must outlive the object.
    TFileWTIF(std::string path, TPrinter& printer, TJobFileTIFInfo& info);
    ~TFileWTIF() override;

    TJobFileTIFInfo* TIFInfo;

    std::int32_t GetPageCount() override;
    // Draws the listed pages (decimal 1-based numbers, in the order given) one per printed page;
    // the printer's orientation is not touched. Begins and ends the document when the printer is
    // not printing yet and returns its job id (0 for an empty list, whose document is aborted);
    // inside a document begun by the caller it only draws and returns 0. A page that cannot be
    // read raises EFreeImage; any failure aborts the document this call began and propagates.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;

private:
    void PrintPage(const std::string& item);

    std::unique_ptr<TFreeMultiBitmap> FMultiBitmap;
};

} // namespace lark
