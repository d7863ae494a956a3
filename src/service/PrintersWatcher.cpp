// The printers watcher, its default-printer poll and its printer-list manager.
#include "service/PrintersWatcher.h"

#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "platform/EventLog.h"
#include "platform/MainThread.h"
#include "platform/Spooler.h"
#include "platform/SpoolerNotifications.h"
#include "printers/CorPrinters.h"
#include "printers/PrinterQueries.h"
#include "printers/WinUtilPrn.h"

namespace lark {

namespace {

// One change to report, or a refresh asked for.
struct TWork
{
    std::uint32_t Flags = 0;
    TExtendedInfoPrinter Record;
    // The printer list is refreshed first, on the GUI thread.
    bool Refresh = false;
    // Flags and Record are reported (after the refresh, if any).
    bool Report = false;
    // Runs on the GUI thread after the refresh.
    std::function<void()> Done;
};

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += ',';
        text += name;
    }
    return text;
}

// The server names a state change by what happened: a queue stopped, started again, shut down, or
// just changed state.
bool IsStateEvent(const std::string& event)
{
    return event == "printer-state-changed" || event == "printer-stopped" || event == "printer-restarted"
        || event == "printer-shutdown";
}

// What a printer block of the spooler reports. A printer's state changes at every job start and
// end: that change carries the state and leaves the list alone; every other change can alter the
// list.
TWork WorkOfBlock(const TJobChangeBlock& block)
{
    TWork work;
    if (block.Discarded) {
        // Printer changes may have been lost: the list is read again.
        work.Refresh = true;
        return work;
    }
    work.Report = true;
    work.Flags = block.Flags
        & (PrinterChange::AddPrinter | PrinterChange::SetPrinter | PrinterChange::DeletePrinter);
    if (!block.PrinterName.empty())
        work.Record.Name.SetValue(block.PrinterName);
    const bool stateChange
        = block.Printer && IsStateEvent(block.Printer->Event) && work.Flags == PrinterChange::SetPrinter;
    if (!stateChange) {
        work.Refresh = true;
        return work;
    }
    const std::uint32_t status = StatusOfSpoolerState(block.Printer->State, block.Printer->StateReasons);
    work.Record.Status.SetValue(JoinNames(PrinterStatusToNames(status)));
    work.Record.StatusInfo.SetValue(std::uint16_t(status & 0xFFFF));
    if (block.Printer->AcceptingJobs)
        work.Record.WorkOffline.SetValue(!*block.Printer->AcceptingJobs);
    return work;
}

} // namespace

// ---- TPrintersManager ------------------------------------------------------------------------

TPrintersManager::TPrintersManager(std::function<TPrinter*()> printer) : FPrinter(std::move(printer)) { }

TPrinter* TPrintersManager::Target() const
{
    return FPrinter ? FPrinter() : Printer.get();
}

bool TPrintersManager::Busy() const
{
    TPrinter* printer = Target();
    return printer && printer->GetPrinting();
}

void TPrintersManager::RefreshPrinters()
{
    TPrinter* printer = Target();
    if (!printer)
        throw ELarkError("Failed to refresh printers.");
    printer->Refresh();
    if (OnPrintersRefreshed)
        OnPrintersRefreshed();
}

// ---- TDefaultPrinterWatcher ------------------------------------------------------------------

TDefaultPrinterWatcher::TDefaultPrinterWatcher(std::function<std::string()> source,
                                               std::chrono::milliseconds period)
    : FSource(source ? std::move(source) : std::function<std::string()>(&Spooler::DefaultDestinationName)),
      FPeriod(period)
{
}

TDefaultPrinterWatcher::~TDefaultPrinterWatcher()
{
    Stop();
}

void TDefaultPrinterWatcher::Start()
{
    if (!FThread.joinable())
        FThread = std::thread([this] { Execute(); });
}

void TDefaultPrinterWatcher::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TDefaultPrinterWatcher::Execute() noexcept
{
    // A spooler that cannot be asked reads as no default; its return is then a change.
    auto read = [this]() -> std::string {
        try {
            return FSource();
        } catch (...) {
            return {};
        }
    };
    std::string last = read();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(FLock);
            if (FWake.wait_for(lock, FPeriod, [this] { return FStopping; }))
                return;
        }
        std::string now = read();
        if (now == last)
            continue;
        last = now;
        try {
            if (OnDefaultPrinterChanged)
                OnDefaultPrinterChanged(now);
        } catch (...) {
            // The poll goes on; the receiver reports its own failures.
        }
    }
}

// ---- TPrintersWatcher ------------------------------------------------------------------------

struct TPrintersWatcher::TState : std::enable_shared_from_this<TState>
{
    struct TEntry
    {
        TSubscription Key;
        TPrintUpdateEvent Callback;
    };

    // A refresh handed to the GUI thread: whether its task has run, and whether it found a
    // document open and did nothing.
    struct TTurn
    {
        bool Finished = false;
        bool Deferred = false;
    };

    TState(EventLog& logger, TOptions options)
        : Logger(logger), Manager(std::move(options.Printer)), RetryPeriod(options.RetryPeriod)
    {
    }

    void Push(TWork work)
    {
        {
            std::lock_guard<std::mutex> lock(QueueLock);
            if (Stopping)
                return;
            Queue.push_back(std::move(work));
        }
        Wake.notify_all();
    }

    void Notify(std::uint32_t flags, const TExtendedInfoPrinter& record)
    {
        std::lock_guard<std::recursive_mutex> lock(Lock);
        // A copy: callbacks may subscribe and unsubscribe.
        const auto groups = Subscribers;
        for (const auto& [mask, entries] : groups) {
            if ((mask & flags) == 0)
                continue;
            for (const TEntry& entry : entries) {
                if (!entry.Callback || !Subscribed(entry.Key))
                    continue;
                try {
                    entry.Callback(flags, record, false);
                } catch (const std::exception& e) {
                    Logger.Error(std::string("Error in Printers Watcher. ") + e.what());
                } catch (...) {
                    Logger.Error("Error in Printers Watcher.");
                }
            }
        }
    }

    // Under Lock.
    bool Subscribed(TSubscription key) const
    {
        for (const auto& group : Subscribers)
            for (const TEntry& entry : group.second)
                if (entry.Key == key)
                    return true;
        return false;
    }

    void Refreshed()
    {
        TExtendedInfoPrinter record;
        record.Parameters.SetValue(PrintersListRefreshed);
        Notify(PrinterChange::SetPrinter, record);
    }

    // GUI thread: the refresh and then the report of work. Done goes with its call, so that what it
    // holds (a handler waiting for the refresh) is released on this thread.
    void RefreshAndReport(TWork& work)
    {
        try {
            Manager.RefreshPrinters();
        } catch (const std::exception& e) {
            Logger.Error(std::string("Error in Printers Watcher. ") + e.what());
        }
        if (work.Report)
            Notify(work.Flags, work.Record);
        if (const std::function<void()> done = std::move(work.Done))
            done();
    }

    // Watcher thread: hands the refresh to the GUI thread and waits until it has run, again after
    // RetryPeriod while a document is open. False when the watcher stopped meanwhile.
    bool RunRefresh(const std::shared_ptr<TWork>& work)
    {
        for (;;) {
            auto turn = std::make_shared<TTurn>();
            MainThread::Post([weak = weak_from_this(), turn, work] {
                const std::shared_ptr<TState> state = weak.lock();
                if (!state)
                    return;
                bool deferred = false;
                try {
                    deferred = state->Manager.Busy();
                    if (!deferred)
                        state->RefreshAndReport(*work);
                } catch (const std::exception& e) {
                    state->Logger.Error(std::string("Error in Printers Watcher. ") + e.what());
                } catch (...) {
                    state->Logger.Error("Error in Printers Watcher.");
                }
                {
                    std::lock_guard<std::mutex> lock(state->QueueLock);
                    turn->Finished = true;
                    turn->Deferred = deferred;
                }
                state->Wake.notify_all();
            });
            std::unique_lock<std::mutex> lock(QueueLock);
            Wake.wait(lock, [&] { return Stopping || turn->Finished; });
            if (Stopping)
                return false;
            if (!turn->Deferred)
                return true;
            if (Wake.wait_for(lock, RetryPeriod, [this] { return Stopping; }))
                return false;
        }
    }

    void Execute() noexcept
    {
        for (;;) {
            TWork work;
            {
                std::unique_lock<std::mutex> lock(QueueLock);
                Wake.wait(lock, [this] { return Stopping || !Queue.empty(); });
                if (Stopping)
                    return;
                work = std::move(Queue.front());
                Queue.pop_front();
            }
            try {
                if (work.Refresh) {
                    if (!RunRefresh(std::make_shared<TWork>(std::move(work))))
                        return;
                } else if (work.Report)
                    Notify(work.Flags, work.Record);
            } catch (const std::exception& e) {
                Logger.Error(std::string("Error in Printers Watcher. ") + e.what());
            } catch (...) {
                Logger.Error("Error in Printers Watcher.");
            }
        }
    }

    EventLog& Logger;
    TPrintersManager Manager;
    const std::chrono::milliseconds RetryPeriod;

    // Guards Subscribers and NextKey; held while callbacks run.
    std::recursive_mutex Lock;
    // Masks in the order of their first subscription.
    std::vector<std::pair<std::uint32_t, std::vector<TEntry>>> Subscribers;
    TSubscription NextKey = 1;

    // Guards Queue, Stopping and the turns; Wake signals all three.
    std::mutex QueueLock;
    std::condition_variable Wake;
    std::deque<TWork> Queue;
    bool Stopping = false;
};

TPrintersWatcher::TPrintersWatcher(EventLog& logger, TOptions options)
    : F(std::make_shared<TState>(logger, options)),
      FDefault(std::make_unique<TDefaultPrinterWatcher>(options.DefaultPrinter, options.DefaultPollPeriod))
{
    F->Manager.OnPrintersRefreshed = [state = F.get()] { state->Refreshed(); };
    FDefault->OnDefaultPrinterChanged = [weak = std::weak_ptr<TState>(F)](const std::string& name) {
        const std::shared_ptr<TState> state = weak.lock();
        if (!state)
            return;
        TWork work;
        work.Flags = PrinterChange::SetPrinter;
        work.Record.IsDefault.SetValue(true);
        work.Record.Name.SetValue(name);
        work.Refresh = true;
        work.Report = true;
        state->Push(std::move(work));
    };
}

TPrintersWatcher::~TPrintersWatcher()
{
    Stop();
}

void TPrintersWatcher::Start()
{
    if (FStarted)
        return;
    FStarted = true;
    FThread = std::thread([state = F] { state->Execute(); });
    FDefault->Start();
}

void TPrintersWatcher::Stop()
{
    FDefault->Stop();
    {
        std::lock_guard<std::mutex> lock(F->QueueLock);
        F->Stopping = true;
        F->Queue.clear();
    }
    F->Wake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

std::function<void(const TJobChangeBlock& block)> TPrintersWatcher::ChangeSink()
{
    return [weak = std::weak_ptr<TState>(F)](const TJobChangeBlock& block) {
        if (const std::shared_ptr<TState> state = weak.lock())
            state->Push(WorkOfBlock(block));
    };
}

TPrintersWatcher::TSubscription TPrintersWatcher::Subscribe(std::uint32_t mask, TPrintUpdateEvent callback)
{
    std::lock_guard<std::recursive_mutex> lock(F->Lock);
    const TSubscription key = F->NextKey++;
    for (auto& group : F->Subscribers)
        if (group.first == mask) {
            group.second.push_back({ key, std::move(callback) });
            return key;
        }
    F->Subscribers.emplace_back(mask, std::vector<TState::TEntry> { { key, std::move(callback) } });
    return key;
}

void TPrintersWatcher::Unsubscribe(TSubscription subscription)
{
    // Taking the lock waits for a callback that runs on another thread now.
    std::lock_guard<std::recursive_mutex> lock(F->Lock);
    for (auto& group : F->Subscribers)
        std::erase_if(group.second,
                      [subscription](const TState::TEntry& e) { return e.Key == subscription; });
}

void TPrintersWatcher::RefreshPrinters(std::function<void()> done)
{
    TWork work;
    work.Refresh = true;
    work.Done = std::move(done);
    if (MainThread::IsCurrent() && !F->Manager.Busy()) {
        F->Manager.RefreshPrinters();
        if (work.Done)
            work.Done();
        return;
    }
    F->Push(std::move(work));
}

} // namespace lark
