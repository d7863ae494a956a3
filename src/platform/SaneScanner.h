// Scanners through SANE: the library's start and end, the names of its devices, one open device
// with the few options a scan sets, and the pages it delivers as raw frames. Nothing else in the
// system includes SANE's headers.
//
// Threads: SANE's handles must not be used by two threads at once and its start and end are
// process-wide, so every function here runs on one thread, the scanner worker of the scanners
// watcher. Only the cancel flag that ReadPage polls is written by other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Errors.h"

namespace lark {

// A SANE call failed; the text is SANE's own text of the status.
class ESaneError : public ELarkError
{
public:
    ESaneError(const std::string& message, int status) : ELarkError(message), Status(status) { }
    const char* Kind() const noexcept override { return "ESaneError"; }
    const int Status;
};

// One page as the device delivered it: Height rows, top to bottom, of Width pixels each.
struct TScanFrame
{
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    // 1 grey, 3 RGB (interleaved).
    int Channels = 1;
    // 8 bits per sample, or 1 (line art: 1 bit per pixel, 1 is black, each row padded to whole
    // bytes). Deeper samples are cut to 8 bits.
    int Depth = 8;
    // Dots per inch the device used; 0 when it did not say.
    double Resolution = 0;
    std::vector<std::uint8_t> Pixels;

    std::size_t BytesPerLine() const { return Depth == 1 ? (Width + 7) / 8 : std::size_t(Width) * Channels; }
};

enum class TPageStatus
{
    Page, // Frame holds the page
    StartFailed, // sane_start refused (the feeder being empty included); Code and Text say why
    ReadFailed, // the transfer failed; Code and Text say why
    Cancelled // cancelled through the flag, or by the device
};

struct TPageResult
{
    TPageStatus Status = TPageStatus::Page;
    TScanFrame Frame;
    // The SANE status and its text for StartFailed and ReadFailed.
    int Code = 0;
    std::string Text;
};

// The SANE status of an empty document feeder, which ends a feeder scan.
extern const int SaneStatusNoDocs;

// The library, started for the life of the object (sane_init … sane_exit).
class TSaneLibrary
{
public:
    // Throws ESaneError when SANE cannot start.
    TSaneLibrary();
    ~TSaneLibrary();
    TSaneLibrary(const TSaneLibrary&) = delete;
    TSaneLibrary& operator=(const TSaneLibrary&) = delete;

    // The device names ("test:0") in SANE's order; the name is the one unique text a device has.
    // May take long: back ends probe their buses.
    std::vector<std::string> GetDeviceNames();
};

// One open device (sane_open … sane_close). Needs a live TSaneLibrary.
class TSaneDevice
{
public:
    // Throws ESaneError when the device cannot be opened.
    explicit TSaneDevice(const std::string& name);
    // Cancels a transfer still running, then closes.
    ~TSaneDevice();
    TSaneDevice(const TSaneDevice&) = delete;
    TSaneDevice& operator=(const TSaneDevice&) = delete;

    // Each answers false when the device has no such option or refuses the value.
    // "resolution", or "x-resolution" and "y-resolution".
    bool SetResolution(int dpi);
    // "mode" grey or colour, and "depth" 8 where the device has it.
    bool SetColor(bool color);
    // Whether "source" offers a document feeder.
    bool HasFeeder();
    // "source": the feeder (its duplex value when asked and offered) or the flatbed.
    bool SetFeeder(bool feeder, bool duplex);
    // A boolean "duplex" option, where the device has one.
    bool SetDuplex(bool duplex);
    // Any option by name from text: booleans as "true"/"false", numbers in decimal, strings as
    // they are. For back-end options that the scan options do not reach (tests use it).
    bool SetOption(const std::string& name, const std::string& value);
    // The resolution now set, in dots per inch; 0 when the device has none.
    double GetResolution();

    // Starts the next page and reads it whole. Polls cancel between reads and cancels the
    // transfer when it is set. Blocks while the device scans.
    TPageResult ReadPage(const std::atomic<bool>& cancel);
    // Ends the batch (sane_cancel); the next ReadPage starts a new one.
    void EndTransfer();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace lark
