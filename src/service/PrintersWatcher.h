// The printers watcher: reports the spooler's printer changes (printers added, changed or
// deleted), a new default printer, and every refresh of the printer object's list to the
// callbacks subscribed with a mask of change flags.
//
// Changes come from the print-jobs watcher's subscription (ChangeSink) and from a poll of the
// user's default printer. A change that alters the list (a printer added, deleted or modified, a
// new default) first has the printer object's list refreshed, on the GUI thread, which the
// printer object belongs to: the refresh is a posted GUI task, handed to the GUI thread again
// every RetryPeriod while a document is open, and the change is reported from that task after the
// "Printers_List_Refreshed" event. Changes are reported in the order they came.
//
// Threads: the watcher thread reads the changes and reports those without a refresh; the GUI
// thread reports the others. Subscribe, Unsubscribe and ChangeSink may be called on any thread;
// RefreshPrinters, Start, Stop and the destructor on the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/CorTypes.h"

namespace lark {

class EventLog;
class TPrinter;
struct TJobChangeBlock;

// The change flags of the reports (PRINTER_CHANGE_*) and the masks that subscribers use.
namespace PrinterChangeMask {
constexpr std::uint32_t Creation = 0x1;
constexpr std::uint32_t Modification = 0xFFFFFFFA;
constexpr std::uint32_t Deletion = 0x4;
// Additions, changes and deletions: the tray window's mask.
constexpr std::uint32_t All = 0x7;
} // namespace PrinterChangeMask

// The Parameters of the record that announces a refreshed printer list.
inline constexpr const char* PrintersListRefreshed = "Printers_List_Refreshed";

// A subscriber's callback: the change flags and a record with the fields the change carried,
// valid during the call only; last is always false. Called with the watcher's lock held, on the
// watcher thread or the GUI thread.
using TPrintUpdateEvent
    = std::function<void(std::uint32_t evtType, const TExtendedInfoPrinter& update, bool last)>;

// Refreshes the printer object's list and announces it. GUI thread only.
class TPrintersManager
{
public:
    // printer gives the printer object to refresh; an empty function means the global Printer.
    explicit TPrintersManager(std::function<TPrinter*()> printer = {});

    // Whether a document is open on the printer object, so its list must not change now.
    bool Busy() const;
    // Refreshes the list, then raises OnPrintersRefreshed. Throws "Failed to refresh printers."
    // without a printer object. Call it only when not Busy.
    void RefreshPrinters();

    std::function<void()> OnPrintersRefreshed;

private:
    TPrinter* Target() const;

    std::function<TPrinter*()> FPrinter;
};

// Polls the user's default printer and reports each change of its name. The first name read
// when the thread starts is no change.
// Threads: its own; Start and Stop on one other thread.
class TDefaultPrinterWatcher
{
public:
    // source gives the default printer's name ("" for none); an empty function means
    // Spooler::DefaultDestinationName. It runs on the watcher's thread.
    TDefaultPrinterWatcher(std::function<std::string()> source, std::chrono::milliseconds period);
    ~TDefaultPrinterWatcher();
    TDefaultPrinterWatcher(const TDefaultPrinterWatcher&) = delete;
    TDefaultPrinterWatcher& operator=(const TDefaultPrinterWatcher&) = delete;

    // Set before Start; called on the watcher's thread with the new name.
    std::function<void(const std::string& name)> OnDefaultPrinterChanged;

    void Start();
    // Ends the poll and joins the thread; no event comes after it returns.
    void Stop();

private:
    void Execute() noexcept;

    std::function<std::string()> FSource;
    const std::chrono::milliseconds FPeriod;
    // Guards FStopping.
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FThread;
};

struct TPrintersWatcherOptions
{
    // The printer object whose list is refreshed; empty: the global Printer.
    std::function<TPrinter*()> Printer;
    // The user's default printer; empty: Spooler::DefaultDestinationName.
    std::function<std::string()> DefaultPrinter;
    std::chrono::milliseconds DefaultPollPeriod { 1000 };
    // How long a refresh waits while a document is open before it tries again.
    std::chrono::milliseconds RetryPeriod { 100 };
};

class TPrintersWatcher
{
public:
    using TOptions = TPrintersWatcherOptions;

    using TSubscription = std::uint64_t;

    // Starts nothing yet.
    explicit TPrintersWatcher(EventLog& logger, TOptions options = {});
    // Stops.
    ~TPrintersWatcher();
    TPrintersWatcher(const TPrintersWatcher&) = delete;
    TPrintersWatcher& operator=(const TPrintersWatcher&) = delete;

    // Starts the watcher thread and the default-printer poll; once.
    void Start();
    // Ends both threads; refreshes still waiting are dropped. Once it returns nothing is reported.
    void Stop();

    // The function that takes the print-jobs watcher's printer blocks
    // (TPrintJobsWatcher::SetPrinterChangeSink). Any thread; it only queues the change, and does
    // nothing once the watcher is gone.
    std::function<void(const TJobChangeBlock& block)> ChangeSink();

    // Appends the callback to those of its mask (the same callback twice is called twice).
    // Callbacks may subscribe and unsubscribe, also themselves.
    TSubscription Subscribe(std::uint32_t mask, TPrintUpdateEvent callback);
    // Removes the subscription. Once it returns, its callback is not running on another thread
    // and is never called again. Never call it while holding a lock that a callback takes.
    void Unsubscribe(TSubscription subscription);

    // GUI thread. Refreshes the printer list and raises the list-refreshed event, then runs done
    // (on the GUI thread). Right away when no document is open; otherwise the refresh waits for
    // the document, and done runs once it has happened (never, when the watcher stops first).
    // Throws "Failed to refresh printers." when there is no printer object.
    void RefreshPrinters(std::function<void()> done = {});

private:
    struct TState;
    std::shared_ptr<TState> F;
    std::unique_ptr<TDefaultPrinterWatcher> FDefault;
    std::thread FThread;
    bool FStarted = false;
};

} // namespace lark
