// The read thread of a device link and its hand-over to the GUI thread.
#include "devices/detail/LinkThread.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/Errors.h"

namespace lark::detail {

namespace {

constexpr std::size_t kReadThreadStack = 4 * 1024 * 1024;

struct TThreadStart
{
    std::shared_ptr<TLinkControl> Control;
    std::function<void(TLinkControl&)> Body;
};

void* ThreadMain(void* arg)
{
    std::unique_ptr<TThreadStart> start(static_cast<TThreadStart*>(arg));
    try {
        start->Body(*start->Control);
    } catch (const std::exception& e) {
        MainThread::ReportError(std::string("Device link read thread: ") + e.what());
    } catch (...) {
        MainThread::ReportError("Device link read thread: unknown exception");
    }
    return nullptr;
}

// Counts the events of one link that are running on the GUI thread.
class TEventDepthGuard
{
public:
    explicit TEventDepthGuard(std::atomic<int>& depth) : FDepth(depth) { ++FDepth; }
    ~TEventDepthGuard() { --FDepth; }
    TEventDepthGuard(const TEventDepthGuard&) = delete;
    TEventDepthGuard& operator=(const TEventDepthGuard&) = delete;

private:
    std::atomic<int>& FDepth;
};

} // namespace

TLinkControl::TLinkControl() : FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (FWakeFd < 0)
        throw ELarkError("Could not create the read thread's wake-up: " + std::to_string(errno));
}

TLinkControl::~TLinkControl()
{
    if (FWakeFd >= 0)
        close(FWakeFd);
}

bool TLinkControl::HandOver(std::function<void()> event)
{
    if (MustDie())
        return false;
    auto self = shared_from_this();
    const bool ran = MainThread::Invoke(
        [self, event = std::move(event)] {
            // A hand-over that was queued before the link closed must not reach the owner.
            if (self->MustDie())
                return;
            TEventDepthGuard guard(self->FEventDepth);
            event();
        },
        &FCancel);
    return ran && !MustDie();
}

bool TLinkControl::Idle(int timeoutMs)
{
    if (MustDie())
        return false;
    pollfd wake { FWakeFd, POLLIN, 0 };
    poll(&wake, 1, timeoutMs);
    return !MustDie();
}

void TLinkControl::RequestStop()
{
    FMustDie.store(true);
    FCancel.Cancel();
    const std::uint64_t one = 1;
    // The descriptor only ever counts up: a failed write leaves it readable already.
    [[maybe_unused]] auto written = write(FWakeFd, &one, sizeof one);
}

TLinkThread::TLinkThread(std::function<void(TLinkControl&)> body) : FControl(std::make_shared<TLinkControl>())
{
    auto start = std::make_unique<TThreadStart>(TThreadStart { FControl, std::move(body) });
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kReadThreadStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ThreadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw ELarkError("Could not start the read thread: " + std::to_string(rc));
    start.release(); // the thread owns it now
    FThread = thread;
    FRunning = true;
}

TLinkThread::~TLinkThread()
{
    Stop();
}

void TLinkThread::Stop()
{
    if (!FRunning)
        return;
    FRunning = false;
    FControl->RequestStop();
    if (FControl->InEvent())
        pthread_detach(static_cast<pthread_t>(FThread));
    else
        pthread_join(static_cast<pthread_t>(FThread), nullptr);
}

} // namespace lark::detail
