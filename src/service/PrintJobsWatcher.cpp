/*
 * Follows print jobs and reports each status change to the callbacks subscribed to the job's id.
 * Notification threads take turns at reading the change source; Collect merges the fields of a
 * block into one status per job, and Push queues it for the single dispatch thread, which calls
 * the subscribers. Blocks about printers go straight to the printer sink on the reading thread.
 * FTurn guards reading, FQueueLock the queue, FQueryLock the pending lookups, FSinkLock the sink
 * and FLock the subscribers, also while their callbacks run. Nothing is delivered before Start.
 */
#include "service/PrintJobsWatcher.h"

#include <exception>
#include <string_view>
#include <utility>

#include <sched.h>
#include <unistd.h>

#include "platform/ConfigManager.h"
#include "platform/EventLog.h"
#include "platform/SpoolerNotifications.h"

namespace lark {

namespace {

// One row of a name table: a mask with a single bit and the text that stands for it.
struct TNamedBit
{
    std::uint32_t Bit;
    const char* Name;
};

// The row order is the order of the names in the text. A bit without a row adds nothing.
constexpr TNamedBit StatusNames[] = {
    { 0x1, "PAUSED" },
    { 0x2, "ERROR" },
    { 0x4, "DELETING" },
    { 0x8, "SPOOLING" },
    { 0x10, "PRINTING" },
    { 0x20, "OFFLINE" },
    { 0x40, "PAPEROUT" },
    { 0x80, "PRINTED" },
    { 0x100, "DELETED" },
    { 0x200, "BLOCKED_DEVQ" },
    { 0x400, "USER_INTERVENTION" },
    { 0x800, "RESTART" },
    { 0x1000, "COMPLETE" },
    { 0x2000, "RETAINED" },
};

// Not in bit order: the order pages have always seen.
constexpr TNamedBit ReasonNames[] = {
    { 0x10000, "ADD_FORM" },
    { 0x100, "ADD_JOB" },
    { 0x100000, "ADD_PORT" },
    { 0x1000000, "ADD_PRINT_PROCESSOR" },
    { 0x1, "ADD_PRINTER" },
    { 0x10000000, "ADD_PRINTER_DRIVER" },
    { 0x200000, "CONFIGURE_PORT" },
    { 0x40000, "DELETE_FORM" },
    { 0x400, "DELETE_JOB" },
    { 0x400000, "DELETE_PORT" },
    { 0x4000000, "DELETE_PRINT_PROCESSOR" },
    { 0x4, "DELETE_PRINTER" },
    { 0x40000000, "DELETE_PRINTER_DRIVER" },
    { 0x8, "FAILED_CONNECTION_PRINTER" },
    { 0x20000, "SET_FORM" },
    { 0x200, "SET_JOB" },
    { 0x2, "SET_PRINTER" },
    { 0x20000000, "SET_PRINTER_DRIVER" },
    { 0x800, "WRITE_JOB" },
    { 0x80000000, "TIMEOUT" },
    { 0x8000000, "SERVER" },
};

// Joins the names of the set bits with commas, in table order: 0x18 in StatusNames gives
// "SPOOLING,PRINTING", and no set bit gives an empty text.
template<std::size_t N>
std::string Names(std::uint32_t bits, const TNamedBit (&table)[N])
{
    std::string text;
    for (const TNamedBit& named : table)
        if (bits & named.Bit) {
            if (!text.empty())
                text += ',';
            text += named.Name;
        }
    return text;
}

// How long a notification thread waits in one turn for the source.
constexpr std::chrono::milliseconds TurnTimeout(200);

} // namespace

std::string JobStatusNames(std::uint32_t bits)
{
    return Names(bits, StatusNames);
}

// The table order shows here: 0x101 gives "ADD_JOB,ADD_PRINTER", although ADD_PRINTER is the lower
// bit.
std::string ChangeReasonNames(std::uint32_t flags)
{
    return Names(flags, ReasonNames);
}

// A positive setting is taken as it is. Otherwise the processors this process may run on are
// counted, looking at the first 32 only: 4 allowed ones give 4 threads, 64 give 32.
int PrintJobsWatcherThreadCount(int setting)
{
    if (setting > 0)
        return setting;
    int count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < 32; ++cpu)
            if (CPU_ISSET(cpu, &set))
                ++count;
    } else
        count = int(::sysconf(_SC_NPROCESSORS_ONLN));
    // sysconf returns -1 on failure, and at least one thread is needed to read changes.
    return count < 1 ? 1 : count;
}

// No thread starts here, so subscriptions and the printer sink can be in place before the first
// change is read.
TPrintJobsWatcher::TPrintJobsWatcher(EventLog& logger,
                                     int threadCount,
                                     std::unique_ptr<TJobChangeSource> source)
    : FLogger(logger), FWorkerCount(PrintJobsWatcherThreadCount(threadCount)), FSource(std::move(source))
{
}

// Must not run on one of the watcher's own threads, since it joins them all. The readers end first
// because they fill the queue; only then is the dispatch thread told to stop. Statuses still
// queued are dropped.
TPrintJobsWatcher::~TPrintJobsWatcher()
{
    FTurnsOver = true;
    FSource->Stop();
    for (std::thread& worker : FWorkers)
        worker.join();
    {
        // Set under the lock so that the dispatch thread cannot check the flag, miss the change
        // and then sleep through the wake-up.
        std::lock_guard<std::mutex> lock(FQueueLock);
        FStopping = true;
    }
    FQueueEvent.notify_all();
    // The thread exists only if Start was called.
    if (FDispatch.joinable())
        FDispatch.join();
}

// To be called once: assigning to FDispatch while it holds a running thread would terminate the
// process.
void TPrintJobsWatcher::Start()
{
    FDispatch = std::thread([this] { DispatchLoop(); });
    for (int i = 0; i < FWorkerCount; ++i)
        FWorkers.emplace_back([this] { NotificationLoop(); });
}

// The lookup queued at the end gives a new subscriber the job's present state even if nothing
// changes any more. Its result goes to every subscriber of the job, so earlier ones may see a
// state again.
void TPrintJobsWatcher::Subscribe(std::uint32_t jobId, TPrintJobUpdateEvent callback)
{
    {
        std::lock_guard<std::recursive_mutex> lock(FLock);
        FSubscribers[jobId].push_back(TEntry { FNextKey++, std::move(callback) });
    }
    QueueQuery(jobId);
}

// Removes every callback of the job. Callbacks run under FLock, so a call from another thread
// waits for a running one, and none starts afterwards; a callback may call this itself because the
// lock is recursive.
void TPrintJobsWatcher::Unsubscribe(std::uint32_t jobId)
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FSubscribers.erase(jobId);
}

// Moves the subscribers and the printer sink from previous to this watcher. The locks of the two
// watchers are never held together, so no lock order between them is needed.
void TPrintJobsWatcher::TakeOver(TPrintJobsWatcher& previous)
{
    if (&previous == this)
        return;
    std::map<std::uint32_t, std::vector<TEntry>> taken;
    {
        // Waits for a callback of previous that runs now; none runs after.
        std::lock_guard<std::recursive_mutex> lock(previous.FLock);
        taken.swap(previous.FSubscribers);
    }
    std::vector<std::uint32_t> jobs;
    {
        std::lock_guard<std::recursive_mutex> lock(FLock);
        for (auto& [jobId, entries] : taken) {
            std::vector<TEntry>& mine = FSubscribers[jobId];
            // The entries get new keys because the two watchers number theirs independently, and
            // an old key could equal one in use here.
            for (TEntry& entry : entries)
                mine.push_back(TEntry { FNextKey++, std::move(entry.Callback) });
            jobs.push_back(jobId);
        }
    }
    // Statuses still queued at previous no longer find these subscribers, so each job is looked up
    // again to bring them up to date.
    for (std::uint32_t jobId : jobs)
        QueueQuery(jobId);
    TPrinterChangeSink sink;
    {
        std::lock_guard<std::mutex> lock(previous.FSinkLock);
        sink.swap(previous.FPrinterSink);
    }
    std::lock_guard<std::mutex> lock(FSinkLock);
    // A sink already set here stays, and the one taken from previous is dropped.
    if (!FPrinterSink)
        FPrinterSink = std::move(sink);
}

// PassToPrinters holds the same lock while it calls the sink, so the old sink is not running once
// this returns. The sink itself must not call this, as the mutex is not recursive. An empty
// function turns the passing off.
void TPrintJobsWatcher::SetPrinterChangeSink(TPrinterChangeSink sink)
{
    std::lock_guard<std::mutex> lock(FSinkLock);
    FPrinterSink = std::move(sink);
}

void TPrintJobsWatcher::PassToPrinters(const TJobChangeBlock& block)
{
    std::lock_guard<std::mutex> lock(FSinkLock);
    if (!FPrinterSink)
        return;
    // An error in the sink is only logged, so that the reader still collects the job changes of
    // the same block.
    try {
        FPrinterSink(block);
    } catch (const std::exception& e) {
        FLogger.Error(std::string("Error in Print Jobs Watcher. ") + e.what());
    } catch (...) {
        FLogger.Error("Error in Print Jobs Watcher.");
    }
}

// Wakes no thread: the next turn picks the job up, after a wait for changes of up to TurnTimeout.
// A job queued twice is looked up twice.
void TPrintJobsWatcher::QueueQuery(std::uint32_t jobId)
{
    std::lock_guard<std::mutex> lock(FQueryLock);
    FQueries.push_back(jobId);
}

void TPrintJobsWatcher::NotificationLoop() noexcept
{
    while (!FTurnsOver) {
        // One reader at a time: the source's sequence of changes is read, collected and queued
        // whole by one thread, so no change is read twice and a job's statuses keep their order.
        std::lock_guard<std::mutex> turn(FTurn);
        // The destructor may have set the flag while this thread was waiting for its turn.
        if (FTurnsOver)
            break;
        try {
            CollectAll(FSource->Wait(TurnTimeout));
            // Subscriptions are still taken, and served once the spooler answers again.
            if (FSource->Watching())
                FNotRunningLogged = false;
            else if (!FNotRunningLogged && !FTurnsOver) {
                // Logged once per outage: the flag is cleared when the source is watching again,
                // so a later outage is logged anew.
                FNotRunningLogged = true;
                FLogger.Warning("Print Jobs Watcher is not running.");
            }
            // After the changes read so far, so that a job's state as looked up now follows them.
            RunQueries();
        } catch (const std::exception& e) {
            // An exception costs only the rest of this turn, and the loop goes on.
            FLogger.Error(std::string("Error in Print Jobs Watcher. ") + e.what());
        } catch (...) {
            FLogger.Error("Error in Print Jobs Watcher.");
        }
    }
}

void TPrintJobsWatcher::RunQueries()
{
    std::vector<std::uint32_t> queries;
    {
        std::lock_guard<std::mutex> lock(FQueryLock);
        // Taking the whole list frees the lock before the spooler is asked, so subscribers are not
        // held up. Jobs queued from now on wait for the next turn.
        queries.swap(FQueries);
    }
    if (queries.empty())
        return;
    // The changes up to now first: a job's state as looked up follows every change read before.
    CollectAll(FSource->Wait(std::chrono::milliseconds(0)));
    // A job for which the source returns nothing produces no status.
    for (std::uint32_t jobId : queries)
        if (std::optional<TJobChangeBlock> block = FSource->QueryJob(jobId))
            Collect(*block);
}

// Sorts each block to the printer sink, to the job statuses or to both. A block marked as
// discarded goes to the sink and starts the recovery below in place of being collected.
void TPrintJobsWatcher::CollectAll(const std::vector<TJobChangeBlock>& blocks)
{
    for (const TJobChangeBlock& block : blocks) {
        if (block.Printer || block.Discarded)
            PassToPrinters(block);
        if (!block.Discarded) {
            Collect(block);
            continue;
        }
        // Changes were lost: every job's fields again, and the state of every watched job,
        // which may have ended meanwhile.
        CollectAll(FSource->Refresh());
        // The lookups are only queued here and run later in RunQueries, so FLock is not held while
        // the spooler is asked.
        std::lock_guard<std::recursive_mutex> lock(FLock);
        for (const auto& subscribed : FSubscribers)
            QueueQuery(subscribed.first);
    }
}

void TPrintJobsWatcher::Collect(const TJobChangeBlock& block)
{
    // The statuses of this block by job, in order of first appearance; several STATUS items
    // of one job are OR-ed together.
    std::vector<TPrintJobStatus> collected;
    for (const TJobNotifyItem& item : block.Items) {
        // Other fields are left out before an entry is made, so a job that has only such fields in
        // the block produces no status.
        switch (item.Field) {
        case JobNotifyField::Status:
        case JobNotifyField::Priority:
        case JobNotifyField::Submitted:
        case JobNotifyField::StartTime:
        case JobNotifyField::UntilTime:
        case JobNotifyField::TotalPages:
        case JobNotifyField::PagesPrinted:
        case JobNotifyField::TotalBytes:
        case JobNotifyField::BytesPrinted:
            break;
        default:
            continue;
        }
        // Finds the job's entry or adds one. The pointer holds for this item only, since a later
        // emplace_back may move the entries.
        TPrintJobStatus* status = nullptr;
        for (TPrintJobStatus& s : collected)
            if (s.Id.Value() == item.JobId)
                status = &s;
        if (!status) {
            collected.emplace_back();
            status = &collected.back();
            status->Id.SetValue(item.JobId);
        }
        const std::uint32_t value = item.Value;
        switch (item.Field) {
        case JobNotifyField::Status:
            // SPOOLING (0x8) followed by PRINTING (0x10) gives 0x18, and the description is
            // rebuilt from the combined value. For the other fields the last item wins.
            status->State.SetValue(status->State.HasValue() ? status->State.Value() | value : value);
            status->StateDescription.SetValue(JobStatusNames(status->State.Value()));
            break;
        case JobNotifyField::Priority:
            status->Priority.SetValue(value);
            break;
        case JobNotifyField::TotalPages:
            status->TotalPages.SetValue(value);
            break;
        case JobNotifyField::PagesPrinted:
            status->CompletedPages.SetValue(value);
            break;
        case JobNotifyField::TotalBytes:
            status->TotalBytes.SetValue(value);
            break;
        case JobNotifyField::BytesPrinted:
            status->PrintedBytes.SetValue(value);
            break;
        case JobNotifyField::Submitted:
            // Every time is UTC: without one, now in UTC.
            status->DateCreation.SetValue(item.Time ? *item.Time
                                                    : std::chrono::time_point_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now()));
            break;
        case JobNotifyField::StartTime:
            // Without a time the field stays unset, unlike the creation time, which falls back to
            // now.
            if (item.Time)
                status->DateProcessing.SetValue(*item.Time);
            break;
        case JobNotifyField::UntilTime:
            if (item.Time)
                status->DateCompleted.SetValue(*item.Time);
            break;
        default:
            break;
        }
        // The flags belong to the block, so all its jobs get the same reason. DispatchLoop reads
        // this field from every status, so it must be set here.
        status->ChangeReason.SetValue(block.Flags);
        status->ChangeReasonDescription.SetValue(ChangeReasonNames(block.Flags));
    }
    // Queued after all items are read, so each job yields one status per block and not one per
    // field.
    for (TPrintJobStatus& status : collected)
        Push(std::move(status));
}

void TPrintJobsWatcher::Push(TPrintJobStatus status)
{
    {
        std::lock_guard<std::mutex> lock(FQueueLock);
        FQueue.push_back(std::move(status));
    }
    // One wake-up is enough, as a single thread takes from the queue. It comes after the unlock,
    // so that thread need not wait for the lock again.
    FQueueEvent.notify_one();
}

// Being the only consumer, it calls the subscribers one status at a time, in the order of the
// queue.
void TPrintJobsWatcher::DispatchLoop() noexcept
{
    for (;;) {
        TPrintJobStatus status;
        {
            std::unique_lock<std::mutex> lock(FQueueLock);
            FQueueEvent.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            // Stopping wins over statuses that are still waiting.
            if (FStopping)
                return;
            // Taken out under the lock and handled after it, so readers can go on queueing while
            // callbacks run.
            status = std::move(FQueue.front());
            FQueue.pop_front();
        }
        // The deletion of a job is its final change, after which NotifySubscribers drops the
        // callbacks it called.
        const bool last = (status.ChangeReason.Value() & PrinterChange::DeleteJob) != 0;
        NotifySubscribers(status.Id.Value(), status, last);
    }
}

void TPrintJobsWatcher::NotifySubscribers(std::uint32_t jobId, const TPrintJobStatus& status, bool last)
{
    // Held through all the callbacks, which is what lets Unsubscribe promise that none runs after
    // it. A slow callback therefore delays Subscribe and Unsubscribe on other threads.
    std::lock_guard<std::recursive_mutex> lock(FLock);
    auto found = FSubscribers.find(jobId);
    if (found == FSubscribers.end())
        return;
    // A copy: a callback may subscribe or unsubscribe, also its own job.
    const std::vector<TEntry> entries = found->second;
    for (const TEntry& entry : entries) {
        // Skipped once unsubscribed, also by an earlier callback of this round.
        auto now = FSubscribers.find(jobId);
        if (now == FSubscribers.end())
            break;
        bool present = false;
        for (const TEntry& e : now->second)
            present = present || e.Key == entry.Key;
        // Calling an empty function would throw, so such an entry is passed over.
        if (!present || !entry.Callback)
            continue;
        try {
            entry.Callback(jobId, status, last);
        } catch (const std::exception& e) {
            FLogger.Error(std::string("Error in Print Jobs Watcher. ") + e.what());
        } catch (...) {
            FLogger.Error("Error in Print Jobs Watcher.");
        }
    }
    if (last) {
        // Only the callbacks that were called: those subscribed during this round stay.
        auto now = FSubscribers.find(jobId);
        if (now != FSubscribers.end()) {
            std::vector<TEntry>& list = now->second;
            // If the entries 4 and 5 were called and one of them subscribed entry 6, then only 6
            // remains.
            std::erase_if(list, [&](const TEntry& e) {
                for (const TEntry& called : entries)
                    if (called.Key == e.Key)
                        return true;
                return false;
            });
            // Without its map entry an ended job is no longer looked up when changes are lost.
            if (list.empty())
                FSubscribers.erase(now);
        }
    }
}

// The default of 0 makes the thread count follow the processors. The watcher is returned idle, and
// the caller has to call Start.
std::shared_ptr<TPrintJobsWatcher> NewSpoolerPrintJobsWatcher(EventLog& logger)
{
    return std::make_shared<TPrintJobsWatcher>(
        logger, TConfigManager::GetInteger("PrintJobsWatcherMaxThreads", 0), NewSpoolerChangeSource());
}

} // namespace lark
