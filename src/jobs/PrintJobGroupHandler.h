// The handler of binary job-group messages: reads the group, prints its jobs one after the other,
// each on its own printer descriptor, and passes each status of the spooled jobs to the page with
// the index of its job in the group ("client_job_index") until none is left ("InkwellJobGroup
// done"). A job whose printing fails, or a file whose spooler job cannot be watched, ends the
// request at once, but the group's later jobs are still printed, unreported. A job that cannot be
// read ends the request and the group. Each job's folder goes when printing has ended and no
// watched job needs it any more, or with the handler.
//
// Threads: the start phase, the printing and the file events run on the GUI thread, holding the
// printer object (PrinterTurn.h). Job statuses arrive on the print-jobs watcher's dispatch thread;
// the map of watched jobs and the replies are guarded by the handler's own lock, never held while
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

#include "jobs/PrintJobHandler.h"
#include "service/Subscriber.h"

namespace lark {

// What the group handler uses of a parsed group message: the group parser in the product,
// scripted groups in tests. GUI thread.
class TParsedPrintJobGroup
{
public:
    virtual ~TParsedPrintJobGroup() = default;

    virtual std::uint32_t Count() const = 0;
    // Parses job i (0-based); raises the job parser's text for a job that cannot be read.
    virtual std::unique_ptr<TParsedPrintJob> GetJob(std::uint32_t i, TPrinter& printer) = 0;
};

// Reads a group message, which outlives the result; raises the parser's text for an invalid one.
using TPrintJobGroupParse = std::function<std::unique_ptr<TParsedPrintJobGroup>(TStream& message)>;

class TPrintJobGroupHandler : public TSubscriber
{
public:
    // parse reads the group message; printer is the printer object that the jobs use (null: the
    // process's printer object, looked up when the group starts).
    TPrintJobGroupHandler(std::shared_ptr<SubscriberManager> manager,
                          int kind,
                          std::string id,
                          TPrintJobGroupParse parse,
                          TPrinter* printer = nullptr);
    // Ends the subscriptions still held and removes every job folder of the group.
    ~TPrintJobGroupHandler() override;

    // Prints the group now when the printer object is free; otherwise keeps a copy of the message
    // and prints when its turn comes.
    void CreateForJob(TCorFileStream& window) override;
    // Sends the final message once; later calls do nothing.
    void Close() override;

protected:
    int ErrorLevel() const override { return 2; }

private:
    struct TPrintJobIDData
    {
        std::int32_t ClientJobIndex = 0;
        // The job's folder, without a trailing separator.
        std::string TempFolder;
    };

    // Reads and prints the group over message, holding the printer object. Never throws.
    void RunGroup(TStream& message) noexcept;
    void StartPrinting(TPrinter& printer);
    void PrintJob(TParsedPrintJob& job, std::int32_t index, TPrinter& printer);
    // Printing has ended: releases the folders no watched job needs and sends a held-back "done".
    void EndPrinting();

    void JobSpooled(std::uint32_t jobId);
    void ManualDuplexPrompt(const std::string& message, TPrinter& printer);
    // The watcher's callback (dispatch thread, the watcher's lock held).
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last);

    // Replies that check, under FLock, that the handler has not closed.
    void Reply(const Json& value, bool close);
    // The failure pair of job index (its error envelope, then the object) and the close.
    void ReplyFailure(const std::string& file, std::int32_t index, const std::string& message);
    void CloseLocked();
    // The folders that no watched job uses; FLock held.
    std::set<std::string> TakeUnusedFolders();

    const TPrintJobGroupParse FParse;
    TPrinter* const FPrinter;
    // The message of a group that waits its turn (the router's window is gone by then).
    std::unique_ptr<TStream> FMessageCopy;
    std::unique_ptr<TParsedPrintJobGroup> Parser;
    // The file being printed, and the index of its job; GUI thread.
    TJobFileInfo* CurrentFile = nullptr;
    std::int32_t ClientJobIndex = 0;
    // Every job subscribed, with the watcher it was subscribed at; GUI thread.
    std::vector<std::pair<std::uint32_t, std::shared_ptr<TPrintJobsWatcher>>> FSubscriptions;

    // Guards everything below, and every reply.
    std::mutex FLock;
    // The watched jobs.
    std::map<std::uint32_t, TPrintJobIDData> JobData;
    // Every folder of the group's jobs not removed yet.
    std::set<std::string> FFolders;
    // Printing is under way: no folder goes and "done" is held back.
    bool FPrinting = false;
    // The last watched job ended while printing was still under way.
    bool FDonePending = false;
    // The final message has been sent (or the handler is going): nothing more is sent.
    bool FClosed = false;
};

} // namespace lark
