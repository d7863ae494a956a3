// The scanner worker with the process's SANE session, the scanners watcher and one scan.
#include "service/ScannersWatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/MainThread.h"
#include "platform/SaneScanner.h"

namespace lark {

namespace {

// SANE is one session per process, and pages of one scan must never reach another's handler: a
// scan holds this from Acquire to the end of its transfer.
std::atomic<bool> ScanRunning { false };

const char* const ScanBusyText = "Another scan is running; only one scan can run at a time.";

} // namespace

// The scanner worker: one thread that runs every SANE call, in the order given.
class TScanComponent
{
public:
    TScanComponent() : FThread([this] { Run(); }) { }
    ~TScanComponent()
    {
        Queue([this] { Library.reset(); });
        {
            std::lock_guard lock(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }

    void Queue(std::function<void()> task)
    {
        {
            std::lock_guard lock(FLock);
            FTasks.push_back(std::move(task));
        }
        FWake.notify_all();
    }

    // Runs fn on the worker after everything queued before it and waits for its result. A failure
    // is thrown here again with its text (as TSWException when it was one). The result crosses
    // under a lock, never as a shared exception object, so that nothing of it is freed on the
    // worker while this thread still reads it.
    template<class Fn>
    auto Call(Fn fn) -> decltype(fn())
    {
        using R = decltype(fn());
        using TValue = std::conditional_t<std::is_void_v<R>, bool, R>;
        struct TCall
        {
            std::mutex Lock;
            std::condition_variable Finished;
            bool Done = false;
            std::optional<TValue> Value;
            std::string Error;
            bool Installed = true; // false: the failure was a TSWException
        };
        auto call = std::make_shared<TCall>();
        Queue([call, fn = std::move(fn)]() mutable {
            std::optional<TValue> value;
            std::string error;
            bool installed = true;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value = true;
                } else {
                    value = fn();
                }
            } catch (const TSWException& e) {
                error = e.what();
                installed = false;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "Unknown error on the scanner worker";
            }
            std::lock_guard lock(call->Lock);
            call->Value = std::move(value);
            call->Error = std::move(error);
            call->Installed = installed;
            call->Done = true;
            call->Finished.notify_all();
        });
        std::unique_lock lock(call->Lock);
        call->Finished.wait(lock, [&] { return call->Done; });
        if (!call->Value) {
            if (!call->Installed) {
                throw TSWException(call->Error);
            }
            throw ELarkError(call->Error);
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*call->Value);
        }
    }

    // Worker only.
    std::unique_ptr<TSaneLibrary> Library;
    std::function<void(TSaneDevice&)> DeviceSetup;

    // GUI thread.
    int OpenDevices = 0;
    std::vector<std::string> LastNames;

private:
    void Run()
    {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(FLock);
                FWake.wait(lock, [this] { return FStop || !FTasks.empty(); });
                if (FTasks.empty()) {
                    return;
                }
                task = std::move(FTasks.front());
                FTasks.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                MainThread::ReportError(e.what());
            } catch (...) {
                MainThread::ReportError("Unknown error on the scanner worker");
            }
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FTasks;
    bool FStop = false;
    std::thread FThread; // last: starts once the members above exist
};

TScannersWatcher::TScannersWatcher() : Twain(std::make_shared<TScanComponent>())
{
    try {
        Twain->Call([component = Twain.get()] { component->Library = std::make_unique<TSaneLibrary>(); });
    } catch (const std::exception&) {
        throw TSWException("Twain is not installed.");
    }
}

TScannersWatcher::~TScannersWatcher() = default;

void TScannersWatcher::SetDeviceSetup(std::function<void(TSaneDevice&)> setup)
{
    Twain->Call([component = Twain.get(), setup = std::move(setup)] { component->DeviceSetup = setup; });
}

std::vector<std::string> TScannersWatcher::GetScannerNames()
{
    if (ScanRunning.load() || Twain->OpenDevices > 0) {
        return Twain->LastNames;
    }
    Twain->LastNames = Twain->Call([component = Twain.get()] {
        component->Library.reset();
        try {
            component->Library = std::make_unique<TSaneLibrary>();
        } catch (const std::exception&) {
            throw TSWException("Twain is not installed.");
        }
        return component->Library->GetDeviceNames();
    });
    return Twain->LastNames;
}

// What one scan shares between the GUI thread and the worker. Posted events hold it weakly, so
// those still queued when the device is gone are dropped.
struct TScanState
{
    // Worker only: the open scanner.
    std::unique_ptr<TSaneDevice> Sane;
    bool UseFeeder = false;
    int PageCount = 1; // below 1: until the feeder is empty
    std::atomic<bool> Cancel { false };
    // GUI thread: the device the events go to; null once it is destroyed.
    TScannerDevice* Owner = nullptr;

    static void Post(const std::shared_ptr<TScanState>& state,
                     TScannerDevice::TEventKind kind,
                     std::vector<std::uint8_t> bytes = {},
                     std::string message = {})
    {
        MainThread::Post([weak = std::weak_ptr<TScanState>(state), kind, bytes = std::move(bytes),
                          message = std::move(message)]() mutable {
            if (auto alive = weak.lock(); alive && alive->Owner) {
                alive->Owner->Deliver(kind, std::move(bytes), std::move(message));
            }
        });
    }

    // The transfer, on the worker. The scanner is closed as soon as it ends, before the last
    // event, so that the page's next scan finds it free.
    static void Transfer(const std::shared_ptr<TScanState>& state, const TClientScanJobParser& options)
    {
        std::vector<std::pair<TScannerDevice::TEventKind, std::string>> ending;
        RunTransfer(state, options, ending);
        state->Sane.reset();
        for (auto& [kind, message] : ending) {
            Post(state, kind, {}, std::move(message));
        }
    }

    // Pages until the count or the feeder's end; the events that end the scan go to ending.
    static void RunTransfer(const std::shared_ptr<TScanState>& state,
                            const TClientScanJobParser& options,
                            std::vector<std::pair<TScannerDevice::TEventKind, std::string>>& ending)
    {
        auto end = [&](TScannerDevice::TEventKind kind, std::string message = {}) {
            ending.emplace_back(kind, std::move(message));
        };
        using K = TScannerDevice::TEventKind;
        int pages = 0;
        while (true) {
            TPageResult page = state->Sane->ReadPage(state->Cancel);
            switch (page.Status) {
            case TPageStatus::Page: {
                std::vector<std::uint8_t> bytes;
                try {
                    bytes = EncodeScannedPage(page.Frame, options);
                } catch (const std::exception& e) {
                    // A page that cannot be encoded fails the scan; it is never taken for its end.
                    state->Sane->EndTransfer();
                    end(K::Error, e.what());
                    end(K::Aborted);
                    return;
                }
                Post(state, K::Page, std::move(bytes));
                ++pages;
                if (!state->UseFeeder || (state->PageCount > 0 && pages >= state->PageCount)) {
                    state->Sane->EndTransfer();
                    end(K::Done);
                    return;
                }
                break;
            }
            case TPageStatus::StartFailed:
                if (pages > 0 && state->UseFeeder && page.Code == SaneStatusNoDocs) {
                    end(K::Done);
                } else if (pages == 0) {
                    end(K::Error, "Scanner source error: " + page.Text);
                    end(K::Disabled);
                    end(K::Aborted);
                } else {
                    end(K::Error, "Error code " + std::to_string(page.Code));
                    end(K::Aborted);
                }
                return;
            case TPageStatus::Cancelled:
                // Once for the cancellation and once for the end of the transfer.
                end(K::Error, "Scan job cancelled.");
                end(K::Error, "Scan job cancelled.");
                end(K::Aborted);
                return;
            case TPageStatus::ReadFailed:
                end(K::Error, "Error code " + std::to_string(page.Code));
                end(K::Aborted);
                return;
            }
        }
    }
};

TScannerDevice::TScannerDevice(const TClientScanJobParser& options, TScannersWatcher& watcher)
    : Options(options), Twain(watcher.Twain), FState(std::make_shared<TScanState>())
{
    if (ScanRunning.load()) {
        throw ELarkError(ScanBusyText);
    }
    const std::vector<std::string> names = Twain->Call(
        [component = Twain.get(), state = FState, options = Options]() {
            if (!component->Library) {
                throw TSWException("Twain is not installed.");
            }
            std::vector<std::string> names = component->Library->GetDeviceNames();
            if (std::find(names.begin(), names.end(), options.ScannerName()) == names.end()) {
                throw ELarkError("The specified scanner name `" + options.ScannerName() + "` is not valid.");
            }
            try {
                state->Sane = std::make_unique<TSaneDevice>(options.ScannerName());
            } catch (const std::exception& e) {
                throw ELarkError(std::string("Scanner source error: ") + e.what());
            }
            // A set-up that fails closes the scanner here, on the worker, like every SANE call.
            try {
                TSaneDevice& sane = *state->Sane;
                // Devices that lack an option keep their own setting: the results are not errors.
                sane.SetDuplex(options.EnableDuplex());
                if (options.EnableFeeder() && sane.HasFeeder()) {
                    sane.SetFeeder(true, options.EnableDuplex());
                    state->UseFeeder = true;
                    state->PageCount
                        = options.FeederCount() >= 1 ? int(std::int16_t(options.FeederCount() & 0xFFFF)) : -1;
                }
                // Black-and-white pages are scanned in colour and reduced afterwards.
                sane.SetColor(options.PixelColorMode() != pmGrayscale);
                sane.SetResolution(options.Resolution());
                if (component->DeviceSetup) {
                    component->DeviceSetup(sane);
                }
            } catch (...) {
                state->Sane.reset();
                throw;
            }
            return names;
        });
    Twain->LastNames = names;
    ++Twain->OpenDevices;
    FOpen = true;
    FState->Owner = this;
}

TScannerDevice::~TScannerDevice()
{
    FState->Owner = nullptr;
    FState->Cancel = true;
    try {
        // Queued behind the transfer: returns once the worker has left it.
        Twain->Call([state = FState] { state->Sane.reset(); });
    } catch (const std::exception& e) {
        MainThread::ReportError(e.what());
    }
    EndScan();
}

void TScannerDevice::Acquire()
{
    bool expected = false;
    if (FAcquired || !ScanRunning.compare_exchange_strong(expected, true)) {
        throw ELarkError(std::string("Could not start scan job. ") + ScanBusyText);
    }
    FAcquired = true;
    FScanning = true;
    Twain->Queue([state = FState, options = Options] { TScanState::Transfer(state, options); });
}

void TScannerDevice::Cancel()
{
    FState->Cancel = true;
}

void TScannerDevice::EndScan()
{
    if (FOpen) {
        FOpen = false;
        --Twain->OpenDevices;
    }
    if (FScanning) {
        FScanning = false;
        ScanRunning = false;
    }
}

void TScannerDevice::Deliver(TEventKind kind, std::vector<std::uint8_t> bytes, std::string message)
{
    // The scan's hold on the session ends before the last event, so its handler may start another.
    switch (kind) {
    case TEventKind::Page:
        FBytes = std::move(bytes);
        if (OnDone) {
            OnDone(*this);
        }
        break;
    case TEventKind::Error:
        FBytes.clear();
        FMessage = std::move(message);
        if (OnError) {
            OnError(*this);
        }
        break;
    case TEventKind::Disabled:
        if (OnDisabled) {
            OnDisabled(*this);
        }
        break;
    case TEventKind::Done:
        EndScan();
        FBytes.clear();
        if (OnDone) {
            OnDone(*this);
        }
        break;
    case TEventKind::Aborted:
        EndScan();
        if (OnAborted) {
            OnAborted(*this);
        }
        break;
    }
}

} // namespace lark
