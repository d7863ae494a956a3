// The system's access to scanners: the scanners watcher (the one SANE session of the process and
// the names of its scanners) and the scanner device (one scan on a named scanner, its pages
// encoded in the requested format).
//
// Threads: both classes are used on the GUI thread. Every SANE call runs on the watcher's one
// scanner worker thread; what a scan produces is posted back to the GUI thread, where the
// device's events fire. Only one scan runs at a time in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "service/ClientScanJobParser.h"

namespace lark {

class TSaneDevice;
class TScanComponent;
struct TScanState;

// The error class of the scanners.
class TSWException : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "TSWException"; }
};

class TScannersWatcher
{
public:
    // Starts the scanner worker and SANE on it, and waits for that. Throws TSWException
    // ("Twain is not installed.") when SANE does not start.
    TScannersWatcher();
    // Ends SANE and the worker. Devices still alive keep the worker until they are gone.
    ~TScannersWatcher();
    TScannersWatcher(const TScannersWatcher&) = delete;
    TScannersWatcher& operator=(const TScannersWatcher&) = delete;

    // The scanner names, SANE's device names ("test:0"), in SANE's order; a new list owned by the
    // caller. Restarts SANE first so that newly attached scanners are seen, and blocks while SANE
    // probes. While a scanner is open or a scan runs it neither waits nor disturbs it: it answers
    // the list of the last listing at once. Throws TSWException ("Twain is not installed.") when
    // SANE does not start again. GUI thread.
    std::vector<std::string> GetScannerNames();

    // Runs on the worker for each device right after it has been opened and set up, before any
    // page; tests set back-end options of SANE's test devices here. Set before the first device.
    void SetDeviceSetup(std::function<void(TSaneDevice&)> setup);

private:
    friend class TScannerDevice;
    // The worker with the SANE session; shared with the devices, which may outlive the watcher.
    std::shared_ptr<TScanComponent> Twain;
};

class TScannerDevice
{
public:
    using TEvent = std::function<void(TScannerDevice& sender)>;

    // Opens the scanner named by the options on the worker and sets it up (source, duplex, mode,
    // resolution), waiting for that. Throws ELarkError: "The specified scanner name `NAME` is not
    // valid." when no scanner has exactly that name; the scanner's own error text, after
    // "Scanner source error: ", when it cannot be opened; the text of a busy scanner session
    // while another scan runs. GUI thread.
    TScannerDevice(const TClientScanJobParser& options, TScannersWatcher& watcher);
    // Cancels a scan still running and waits until the worker has left it and closed the
    // scanner; no event fires afterwards. GUI thread.
    ~TScannerDevice();
    TScannerDevice(const TScannerDevice&) = delete;
    TScannerDevice& operator=(const TScannerDevice&) = delete;

    // Starts the scan and returns at once; the events follow on the GUI thread. Throws
    // ELarkError ("Could not start scan job. " and the reason) when it cannot start, e.g. while
    // another scan of the process runs. Once only.
    void Acquire();
    // Asks a running scan to stop; it ends with "Scan job cancelled." (twice) and OnAborted. Any
    // thread.
    void Cancel();

    // The encoded current page; empty at the end of the scan.
    const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
    // The text of the last failure or cancellation.
    const std::string& Message() const { return FMessage; }

    // The events of a scan, in this order: OnDone for each page (Bytes holds it), then either
    // OnDone with empty Bytes (the scan is complete), or one or more OnError (Message holds the
    // text), OnDisabled when the scanner could not start, and OnAborted once the scan has ended.
    TEvent OnDone;
    TEvent OnError;
    TEvent OnDisabled;
    TEvent OnAborted;

private:
    friend struct TScanState;
    enum class TEventKind
    {
        Page,
        Error,
        Disabled,
        Done,
        Aborted
    };
    void Deliver(TEventKind kind, std::vector<std::uint8_t> bytes, std::string message);
    void EndScan();

    const TClientScanJobParser Options;
    std::shared_ptr<TScanComponent> Twain;
    std::shared_ptr<TScanState> FState;
    std::vector<std::uint8_t> FBytes;
    std::string FMessage;
    bool FAcquired = false;
    bool FOpen = false;
    bool FScanning = false;
};

} // namespace lark
