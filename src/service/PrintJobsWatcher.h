// The print-jobs watcher: follows the spooler's job changes and passes each job's statuses to
// the callbacks subscribed for that job id, ending with the status that carries the job's end
// ("last"). Notification threads take turns reading the one change source and push statuses,
// in the source's order, onto a queue; the dispatch thread calls the subscribers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CorTypes.h"

namespace lark {

class EventLog;
class TJobChangeSource;
struct TJobChangeBlock;

// Called on the dispatch thread with the watcher's lock held; update is valid during the call
// only. After the call with last true the job has no subscribers any more.
using TPrintJobUpdateEvent
    = std::function<void(std::uint32_t jobId, const TPrintJobStatus& update, bool last)>;

// Takes the printer blocks of the change source (its printer events, and the discarded blocks
// that say changes were lost). Called on a notification thread; it must return at once.
using TPrinterChangeSink = std::function<void(const TJobChangeBlock& block)>;

// The names of the JOB_STATUS_* bits set, in bit order, joined by commas; "" when none is named.
std::string JobStatusNames(std::uint32_t bits);
// The names of the PRINTER_CHANGE_* flags set, in their fixed order, joined by commas.
std::string ChangeReasonNames(std::uint32_t flags);

// The number of notification threads for a setting: the setting when above 0, else the
// processors this process may run on (those numbered below 32), at least 1.
int PrintJobsWatcherThreadCount(int setting);

class TPrintJobsWatcher
{
public:
    // threadCount as for PrintJobsWatcherThreadCount. Starts nothing yet.
    TPrintJobsWatcher(EventLog& logger, int threadCount, std::unique_ptr<TJobChangeSource> source);
    // Stops and joins every thread; statuses still queued reach nobody.
    ~TPrintJobsWatcher();
    TPrintJobsWatcher(const TPrintJobsWatcher&) = delete;
    TPrintJobsWatcher& operator=(const TPrintJobsWatcher&) = delete;

    // Starts the dispatch thread and the notification threads; once.
    void Start();

    int WorkerCount() const { return FWorkerCount; }

    // Any thread; waits while callbacks run (the lock is re-entrant, so callbacks may call
    // both). Subscribe appends the callback to the job's list (the same one twice is called
    // twice) and has the job looked up, so that a job that ended before still gets its last
    // status.
    void Subscribe(std::uint32_t jobId, TPrintJobUpdateEvent callback);
    // Drops every callback of the job; once it returns none of them runs any more.
    void Unsubscribe(std::uint32_t jobId);

    // Takes over every subscription of the watcher this one replaces, and looks each job up, so
    // that a job that ended in between still gets its last status. previous calls nobody after
    // this. The printer sink of previous moves over too, unless this one has its own.
    void TakeOver(TPrintJobsWatcher& previous);

    // Where the printer blocks go (the printers watcher); an empty function drops them. Any
    // thread; once it returns the sink it replaced is not called any more.
    void SetPrinterChangeSink(TPrinterChangeSink sink);

private:
    struct TEntry
    {
        std::uint64_t Key;
        TPrintJobUpdateEvent Callback;
    };

    void NotificationLoop() noexcept;
    void DispatchLoop() noexcept;
    void Collect(const TJobChangeBlock& block);
    void CollectAll(const std::vector<TJobChangeBlock>& blocks);
    void RunQueries();
    void Push(TPrintJobStatus status);
    void NotifySubscribers(std::uint32_t jobId, const TPrintJobStatus& status, bool last);
    void QueueQuery(std::uint32_t jobId);
    void PassToPrinters(const TJobChangeBlock& block);

    EventLog& FLogger;
    const int FWorkerCount;
    const std::unique_ptr<TJobChangeSource> FSource;

    // Guards FSubscribers and FNextKey; held while callbacks run.
    std::recursive_mutex FLock;
    std::map<std::uint32_t, std::vector<TEntry>> FSubscribers;
    std::uint64_t FNextKey = 1;

    // The queue of statuses for the dispatch thread, and FStopping.
    std::mutex FQueueLock;
    std::condition_variable FQueueEvent;
    std::deque<TPrintJobStatus> FQueue;
    bool FStopping = false;

    // The jobs to look up on the next turn.
    std::mutex FQueryLock;
    std::vector<std::uint32_t> FQueries;

    // Held by the notification thread whose turn it is to read the source.
    std::mutex FTurn;
    std::atomic<bool> FTurnsOver { false };

    // Guards FPrinterSink; held while it runs.
    std::mutex FSinkLock;
    TPrinterChangeSink FPrinterSink;

    // Whether the warning that nothing is watched stands; under FTurn.
    bool FNotRunningLogged = false;

    std::thread FDispatch;
    std::vector<std::thread> FWorkers;
};

// A watcher over the spooler's notifications with the configured number of notification
// threads ("PrintJobsWatcherMaxThreads"); not started yet.
std::shared_ptr<TPrintJobsWatcher> NewSpoolerPrintJobsWatcher(EventLog& logger);

} // namespace lark
