// The scan-job handler and its go-between.
#include "service/ScanJobHandler.h"

#include <nlohmann/json.hpp>

#include "common/Branding.h"
#include "service/HandlerFactory.h"
#include "service/MessageTypes.h"
#include "service/ScannersWatcher.h"

namespace lark {

// Carries a scan request from its message to the images sent back. The handler parses the options,
// builds the go-between with its device, acknowledges the request and then starts the acquisition.
// Device events pass through the go-between, which keeps the latest image or error text and calls
// the handler, which sends data or errors and closes the request. The device's callbacks hold a
// plain pointer to the go-between, which owns the device and so must stay at its address.
TScanJobHandlerThread::TScanJobHandlerThread(std::unique_ptr<TScannerDevice> device)
    : FDevice(std::move(device))
{
    FDevice->OnDone = [this](TScannerDevice& sender) { DeviceDone(sender); };
    FDevice->OnError = [this](TScannerDevice& sender) { DeviceError(sender); };
    FDevice->OnDisabled = [this](TScannerDevice&) {
        ErrorText = "Scanner source is disabled.";
        if (OnScanError) {
            OnScanError(ErrorText);
        }
    };
    FDevice->OnAborted = [this](TScannerDevice&) {
        if (OnScanEnded) {
            OnScanEnded();
        }
    };
}

TScanJobHandlerThread::~TScanJobHandlerThread() = default;

void TScanJobHandlerThread::Execute()
{
    try {
        FDevice->Acquire();
    } catch (const std::exception& e) {
        // Nothing was started, so the request ends here.
        ErrorText = e.what();
        if (OnScanError) {
            OnScanError(ErrorText);
        }
        // Comes after the error report, because the handler closes the request here.
        if (OnScanEnded) {
            OnScanEnded();
        }
    }
}

void TScanJobHandlerThread::DeviceDone(TScannerDevice& sender)
{
    // Stored before the callback, since ScanDone reads ImageBytes; each image replaces the
    // previous one.
    ImageBytes = sender.Bytes();
    if (OnScanFinished) {
        OnScanFinished();
    }
}

void TScanJobHandlerThread::DeviceError(TScannerDevice& sender)
{
    if (OnScanError) {
        OnScanError(sender.Message());
    }
}

TScanJobHandler::TScanJobHandler(std::shared_ptr<SubscriberManager> manager, int, std::string id)
    : TSubscriber(std::move(manager), std::move(id))
{
}

TScanJobHandler::~TScanJobHandler() = default;

void TScanJobHandler::CreateForMessage(const Json& data)
{
    TSubscriber::CreateForMessage(data);
    // A failure here is answered by the base at level 2, and the request closes.
    if (IsQuillonProduct()) {
        throw ELarkError("Feature not supported by Quillon");
    }
    const TClientScanJobParser options(data);
    // The order matters: a missing scanner watcher throws before the acknowledgement is sent, and
    // the acknowledgement goes out before Execute can produce an image or an error. Execute runs
    // on the calling thread.
    StartScan(options);
    SendJSON(Json { { "result", "Parsing OK. Starting scanning" } }, false);
    ScanThread->Execute();
}

void TScanJobHandler::StartScan(const TClientScanJobParser& options)
{
    const std::shared_ptr<TScannersWatcher> watcher = ScannersWatcher();
    if (!watcher) {
        throw ELarkError("Could not establish a connection with scanner. Check if TWAIN is installed");
    }
    ScanThread = std::make_unique<TScanJobHandlerThread>(std::make_unique<TScannerDevice>(options, *watcher));
    // Set before Execute, which would otherwise skip the empty callbacks and lose its reports.
    ScanThread->OnScanFinished = [this] { ScanDone(); };
    ScanThread->OnScanError = [this](const std::string& text) { ScanError(text); };
    ScanThread->OnScanEnded = [this] { Close(); };
}

void TScanJobHandler::ScanDone()
{
    // An empty image marks the end: after two images and an empty one, three binary messages are
    // sent and the third closes the request. The check stands outside the try, so a failed last
    // send still closes it.
    const bool last = ScanThread->ImageBytes.empty();
    try {
        SendBinary(ScanThread->ImageBytes, false);
    } catch (const std::exception& e) {
        SendError(std::string("Could not retreive the scanned image: ") + e.what(), 2);
    }
    if (last) {
        Close();
    }
}

void TScanJobHandler::ScanError(const std::string& text)
{
    // Leaves the request open; closing is left to OnScanEnded or the empty image.
    SendError(text, 2);
}

void RegisterScanHandlers(THandlerFactory& factory)
{
    factory.Register<TScanJobHandler>(MessageTypeCode("scan_job"));
}

} // namespace lark
