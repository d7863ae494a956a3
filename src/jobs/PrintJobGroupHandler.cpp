// The job-group handler.
#include "jobs/PrintJobGroupHandler.h"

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

// Prints the jobs of one group message in turn and relays the spooler statuses of them all to a
// single subscriber. CreateForJob gets a turn on the printer object; RunGroup then parses, goes
// through StartPrinting and PrintJob, and finishes in EndPrinting. JobSpooled, called by a file's
// event, enters the spooler job in JobData before subscribing, and JobStatusChanged takes it out
// at its last status. EndPrinting and JobStatusChanged thus share the decision on the end: the one
// that finds printing over and JobData empty sends the closing reply. FLock covers this shared
// state, while folder removal and calls to the watcher stay outside it.
TPrintJobGroupHandler::TPrintJobGroupHandler(std::shared_ptr<SubscriberManager> manager,
                                             int,
                                             std::string id,
                                             TPrintJobGroupParse parse,
                                             TPrinter* printer)
    : TSubscriber(std::move(manager), std::move(id)), FParse(std::move(parse)), FPrinter(printer)
{
}

TPrintJobGroupHandler::~TPrintJobGroupHandler()
{
    {
        std::lock_guard lock(FLock);
        FClosed = true;
        // With the map empty, a status that still arrives finds no entry in JobStatusChanged and
        // returns before it touches folders or replies.
        JobData.clear();
    }
    // Every job ever subscribed: Unsubscribe waits for a callback that still runs, so none runs
    // once this is done. Outside FLock, which that callback takes.
    detail::EndSubscriptions(
        FSubscriptions, [this] { return PrintJobsWatcher(); }, "job group");
    std::set<std::string> folders;
    {
        std::lock_guard lock(FLock);
        folders.swap(FFolders);
    }
    // The parsed group may read its message for as long as it lives, so it goes before the message
    // copy, and both go before the folder that holds the copy.
    Parser.reset();
    FMessageCopy.reset();
    detail::RemoveJobFolders(folders);
}

void TPrintJobGroupHandler::CreateForJob(TCorFileStream& window)
{
    TSubscriber::CreateForJob(window);
    if (TPrinterTurn::Available()) {
        // Capturing window by reference works only because the turn is free: Run then calls the
        // function before it returns. A queued function would outlive the window.
        TPrinterTurn::Run([this, &window] { RunGroup(window); });
        return;
    }
    const std::string folder = MakeJobFolder("wait");
    {
        std::lock_guard lock(FLock);
        // Entered before the copy is made, so that the destructor removes the folder even when
        // copying throws.
        FFolders.insert(folder);
    }
    FMessageCopy = detail::CopyMessageToFile(window, folder + "/message");
    // The queue holds only a weak pointer, so a waiting group does not keep its handler alive. If
    // the handler has gone when the turn comes, nothing is printed; otherwise self keeps it alive
    // until RunGroup returns.
    TPrinterTurn::Run([weak = weak_from_this()] {
        if (const std::shared_ptr<Subscriber> self = weak.lock()) {
            auto& handler = static_cast<TPrintJobGroupHandler&>(*self);
            handler.RunGroup(*handler.FMessageCopy);
        }
    });
}

void TPrintJobGroupHandler::Close()
{
    std::lock_guard lock(FLock);
    CloseLocked();
}

// Needs FLock held. Reply and ReplyFailure come here and not to Close, because std::mutex is not
// recursive and Close would lock it a second time on the same thread.
void TPrintJobGroupHandler::CloseLocked()
{
    if (FClosed)
        return;
    FClosed = true;
    Manager->SendLast(Id);
}

void TPrintJobGroupHandler::Reply(const Json& value, bool close)
{
    std::lock_guard lock(FLock);
    if (FClosed)
        return;
    Manager->SendMessage(Id, value);
    if (close)
        CloseLocked();
}

void TPrintJobGroupHandler::ReplyFailure(const std::string& file,
                                         std::int32_t index,
                                         const std::string& message)
{
    const Json failure { { "file", file },
                         { "id", -1 },
                         { "client_job_index", index },
                         { "description", "Job cancelled: " + message } };
    // One hold of the lock covers the error, the object and the close, so no job status can be
    // sent between them.
    std::lock_guard lock(FLock);
    if (FClosed)
        return;
    SendError(ToJSONText(failure), ErrorLevel());
    Manager->SendMessage(Id, failure);
    CloseLocked();
}

void TPrintJobGroupHandler::RunGroup(TStream& message) noexcept
{
    try {
        {
            std::lock_guard lock(FLock);
            // Set before anything can be spooled, so that a job which ends quickly cannot end the
            // request while later jobs are still to be printed.
            FPrinting = true;
        }
        TPrinter* printer = FPrinter != nullptr ? FPrinter : Printer.get();
        try {
            if (printer == nullptr)
                throw EPrinter("Printer handle not defined");
            Parser = FParse(message);
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(FLock);
                if (!FClosed)
                    SendError(e.what(), ErrorLevel());
            }
            // No job is watched yet, so this sends no "done"; it clears FPrinting and releases the
            // folder of a message that had to wait. The final message comes from Close.
            EndPrinting();
            Close();
            return;
        }
        Reply(Json { { "result", "Parsing OK. Starting printing" } }, false);
        StartPrinting(*printer);
        EndPrinting();
    } catch (const std::exception& e) {
        EndPrinting();
        MainThread::ReportError(std::string("Job group: ") + e.what());
    } catch (...) {
        EndPrinting();
        MainThread::ReportError("Job group: unknown failure");
    }
}

void TPrintJobGroupHandler::StartPrinting(TPrinter& printer)
{
    for (std::uint32_t i = 0; i < Parser->Count(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        std::unique_ptr<TParsedPrintJob> job;
        try {
            job = Parser->GetJob(i, printer);
        } catch (const std::exception& e) {
            // Answered here, so that the page learns which job could not be read; the jobs after a
            // broken one are not guessed at.
            ReplyFailure("", index, e.what());
            return;
        }
        const std::string folder = job->TempFolder();
        if (!folder.empty()) {
            std::lock_guard lock(FLock);
            FFolders.insert(detail::WithoutTrailingSeparator(folder));
        }
        PrintJob(*job, index, printer);
        // The file belongs to job, which is destroyed at the end of this pass. Without the reset,
        // a next job that fails before its first file would make PrintJob read a dangling pointer
        // for the file name.
        CurrentFile = nullptr;
    }
}

void TPrintJobGroupHandler::PrintJob(TParsedPrintJob& job, std::int32_t index, TPrinter& printer)
{
    // JobSpooled has only the spooler's job id as its argument; it takes the group index from here
    // and the folder from CurrentFile, so both must be set before Print.
    ClientJobIndex = index;
    // Declared outside the try so that the reset after the catch can see it. It stays false when
    // the descriptor cannot be had, and the orientation is then left alone.
    bool spooler = false;
    try {
        TInkwellPrinterParser& descriptor = job.PrinterInfo();
        spooler = job.UsesPrinterObject();
        for (const auto& file : job.Files()) {
            CurrentFile = file.get();
            file->OnJobSpooled = [this](std::uint32_t jobId) { JobSpooled(jobId); };
            file->OnDecrypt = [this](const std::string& text) { return Decrypt(text); };
            file->OnManualDuplex
                = [this, &printer](const std::string& message) { ManualDuplexPrompt(message, printer); };
            job.PrepareFile(*file);
            {
                std::lock_guard lock(FLock);
                // The folder is known only after PrepareFile has set it. Separators are trimmed
                // here and in JobSpooled alike, because TakeUnusedFolders compares the two strings
                // for equality.
                FFolders.insert(detail::WithoutTrailingSeparator(file->Folder));
            }
            descriptor.Copies = file->Copies;
            // Whatever the descriptor: a device printer of a later job of the group sees it too.
            printer.SetRawMode(job.RawPayload());
            if (spooler)
                printer.SetOrientation(0);
            descriptor.Print(*file, printer);
        }
    } catch (const std::exception& e) {
        ReplyFailure(CurrentFile != nullptr ? CurrentFile->FileName : std::string(), index, e.what());
    }
    // Runs after a failed file too, since the group goes on with its next job. A failure of the
    // reset itself is only reported, so it does not stop that job.
    if (spooler) {
        try {
            printer.SetOrientation(0);
        } catch (const std::exception& e) {
            MainThread::ReportError(std::string("Job group: ") + e.what());
        }
    }
}

void TPrintJobGroupHandler::EndPrinting()
{
    std::set<std::string> folders;
    bool done = false;
    {
        std::lock_guard lock(FLock);
        FPrinting = false;
        folders = TakeUnusedFolders();
        // FDonePending alone is not enough. If job 0 ends while job 1 prints, the flag is set, but
        // job 1 may then have been spooled and still be in JobData; its last status sends "done"
        // instead.
        done = FDonePending && JobData.empty();
    }
    detail::RemoveJobFolders(folders);
    if (done)
        Reply(Json { { "result", "InkwellJobGroup done" } }, true);
}

void TPrintJobGroupHandler::JobSpooled(std::uint32_t jobId)
{
    std::shared_ptr<TPrintJobsWatcher> watcher = jobId > 0 ? PrintJobsWatcher() : nullptr;
    if (!watcher) {
        Reply(Json { { "file", CurrentFile->Folder },
                     { "id", -1 },
                     { "client_job_index", ClientJobIndex },
                     { "description", "Print job of this file could not be watched" } },
              true);
        return;
    }
    {
        std::lock_guard lock(FLock);
        // Must come before Subscribe: a status can arrive on the other thread at once, and
        // JobStatusChanged drops ids that it does not find here.
        JobData[jobId]
            = TPrintJobIDData { ClientJobIndex, detail::WithoutTrailingSeparator(CurrentFile->Folder) };
    }
    FSubscriptions.emplace_back(jobId, watcher);
    // The watcher looks the job up once subscribed, so a job that has ended already still ends here.
    watcher->Subscribe(jobId, [this](std::uint32_t job, const TPrintJobStatus& status, bool last) {
        JobStatusChanged(job, status, last);
    });
}

void TPrintJobGroupHandler::ManualDuplexPrompt(const std::string& message, TPrinter& printer)
{
    detail::ManualDuplexPrompt(
        message, printer,
        [this](const std::string& text) { ShowMessage(text, TMsgDlgType::mtInformation, mbOK); },
        "Job group");
}

void TPrintJobGroupHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatus& status, bool last)
{
    std::set<std::string> folders;
    bool done = false;
    {
        std::lock_guard lock(FLock);
        const auto entry = JobData.find(jobId);
        if (entry == JobData.end())
            return;
        // After a close only the sending stops. The entry is still erased below, so that its
        // folder can be released.
        if (!FClosed) {
            Json value = status.ToJSON();
            value["client_job_index"] = entry->second.ClientJobIndex;
            Manager->SendMessage(Id, value);
        }
        if (!last)
            return;
        JobData.erase(entry);
        // While printing, a folder may still be read by a file being printed: it goes afterwards.
        if (FPrinting) {
            FDonePending = FDonePending || JobData.empty();
            return;
        }
        folders = TakeUnusedFolders();
        done = JobData.empty();
    }
    // Deleting files can be slow, so it waits until FLock is free; Reply below also needs that, as
    // it takes the lock itself. After an earlier failure has closed the request, Reply sends
    // nothing.
    detail::RemoveJobFolders(folders);
    if (done)
        Reply(Json { { "result", "InkwellJobGroup done" } }, true);
}

std::set<std::string> TPrintJobGroupHandler::TakeUnusedFolders()
{
    std::set<std::string> unused;
    // With folders a and b and one watched job in b, this returns a and keeps b. Taking a folder
    // out of FFolders hands its removal to the caller, so no folder is removed twice.
    for (auto it = FFolders.begin(); it != FFolders.end();) {
        const bool used = std::any_of(JobData.begin(), JobData.end(),
                                      [&](const auto& entry) { return entry.second.TempFolder == *it; });
        if (used) {
            ++it;
        } else {
            unused.insert(*it);
            it = FFolders.erase(it);
        }
    }
    return unused;
}

} // namespace lark
