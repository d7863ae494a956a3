// The serial back end: one serial device driven through termios. The serial-port component talks
// to it through TSerialBackend, so tests can give the component a fake (ptys have no modem lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct termios;

namespace lark {

// What WaitingData found.
enum class TSerialWait
{
    swNothing, // the time-out passed
    swData, // data is waiting
    swEnded // the device hung up or failed: it will never deliver data again
};

// Reasons passed to the status hook.
enum class TSerialStatus
{
    ssConnect, // value: the device name
    ssConfig, // value: speed and frame, e.g. "9600,8N1"
    ssWriteCount, // value: the number of bytes written
    ssCloseSocket, // value: the device name
    ssError // value: the failing operation and the error code
};

// One serial device. WaitingData is called by the link's read thread while the GUI thread may
// call any other method; everything else is for the GUI thread. Failures are not exceptions: the
// error code (an errno value) is kept in LastError.
class TSerialBackend
{
public:
    using TStatusHook = std::function<void(TSerialStatus reason, const std::string& value)>;

    virtual ~TSerialBackend() = default;

    // Opens the device name. When it cannot be opened the handle stays invalid.
    virtual void Connect(const std::string& name) = 0;
    virtual bool HandleValid() const = 0;
    // The name given to Connect.
    virtual std::string Device() const = 0;
    // parity: 'N', 'O', 'E', 'M' or 'S'; stop: 0 one, 1 one and a half, 2 two stop bits.
    // baud 0 leaves the speed as it is (on a real line B0 would hang up).
    virtual void Config(std::uint32_t baud, int bits, char parity, int stop, bool softFlow, bool hardFlow)
        = 0;
    // Waits (bounded) until what was written has left, then drops what was not read.
    virtual void Flush() = 0;
    virtual void CloseSocket() = 0;
    // Without waiting: one line ending in terminator, returned without it; "" when no whole line
    // is waiting. A partial line is kept for the next call.
    virtual std::string RecvTerminated(std::string_view terminator) = 0;
    // Without waiting: everything that is waiting.
    virtual std::string RecvPacket() = 0;
    // Writes count bytes, waiting at most the back end's write time-out while the line does not
    // take them (flow control); returns the bytes written.
    virtual std::size_t SendBuffer(const void* data, std::size_t count) = 0;
    virtual bool DSR() = 0;
    virtual bool CTS() = 0;
    virtual void SetDTR(bool on) = 0;
    virtual void SetRTS(bool on) = 0;
    // Read thread: waits at most timeoutMs for data that a Recv call would return.
    virtual TSerialWait WaitingData(int timeoutMs) = 0;
    virtual int LastError() const = 0;
    virtual void SetStatusHook(TStatusHook hook) = 0;
};

// How long a write waits for a line that does not take data.
constexpr int kSerialWriteTimeoutMs = 5000;

namespace detail {
// Puts t into raw mode with the given frame and flow control. Apart so that tests can check the
// mapping: ptys ignore part of it (they force CS8 without parity).
void SetSerialFrame(termios& t, int bits, char parity, int stop, bool softFlow, bool hardFlow);

// For tests only: while accepted, pty slaves count as serial devices, so that the tests can drive
// socat and openpty pairs. Process-wide and off unless a test turns it on; no setting and nothing
// a page sends reaches it. Any thread.
void SetPtySlavesAccepted(bool accepted);
} // namespace detail

// The termios back end. A device name is a bare name under /dev ("ttyUSB0") or an absolute path
// (symbolic links are followed, e.g. /dev/serial/by-id/...) that must end at a serial device:
// a character device of the kernel's tty class on which tcgetattr succeeds. Pty slaves
// (/dev/pts/N: another terminal of the user, whose typing a page could read), /dev/tty,
// /dev/console, /dev/ptmx and the virtual consoles are refused, as is everything else.
std::unique_ptr<TSerialBackend> CreateSerialBackend(int writeTimeoutMs = kSerialWriteTimeoutMs);

} // namespace lark
