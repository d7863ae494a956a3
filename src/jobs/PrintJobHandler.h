// The handler of binary print-job messages: parses the job, prints every file on the job's
// printer descriptor, then passes each status of the spooled jobs to the page until they have all
// ended ("InkwellJob done"). The job's folder goes when printing has ended and no watched job
// still needs it, or with the handler.
//
// Threads: the start phase, the printing and the file events run on the GUI thread, one job at a
// time on the printer object (a job that arrives while another prints waits its turn, see
// PrinterTurn.h). Job statuses arrive on the print-jobs watcher's dispatch thread; the map of
// watched jobs and the replies are guarded by the handler's own lock, which is never held while
// waiting for the watcher's lock. Whichever thread sees the end closes, exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/JobFileInfoFactory.h"
#include "service/Subscriber.h"

namespace lark {

class TInkwellPrinterParser;
class TPrinter;
class TPrintJobsWatcher;
class TStream;
struct TPrintJobStatus;

// What the handler uses of a parsed job message: the job message parser in the product,
// scripted jobs in tests. GUI thread.
class TParsedPrintJob
{
public:
    virtual ~TParsedPrintJob() = default;

    virtual const TJobFileInfoList& Files() const = 0;
    // The payload was raw printer data (not a ZIP archive of files).
    virtual bool RawPayload() const = 0;
    virtual TInkwellPrinterParser& PrinterInfo() const = 0;
    // The descriptor prints through the printer object (the default, installed and user-selected
    // printers), not over a device link of its own.
    virtual bool UsesPrinterObject() const = 0;
    // The job's folder without a trailing separator; empty when it has none.
    virtual std::string TempFolder() const = 0;
    // Writes the file into the job's folder and sets its Folder.
    virtual void PrepareFile(TJobFileInfo& file) = 0;
};

// Parses a message, which outlives the result; raises the parser's text for an invalid one.
using TPrintJobParse = std::function<std::unique_ptr<TParsedPrintJob>(TStream& message, TPrinter& printer)>;

class TPrintJobHandler : public TSubscriber
{
public:
    // parse reads the job message; printer is the printer object that the job uses (null: the
    // process's printer object, looked up when the job starts).
    TPrintJobHandler(std::shared_ptr<SubscriberManager> manager,
                     int kind,
                     std::string id,
                     TPrintJobParse parse,
                     TPrinter* printer = nullptr);
    // Ends the subscriptions still held and removes the job's folder.
    ~TPrintJobHandler() override;

    // Prints the job now when the printer object is free; otherwise keeps a copy of the message
    // and prints when its turn comes.
    void CreateForJob(TCorFileStream& window) override;
    // Sends the final message once; later calls do nothing.
    void Close() override;

protected:
    int ErrorLevel() const override { return 2; }

private:
    // Parses and prints the job over message, holding the printer object. Never throws.
    void RunJob(TStream& message) noexcept;
    void StartPrinting(TPrinter& printer);
    // Printing has ended: releases the folders and sends a held-back "done".
    void EndPrinting();

    void JobSpooled(std::uint32_t jobId);
    void ManualDuplexPrompt(const std::string& message, TPrinter& printer);
    // The watcher's callback (dispatch thread, the watcher's lock held).
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last);

    // Replies that check, under FLock, that the handler has not closed.
    void Reply(const Json& value, bool close);
    void ReplyError(const std::string& text);
    void CloseLocked();
    // The folders of the job to remove now; FLock held.
    std::set<std::string> TakeFolders();

    const TPrintJobParse FParse;
    TPrinter* const FPrinter;
    // The message of a job that waits its turn (the router's window is gone by then).
    std::unique_ptr<TStream> FMessageCopy;
    std::unique_ptr<TParsedPrintJob> Parser;
    // The file being printed; one of Parser's.
    TJobFileInfo* CurrentFile = nullptr;
    // Every job subscribed, with the watcher it was subscribed at; GUI thread.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<TPrintJobsWatcher>>> FSubscriptions;

    // Guards everything below, and every reply.
    std::mutex FLock;
    // The watched jobs and the folder of each.
    std::map<std::uint32_t, std::string> JobFolders;
    // Every folder the job's files were written to.
    std::set<std::string> FFolders;
    // Printing is under way: no folder goes and "done" is held back.
    bool FPrinting = false;
    // The last watched job ended while printing was still under way.
    bool FDonePending = false;
    // The final message has been sent (or the handler is going): nothing more is sent.
    bool FClosed = false;
};

} // namespace lark
