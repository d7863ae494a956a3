// The GUI thread, where all program logic runs. Other threads (connections, watchers, device
// links) hand work to it here. Built on the Qt event loop: a QCoreApplication (or QApplication)
// must exist and its exec() or processEvents() must run for posted work to run.
// No exception escapes work handed over here: it is caught and reported to the error sink.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace lark {

// Lets the owner of a waiting hand-over give up on it: a device link that closes cancels the
// hand-over of its read thread instead of waiting for the GUI thread. Must outlive every Invoke
// it is given.
class THandOverCancel
{
public:
    THandOverCancel();
    ~THandOverCancel();
    THandOverCancel(const THandOverCancel&) = delete;
    THandOverCancel& operator=(const THandOverCancel&) = delete;

    // Cancels a waiting Invoke that was given this object, and every later one: the work is
    // dropped when it has not started, and Invoke returns false at once. Any thread.
    void Cancel();
    bool Cancelled() const { return FCancelled.load(); }

private:
    friend class MainThread;
    struct TState;
    std::atomic<bool> FCancelled { false };
    // Made in the constructor: TState is complete only in MainThread.cpp.
    std::shared_ptr<TState> FState;
};

class MainThread
{
public:
    // True on the GUI thread (the thread of the application object).
    static bool IsCurrent();

    // Queues fn to run on the GUI thread and returns at once. Any thread. Work posted after
    // the application object is gone, or still queued when it goes, is dropped.
    static void Post(std::function<void()> fn);

    // Runs fn on the GUI thread and waits until it has run; runs it inline on the GUI thread.
    // Returns false when the work was cancelled through cancel (or dropped because the
    // application ended) before it ran; true once it has run (even when it threw).
    // A cancel that comes while the work runs releases the waiter at once as well (false): the
    // work cannot be stopped and runs to its end on the GUI thread.
    static bool Invoke(std::function<void()> fn, THandOverCancel* cancel = nullptr);

    // GUI thread only: runs queued work and events until pred() is false. Nested event loops
    // re-enter the router, so this is kept to the few places that must wait for other threads.
    // pred is checked after every batch of events and at least every few milliseconds.
    // Throws ELarkError when called on another thread.
    static void PumpWhile(const std::function<bool()>& pred);

    // GUI thread only: runs work on a thread of its own while PumpWhile serves the other pages,
    // then raises what work raised. For the blocking steps of a job (connects, downloads, port
    // retries); work must not touch GUI-thread objects. Throws ELarkError on another thread.
    static void RunBlocking(const std::function<void()>& work);

    // Where failures of handed-over work are reported (default: standard error; an empty sink
    // restores it). Any thread; the sink may be called on any thread.
    static void SetErrorSink(std::function<void(std::string_view)> sink);
    static void ReportError(std::string_view message);
};

} // namespace lark
