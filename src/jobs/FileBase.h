// The contract between the job parsers, the printer descriptors and the file printers: the
// settings of one file of a job (TJobFileInfo and its page-wise form TJobFileInfoDuplexable), the
// printable object made from them (TFileBase), and PrintFile, which prints one printable object in
// one or two passes and reports the spooler's job id of each pass.
//
// Ownership: a settings object owns its custom paper size; a printable object belongs to whoever
// called CreateFile and never owns the settings, the printer or the paper size it points at.
// Everything here runs on the GUI thread, inside the job handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/CustomPaperSize.h"

namespace lark {

class TPrinter;
class TFileBase;

// The most pages a range may expand to, repeats included. A range of a few KiB ("1-99999,1-99999,
// ...") would otherwise make a list of millions of pages and print each; this is far beyond any
// document a page sends in one job, and its list stays a few MiB.
inline constexpr std::int64_t kMaxRangePages = 100000;

// Raised between the two passes of a manual-duplex file with the text to show.
using TManualDuplexEvent = std::function<void(const std::string& message)>;
// Turns a received (encrypted) password into plain text.
using TDecryptEvent = std::function<std::string(const std::string& encrypted)>;
// Raised after each pass with the spooler's job id, 0 when it was not learnt.
using TJobSpooledEvent = std::function<void(std::uint32_t jobId)>;

class TJobFileInfo
{
public:
    TJobFileInfo();
    virtual ~TJobFileInfo();
    TJobFileInfo(const TJobFileInfo&) = delete;
    TJobFileInfo& operator=(const TJobFileInfo&) = delete;

    TManualDuplexEvent OnManualDuplex;
    TDecryptEvent OnDecrypt;
    std::string DecryptedPassword;
    TJobSpooledEvent OnJobSpooled;
    // The folder that holds the file, with a trailing separator.
    std::string Folder;
    // The file's name inside Folder as the page sent it, possibly with a sub-path.
    std::string FileName;
    std::string DocName;
    // 4: the job's entry holds a JSON reference {"url"} instead of the file.
    std::int32_t FileContentType = 0;
    std::int32_t Copies = 0;
    // As received, still encrypted.
    std::string Password;
    std::unique_ptr<TCustomPaperSize> CustomPaperSize;

    virtual bool HasPassword() const { return false; }
    // The plain password, or an empty text. Decrypts once and keeps a non-empty result.
    virtual std::string GetPassword();
    // The printable object for FilePath() on that printer. Each file kind makes its own.
    virtual std::unique_ptr<TFileBase> CreateFile(TPrinter& printer) = 0;

    // Folder joined with FileName; a name that leads outside Folder raises EUnsafePath.
    std::string FilePath() const;
};

// A file printed page by page.
class TJobFileInfoDuplexable : public TJobFileInfo
{
public:
    std::string Range;
    bool ManualDuplex = false;
    std::string DuplexMessage;
    bool Reverse = false;
};

class TFileBase
{
public:
    // Takes the settings' events and custom paper size; none of the three is owned.
    TFileBase(std::string path, TPrinter& printer, TJobFileInfo& info);
    virtual ~TFileBase();
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    TManualDuplexEvent OnManualDuplex;
    TJobSpooledEvent OnJobSpooled;
    TJobFileInfo* Info;
    // Full path of the file to print.
    std::string FileName;
    TPrinter* Printer;
    TCustomPaperSize* CustomPaperSize;

    // Prints pages "1" to GetPageCount through PrintPages. A job id of 0: not learnt here.
    virtual std::uint32_t Print();
    // Kinds that print whole files only do not provide it; the default raises ELarkError.
    virtual std::uint32_t PrintPages(const std::vector<std::string>& pages);
    virtual std::int32_t GetPageCount() = 0;

    bool HasCustomPaperSize() const;
    // Items "n" or "a-b" separated by ",", blanks ignored, each page within 1..GetPageCount, and
    // at most kMaxRangePages pages in all.
    bool IsValidRange(const std::string& range);
    // The pages of a range in the order written (duplicates kept), reversed when asked; with
    // manual duplex pass 0 gives the 2nd, 4th, ... entry backwards and pass 1 the 1st, 3rd, ...
    // Raises EConvertError for a bound that is no number and ELarkError "Invalid Page Range" for
    // more than kMaxRangePages pages.
    static std::vector<std::string>
    ExpandRange(const std::string& range, bool manualDuplex, bool reverse, int pass);
    // The id of the newest unfinished job of this user whose name contains the last component of
    // path; 0 when there is none.
    virtual std::uint32_t GetJobIdFromWMI(const std::string& path);
};

// Prints a file object in one pass, or in two with the prompt between them for manual duplex;
// an empty range of a page-wise file becomes "1-<page count>" in its settings. Raises
// "<file_name>: Invalid Page Range" before anything is printed, also for an empty range of a file
// with more than kMaxRangePages pages; every other failure passes through.
void PrintFile(TFileBase& file);

} // namespace lark
