// The read thread of a device link (serial, TCP, Bluetooth) and its hand-over to the GUI thread.
// Internal to src/devices.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/MainThread.h"

namespace lark::detail {

// What a link's read thread shares with its owner: the stop flag, a wake-up descriptor and the
// hand-over of events to the GUI thread. Kept alive by both, so that a thread the owner could not
// join (closed from inside one of its own events) still finds it.
class TLinkControl : public std::enable_shared_from_this<TLinkControl>
{
public:
    TLinkControl();
    ~TLinkControl();
    TLinkControl(const TLinkControl&) = delete;
    TLinkControl& operator=(const TLinkControl&) = delete;

    // Any thread.
    bool MustDie() const { return FMustDie.load(); }
    // Readable once the link closes; read threads put it in their poll set.
    int WakeFd() const { return FWakeFd; }

    // Read thread: runs event on the GUI thread and waits until it has run. Returns false when
    // the link is closing: the event was dropped, or it ran and the owner closed the link in it.
    // The thread must then stop at once and touch nothing of its owner.
    bool HandOver(std::function<void()> event);
    // Read thread: waits until the link closes or timeoutMs passes (-1: until the link closes).
    // Returns false when the link is closing.
    bool Idle(int timeoutMs);

    // GUI thread: true while an event handed over by this link runs (maybe further down the stack).
    bool InEvent() const { return FEventDepth.load() > 0; }
    // Sets the stop flag, drops a hand-over that waits and wakes the thread. Any thread.
    void RequestStop();

private:
    std::atomic<bool> FMustDie { false };
    std::atomic<int> FEventDepth { 0 };
    THandOverCancel FCancel;
    int FWakeFd = -1;
};

// Owns one read thread with a 4 MiB stack. The owner's GUI-thread methods start and stop it.
class TLinkThread
{
public:
    // Starts body on a new thread; body runs until it returns (it should return once MustDie is
    // set). An exception escaping body is reported to the error sink. Throws ELarkError when the
    // thread cannot be created.
    explicit TLinkThread(std::function<void(TLinkControl&)> body);
    // Stop().
    ~TLinkThread();
    TLinkThread(const TLinkThread&) = delete;
    TLinkThread& operator=(const TLinkThread&) = delete;

    // GUI thread. Sets the stop flag, drops a hand-over that waits for the GUI thread and joins.
    // Called from inside one of this link's own events it cannot join (the thread waits for that
    // very event), so the thread is left to end by itself as soon as the event returns; it no
    // longer touches the owner. Never pumps GUI messages. Safe to call twice.
    void Stop();

private:
    std::shared_ptr<TLinkControl> FControl;
    unsigned long FThread = 0;
    bool FRunning = false;
};

} // namespace lark::detail
