// Hand-over of work to the GUI thread, on the Qt event loop.
#include "platform/MainThread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include "common/Errors.h"

namespace lark {

namespace {

// How often PumpWhile looks at its predicate when no event arrives: the predicate may depend on
// other threads that post nothing (a worker that ends).
constexpr int kPumpRecheckMs = 5;

// One piece of handed-over work. The stages move Queued -> Running -> Ran, or Queued -> Dropped
// (cancelled, or discarded by Qt without running); whoever makes a transition holds Lock.
struct TCall
{
    enum class TStage
    {
        Queued,
        Running,
        Ran,
        Dropped
    };

    explicit TCall(std::function<void()> fn) : Fn(std::move(fn)) { }

    std::mutex Lock;
    std::condition_variable Changed;
    TStage Stage = TStage::Queued;
    // Set by a cancel: the waiter goes even while the work runs.
    bool Released = false;
    std::function<void()> Fn;
};

// The application object and its thread. Posting happens with the lock held, and the destruction
// hook clears GApp under it, so no thread posts to an application object that is going away.
// Recursive because Qt may destroy a queued call inside invokeMethod, on the posting thread.
std::recursive_mutex GAppLock;
QCoreApplication* GApp = nullptr;
std::thread::id GGuiThread;

std::mutex GSinkLock;
std::shared_ptr<const std::function<void(std::string_view)>> GSink;

void OnApplicationDestroyed()
{
    std::lock_guard lock(GAppLock);
    GApp = nullptr;
    GGuiThread = std::thread::id();
}

// Runs in the constructor of every application object, on its thread.
void OnApplicationCreated()
{
    std::lock_guard lock(GAppLock);
    GApp = QCoreApplication::instance();
    GGuiThread = std::this_thread::get_id();
    // Post routines run once, from the destructor of the application object.
    qAddPostRoutine(OnApplicationDestroyed);
}

// The GUI side of a hand-over passes through the lock the poster held. Qt's queue already orders
// the two threads, but its lock is invisible to ThreadSanitizer; this one is not.
void AcquireHandOff()
{
    std::lock_guard lock(GAppLock);
}

void RunGuarded(const std::function<void()>& fn)
{
    if (!fn)
        return;
    try {
        fn();
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Error in work handed to the GUI thread: ") + e.what());
    } catch (...) {
        MainThread::ReportError("Unknown error in work handed to the GUI thread");
    }
}

// GUI thread.
void RunCall(TCall& call)
{
    std::function<void()> fn;
    {
        std::lock_guard lock(call.Lock);
        if (call.Stage != TCall::TStage::Queued)
            return;
        call.Stage = TCall::TStage::Running;
        fn = std::move(call.Fn);
    }
    RunGuarded(fn);
    fn = nullptr; // what the work holds goes here, before its waiter resumes
    {
        std::lock_guard lock(call.Lock);
        call.Stage = TCall::TStage::Ran;
    }
    call.Changed.notify_all();
}

// Drops the work when it has not started; release also lets the waiter go when it has.
void DropCall(TCall& call, bool release)
{
    std::function<void()> fn;
    {
        std::lock_guard lock(call.Lock);
        if (call.Stage == TCall::TStage::Queued) {
            call.Stage = TCall::TStage::Dropped;
            fn = std::move(call.Fn);
        }
        if (release)
            call.Released = true;
    }
    call.Changed.notify_all();
    // fn's captures are destroyed here, outside the lock.
}

// What Qt queues. Move-only, so that Qt can hold no second copy; when Qt discards it without
// calling it (the application object is destroyed with work still queued), the work is dropped
// and its waiter released.
class TQueuedCall
{
public:
    explicit TQueuedCall(std::shared_ptr<TCall> call) : FCall(std::move(call)) { }
    TQueuedCall(TQueuedCall&&) noexcept = default;
    TQueuedCall& operator=(TQueuedCall&&) = delete;
    TQueuedCall(const TQueuedCall&) = delete;
    TQueuedCall& operator=(const TQueuedCall&) = delete;

    ~TQueuedCall()
    {
        AcquireHandOff();
        if (FCall)
            DropCall(*FCall, false);
    }

    void operator()()
    {
        AcquireHandOff();
        const auto call = std::move(FCall);
        if (call)
            RunCall(*call);
    }

private:
    std::shared_ptr<TCall> FCall;
};

// Queues call on the GUI thread; false when there is no application object.
bool PostCall(std::shared_ptr<TCall> call)
{
    std::lock_guard lock(GAppLock);
    if (!GApp)
        return false;
    QMetaObject::invokeMethod(GApp, TQueuedCall(std::move(call)), Qt::QueuedConnection);
    return true;
}

} // namespace

// Registers the hook with every application object that is created.
Q_COREAPP_STARTUP_FUNCTION(OnApplicationCreated)

struct THandOverCancel::TState
{
    std::mutex Lock;
    // The hand-overs waiting under this object.
    std::vector<std::shared_ptr<TCall>> Waiting;
};

THandOverCancel::THandOverCancel() : FState(std::make_shared<TState>()) { }

THandOverCancel::~THandOverCancel() = default;

void THandOverCancel::Cancel()
{
    std::vector<std::shared_ptr<TCall>> waiting;
    {
        std::lock_guard lock(FState->Lock);
        FCancelled.store(true);
        waiting = FState->Waiting;
    }
    for (const auto& call : waiting)
        DropCall(*call, true);
}

bool MainThread::IsCurrent()
{
    std::lock_guard lock(GAppLock);
    return GApp && GGuiThread == std::this_thread::get_id();
}

void MainThread::Post(std::function<void()> fn)
{
    if (!fn)
        return;
    PostCall(std::make_shared<TCall>(std::move(fn)));
}

bool MainThread::Invoke(std::function<void()> fn, THandOverCancel* cancel)
{
    if (IsCurrent()) {
        if (cancel && cancel->Cancelled())
            return false;
        RunGuarded(fn);
        return true;
    }

    auto call = std::make_shared<TCall>(std::move(fn));
    if (cancel) {
        std::lock_guard lock(cancel->FState->Lock);
        if (cancel->Cancelled())
            return false;
        cancel->FState->Waiting.push_back(call);
    }
    // Leaves the cancel object's list on every way out.
    struct TUnregister
    {
        THandOverCancel* Cancel;
        const TCall* Call;
        ~TUnregister()
        {
            if (!Cancel)
                return;
            std::lock_guard lock(Cancel->FState->Lock);
            auto& waiting = Cancel->FState->Waiting;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [this](const auto& c) { return c.get() == Call; }),
                          waiting.end());
        }
    } unregister { cancel, call.get() };

    if (!PostCall(call))
        return false;
    std::unique_lock lock(call->Lock);
    call->Changed.wait(lock, [&] {
        return call->Stage == TCall::TStage::Ran || call->Stage == TCall::TStage::Dropped || call->Released;
    });
    return call->Stage == TCall::TStage::Ran;
}

void MainThread::PumpWhile(const std::function<bool()>& pred)
{
    if (!IsCurrent())
        throw ELarkError("MainThread::PumpWhile must be called on the GUI thread");
    // The timer wakes the blocking wait below so that pred is seen to change without an event.
    QTimer recheck;
    recheck.setInterval(kPumpRecheckMs);
    recheck.start();
    while (pred())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void MainThread::RunBlocking(const std::function<void()>& work)
{
    if (!IsCurrent())
        throw ELarkError("MainThread::RunBlocking must be called on the GUI thread");
    std::atomic<bool> done { false };
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
    });
    // The worker is joined on every path: PumpWhile raises only when called off the GUI thread.
    PumpWhile([&] { return !done.load(); });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

void MainThread::SetErrorSink(std::function<void(std::string_view)> sink)
{
    auto shared
        = sink ? std::make_shared<const std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
    std::lock_guard lock(GSinkLock);
    GSink = std::move(shared);
}

void MainThread::ReportError(std::string_view message)
{
    std::shared_ptr<const std::function<void(std::string_view)>> sink;
    {
        std::lock_guard lock(GSinkLock);
        sink = GSink;
    }
    try {
        if (sink) {
            (*sink)(message);
            return;
        }
    } catch (...) {
        // A failing sink must not take the reporting thread down; fall back to standard error.
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

} // namespace lark
