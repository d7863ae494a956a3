// The print-job handler.
#include "jobs/PrintJobHandler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/CorFileStream.h"
#include "common/CorTypes.h"
#include "common/Stream.h"
#include "jobs/InkwellPrinterParser.h"
#include "jobs/PrinterTurn.h"
#include "jobs/detail/JobHandlerSupport.h"
#include "platform/JobFolder.h"
#include "platform/MainThread.h"
#include "printers/CorPrinters.h"
#include "service/PrintJobsWatcher.h"

namespace lark {

namespace {

// Prints the files of one job message and relays the statuses of the resulting spooler jobs to the
// subscriber. CreateForJob starts RunJob at once or queues it, and RunJob parses, prints through
// StartPrinting and ends in EndPrinting. Each spooled file that can be watched gets an entry in
// JobFolders, which JobStatusChanged erases at the job's last status on the watcher's thread. The
// folders are kept together and released in one go, once printing is over and JobFolders is empty.
// FLock guards the map, the flags and the replies, and is free whenever the watcher is called or
// folders are deleted.
Json NotWatched(const std::string& folder)
{
    return Json { { "file", folder },
                  { "id", -1 },
                  { "description", "Print job of this file could not be watched" } };
}

} // namespace

TPrintJobHandler::TPrintJobHandler(
    std::shared_ptr<SubscriberManager> manager, int, std::string id, TPrintJobParse parse, TPrinter* printer)
    : TSubscriber(std::move(manager), std::move(id)), FParse(std::move(parse)), FPrinter(printer)
{
}

TPrintJobHandler::~TPrintJobHandler()
{
    {
        std::lock_guard lock(FLock);
        // A status that still arrives while the subscriptions end sends nothing and closes nothing.
        FClosed = true;
        // An erase in JobStatusChanged now finds nothing, so a late last status returns there and
        // leaves the folders to this destructor.
        JobFolders.clear();
    }
    // Every job ever subscribed, also those that have ended: Unsubscribe waits for a callback that
    // still runs (its last status may have closed the handler), so none runs once this is done.
    // Outside FLock, which that callback takes.
    detail::EndSubscriptions(
        FSubscriptions, [this] { return PrintJobsWatcher(); }, "print job");
    std::set<std::string> folders;
    {
        std::lock_guard lock(FLock);
        // Swapped into a local set, so that the deletion below runs without the lock.
        folders.swap(FFolders);
    }
    Parser.reset();
    detail::RemoveJobFolders(folders);
}

void TPrintJobHandler::CreateForJob(TCorFileStream& window)
{
    TSubscriber::CreateForJob(window);
    if (TPrinterTurn::Available()) {
        // The turn is free, so Run calls this before it returns and the reference to window stays
        // valid throughout.
        TPrinterTurn::Run([this, &window] { RunJob(window); });
        return;
    }
    // The window lives for this call only; a waiting job keeps the message itself, in a private
    // folder that goes with the job's own.
    const std::string folder = MakeJobFolder("wait");
    {
        std::lock_guard lock(FLock);
        FFolders.insert(folder);
    }
    FMessageCopy = detail::CopyMessageToFile(window, folder + "/message");
    // A weak pointer lets the handler be destroyed while its job still waits; the queued function
    // then does nothing. When it does run, self holds the handler until RunJob has returned.
    TPrinterTurn::Run([weak = weak_from_this()] {
        if (const std::shared_ptr<Subscriber> self = weak.lock()) {
            auto& handler = static_cast<TPrintJobHandler&>(*self);
            handler.RunJob(*handler.FMessageCopy);
        }
    });
}

void TPrintJobHandler::Close()
{
    std::lock_guard lock(FLock);
    CloseLocked();
}

// FLock must be held by the caller. The flag makes SendLast happen once, even when the GUI thread
// and the watcher's thread both reach the end.
void TPrintJobHandler::CloseLocked()
{
    if (FClosed)
        return;
    FClosed = true;
    Manager->SendLast(Id);
}

void TPrintJobHandler::Reply(const Json& value, bool close)
{
    std::lock_guard lock(FLock);
    if (FClosed)
        return;
    Manager->SendMessage(Id, value);
    if (close)
        CloseLocked();
}

// Sends the error without closing. Callers follow it with Close, or with a Reply that closes.
void TPrintJobHandler::ReplyError(const std::string& text)
{
    std::lock_guard lock(FLock);
    if (!FClosed)
        SendError(text, ErrorLevel());
}

void TPrintJobHandler::RunJob(TStream& message) noexcept
{
    try {
        {
            std::lock_guard lock(FLock);
            FPrinting = true;
        }
        // The process's printer object is looked up now, not at construction, because a queued job
        // may start much later.
        TPrinter* printer = FPrinter != nullptr ? FPrinter : Printer.get();
        try {
            if (printer == nullptr)
                throw EPrinter("Printer handle not defined");
            Parser = FParse(message, *printer);
            const std::string folder = Parser->TempFolder();
            if (!folder.empty()) {
                std::lock_guard lock(FLock);
                // Entered before any file is prepared, so the folder is removed even when printing
                // fails at the first file.
                FFolders.insert(detail::WithoutTrailingSeparator(folder));
            }
        } catch (const std::exception& e) {
            ReplyError(e.what());
            // FDonePending cannot be set yet, as nothing was spooled, so this only releases the
            // folders and the request ends with Close.
            EndPrinting();
            Close();
            return;
        }
        Reply(Json { { "result", "Parsing OK. Starting printing" } }, false);
        StartPrinting(*printer);
        EndPrinting();
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Print job: ") + e.what());
    } catch (...) {
        MainThread::ReportError("Print job: unknown failure");
    }
}

void TPrintJobHandler::StartPrinting(TPrinter& printer)
{
    // Kept outside the try for the reset at the end. It is still false if PrinterInfo throws, and
    // the printer is then not touched.
    bool spooler = false;
    try {
        TInkwellPrinterParser& descriptor = Parser->PrinterInfo();
        spooler = Parser->UsesPrinterObject();
        for (const auto& file : Parser->Files()) {
            // Set first, because JobSpooled reads the folder from it and the catch below reads the
            // file name.
            CurrentFile = file.get();
            file->OnJobSpooled = [this](std::uint32_t jobId) { JobSpooled(jobId); };
            file->OnDecrypt = [this](const std::string& text) { return Decrypt(text); };
            file->OnManualDuplex
                = [this, &printer](const std::string& message) { ManualDuplexPrompt(message, printer); };
            Parser->PrepareFile(*file);
            {
                std::lock_guard lock(FLock);
                // FFolders is a set, so files that share the job's folder add it only once.
                FFolders.insert(detail::WithoutTrailingSeparator(file->Folder));
            }
            descriptor.Copies = file->Copies;
            if (spooler) {
                printer.SetRawMode(Parser->RawPayload());
                // An orientation that an earlier job chose never reaches this file.
                printer.SetOrientation(0);
            }
            descriptor.Print(*file, printer);
        }
    } catch (const std::exception& e) {
        // CurrentFile is still null when the failure comes before the first file; the name is then
        // empty.
        const Json failure { { "file", CurrentFile != nullptr ? CurrentFile->FileName : std::string() },
                             { "id", -1 },
                             { "description", std::string("Job cancelled: ") + e.what() } };
        ReplyError(ToJSONText(failure));
        Reply(failure, true);
    }
    if (spooler) {
        // Nor does this job's reach the next one.
        try {
            printer.SetOrientation(0);
        } catch (const std::exception& e) {
            MainThread::ReportError(std::string("Print job: ") + e.what());
        }
    }
}

void TPrintJobHandler::EndPrinting()
{
    std::set<std::string> folders;
    bool done = false;
    {
        std::lock_guard lock(FLock);
        FPrinting = false;
        // Suppose file 1 ends while file 2 prints: FDonePending is set. If file 2 is then spooled
        // and watched, the map is not empty here, so nothing is released or sent, and the last
        // status of file 2 does both.
        if (JobFolders.empty()) {
            folders = TakeFolders();
            done = FDonePending;
        }
    }
    detail::RemoveJobFolders(folders);
    if (done)
        Reply(Json { { "result", "InkwellJob done" } }, true);
}

void TPrintJobHandler::JobSpooled(std::uint32_t jobId)
{
    std::shared_ptr<TPrintJobsWatcher> watcher = jobId > 0 ? PrintJobsWatcher() : nullptr;
    if (!watcher) {
        Reply(NotWatched(CurrentFile->Folder), false);
        return;
    }
    {
        std::lock_guard lock(FLock);
        // Entered before Subscribe, because the last status may arrive before that call returns,
        // and JobStatusChanged ignores a last status whose id is not in the map.
        JobFolders[jobId] = detail::WithoutTrailingSeparator(CurrentFile->Folder);
    }
    // Holding the watcher keeps it alive until the destructor has ended the subscription. Entries
    // stay after their job has ended, as its callback may still be running.
    FSubscriptions.emplace_back(jobId, watcher);
    // The watcher looks the job up once subscribed, so a job that has ended already still ends here.
    watcher->Subscribe(jobId, [this](std::uint32_t job, const TPrintJobStatus& status, bool last) {
        JobStatusChanged(job, status, last);
    });
}

void TPrintJobHandler::ManualDuplexPrompt(const std::string& message, TPrinter& printer)
{
    detail::ManualDuplexPrompt(
        message, printer,
        [this](const std::string& text) { ShowMessage(text, TMsgDlgType::mtInformation, mbOK); },
        "Print job");
}

void TPrintJobHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last)
{
    std::set<std::string> folders;
    bool done = false;
    {
        std::lock_guard lock(FLock);
        if (!FClosed)
            Manager->SendMessage(Id, status.ToJSON());
        // Goes on only for the status that empties the map. With jobs 5 and 6 watched, the last
        // status of 5 returns here and that of 6 continues; a repeated last status erases nothing
        // and returns too.
        if (!last || JobFolders.erase(jobId) == 0 || !JobFolders.empty())
            return;
        if (FPrinting) {
            // The start phase is still printing: it sends "done" when it has ended.
            FDonePending = true;
            return;
        }
        folders = TakeFolders();
        done = true;
    }
    detail::RemoveJobFolders(folders);
    if (done)
        Reply(Json { { "result", "InkwellJob done" } }, true);
}

std::set<std::string> TPrintJobHandler::TakeFolders()
{
    // Leaves FFolders empty, so a later call returns nothing and each folder is handed out for
    // removal once.
    return std::exchange(FFolders, {});
}

} // namespace lark
