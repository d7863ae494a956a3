// A PDF file of a print job: its settings (TJobFilePDFInfo: page range, duplex, rendering,
// rotation and sizing) and the printable object (TFileWPDF) that draws its pages with poppler
// into the printer canvas's cairo context, so that the output stays vector. GUI thread, like the
// printer object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // Percent, for actual size; at most kMaxPdfScale (jobs/PdfPlacement.h) prints.
    std::int32_t Scale = 100;

    bool HasPassword() const override { return true; }
    // A TFileWPDF on FilePath(), loaded; raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

// One PDF document, held in memory whole for the object's life and loaded once; pages are opened
// one at a time while they are drawn.
class TFileWPDF : public TFileBase
{
public:
    // Reads and loads the file with the settings' password. Raises the stream's error for a file
    // that cannot be read, ELarkError "FileInfo invalid. Scale out of range" for a scale above
    // kMaxPdfScale, and the loader's texts: "Password required or invalid password" (also for a
    // missing password), "File is not a PDF document or is corrupted", "File not found or can't
    // be opened", "Unknown error". The settings are not owned and must outlive the object.
    TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info);
    ~TFileWPDF() override;

    TJobFilePDFInfo* PDFInfo;

    std::int32_t GetPageCount() override;
    // Draws the listed pages (decimal 1-based numbers, in the order given) one per printed page.
    // Begins and ends the document when the printer is not printing yet and returns its job id
    // (0 for an empty list, whose document is aborted); then the printer is left in portrait.
    // Inside a document begun by the caller it only draws and returns 0. A failure (a page that
    // does not exist raises "Page does not exist or data error") aborts the document this call
    // began, so nothing of it is spooled, and propagates.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;

private:
    struct TDocument;
    void PrintPage(const std::string& item);

    std::unique_ptr<TDocument> FDocument;
};

} // namespace lark
