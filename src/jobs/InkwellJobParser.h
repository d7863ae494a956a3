// One binary print-job message: the data length, an optional copies or tags header, the payload
// (a ZIP archive of files with their "metadata.json", or raw printer data) and the printer
// descriptor in JSON at its end. The parser makes the job's private folder and, on request,
// writes each file of the job into it; the job handler removes the folder when printing has
// ended. GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jobs/JobFileInfoFactory.h"

namespace lark {

class TInkwellPrinterParser;
class TPrinter;
class TStream;

enum TFileType : std::int32_t
{
    ftRaw = 0,
    ftZIP = 1
};

// The common base of the job and job-group parsers.
class TClientJobParser
{
public:
    virtual ~TClientJobParser() = default;
};

class TInkwellJobParser : public TClientJobParser
{
public:
    // Reads the message (which must outlive the parser) and makes the job's folder. An invalid
    // message raises its text and leaves no folder behind. printer is the printer object of the
    // process, read by the default printer's descriptor.
    TInkwellJobParser(TStream& message, TPrinter& printer);
    ~TInkwellJobParser() override;
    TInkwellJobParser(const TInkwellJobParser&) = delete;
    TInkwellJobParser& operator=(const TInkwellJobParser&) = delete;

    const TJobFileInfoList& Files() const;
    TFileType FileType() const;
    TInkwellPrinterParser& PrinterInfo() const;
    // The job's folder, without a trailing separator.
    const std::string& TempFolder() const;

    // Writes one file of the job into its folder and returns that folder with a trailing
    // separator in folder. fileName and contentType are the file's "file_name" and
    // "file_content_type" (unused for a raw payload).
    // Only the entry of exactly that name is written; a name that leads outside the folder raises
    // EUnsafePath, one the archive does not hold or an entry past the archive's caps raises its
    // "Invalid InkwellJob: ..." text. For content type 4 the entry's {"url"} is fetched over http
    // or https into the same file; any other URL, a failed download, a status that is not 2xx and
    // a body larger than kMaxDownloadSize (JobArchiveLimits.h) raise their texts. The download runs
    // on a worker while the GUI thread serves other pages (MainThread::RunBlocking).
    void PrepareFile(std::string& folder, const std::string& fileName, std::int32_t contentType);

private:
    struct TState;
    std::unique_ptr<TState> F;
};

} // namespace lark
