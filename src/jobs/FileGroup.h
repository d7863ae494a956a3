// A file group of a print job: a ZIP archive of image, PDF, text and TIFF files with a
// "metadata.json" of its own, printed as one document whose pages are the members' pages one after
// the other, so that a page range, reverse order and manual duplex apply across the whole group.
// The settings (TJobFileGroupInfo) make the printable group (TFileGroup), which unpacks the archive
// into a folder beside it, within the caps of JobArchiveLimits.h and without letting an entry or a
// member name lead outside that folder. GUI thread, like the printer object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/FileBase.h"

namespace lark {

class TJobFileGroupInfo : public TJobFileInfoDuplexable
{
public:
    // A TFileGroup on FilePath(), unpacked; raises what its constructor raises.
    std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) override;
};

class TFileGroup : public TFileBase
{
public:
    // Unpacks the archive at path into "<name>_files" beside it (name: the archive's name up to
    // its first "."), reads its "metadata.json" (an array of {"file_name", "file_type"}) and makes
    // one member per entry, in order: file_type 0 an image, 1 an image when the file is one (else
    // the entry is left out), 5 a PDF at actual size, 6 a text, 8 a TIFF. Raises
    // "Could not create the group file folder" (also when it exists already),
    // "Corrupted File range. <reason>" for an archive that cannot be read or is refused (an entry
    // that leads outside the folder, a link, more entries or bytes than the caps allow),
    // "Corrupted File range. Metadata file missing", "Corrupted File range. Metadata corrupt",
    // "Corrupted file range. <member path> not found", "Invalid File Range. File <member path> not
    // supported", EUnsafePath for a member name that leads outside the folder, and what a member's
    // own creation raises. The settings are not owned and must outlive the group.
    TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info);
    ~TFileGroup() override;

    // The sum of the members' page counts, computed once.
    std::int32_t GetPageCount() override;
    // Always begins a document of its own; each run of pages of one member is drawn by that
    // member into it, with a page break between runs. Returns the document's job id, or 0 for an
    // empty list (whose document is aborted). A failure aborts the document, so nothing of it is
    // spooled, and propagates.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;

    std::int32_t PageCount = 0;

private:
    struct TMember
    {
        std::unique_ptr<TJobFileInfo> Info;
        // Declared after its settings, so that it goes first.
        std::unique_ptr<TFileBase> File;
        std::int32_t PageCount = 0;
    };

    void Unpack();
    void Flush(TMember& member, const std::vector<std::string>& batch);

    std::vector<TMember> Members;
};

} // namespace lark
