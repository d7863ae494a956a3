// The handler of "scan_job" requests: reads the scan options, starts the scan on the named
// scanner, answers that it has started, then sends each page as a binary reply and ends with an
// empty one and the final message. A scan that fails or is cancelled sends its errors and then
// the final message once the scanner has stopped.
//
// Threads: GUI thread, like the scanner device whose events drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Subscriber.h"

namespace lark {

class THandlerFactory;
class TScannerDevice;
class TClientScanJobParser;

// The go-between of the handler and its device: turns the device's events into the handler's.
class TScanJobHandlerThread
{
public:
    // Takes the device and installs its handlers on it.
    explicit TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device);
    ~TScanJobHandlerThread();
    TScanJobHandlerThread(const TScanJobHandlerThread&) = delete;
    TScanJobHandlerThread& operator=(const TScanJobHandlerThread&) = delete;

    // Starts the scan; a failure to start fires OnScanError with its text, then OnScanEnded.
    void Execute();

    TScannerDevice& Device() const { return *FDevice; }

    // The encoded page last received, empty for the end of the scan.
    std::vector<std::uint8_t> ImageBytes;
    std::string ErrorText;
    // A page (or the end marker) is in ImageBytes.
    std::function<void()> OnScanFinished;
    // A failure, with its text.
    std::function<void(const std::string& text)> OnScanError;
    // A failed or cancelled scan has ended: nothing follows.
    std::function<void()> OnScanEnded;

private:
    void DeviceDone(TScannerDevice& sender);
    void DeviceError(TScannerDevice& sender);

    std::unique_ptr<TScannerDevice> FDevice;
};

class TScanJobHandler : public TSubscriber
{
public:
    TScanJobHandler(std::shared_ptr<SubscriberManager> manager, int kind, std::string id);
    // Ends a scan still running (no event reaches the handler afterwards).
    ~TScanJobHandler() override;

    void CreateForMessage(const Json& data) override;

protected:
    int ErrorLevel() const override { return 2; }

private:
    void StartScan(const TClientScanJobParser& options);
    void ScanDone();
    void ScanError(const std::string& text);

    std::unique_ptr<TScanJobHandlerThread> ScanThread;
};

// Registers the scan handler for "scan_job" at the factory; the start-up calls it.
void RegisterScanHandlers(THandlerFactory& factory);

} // namespace lark
