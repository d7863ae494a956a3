// The termios serial back end.
#include "platform/SerialPort.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace lark {

namespace detail {
// In SerialSpeed.cpp: <asm/termbits.h>, which any speed needs, cannot share a unit with <termios.h>.
int SetSerialSpeed(int fd, std::uint32_t baud);
} // namespace detail

namespace {

// A device that never ends a line must not make the pending line grow without bound.
constexpr std::size_t kMaxPendingLine = 1024 * 1024;
// Bytes per read call in DrainInto, which repeats until nothing is left, so this does not limit
// what one call returns.
constexpr std::size_t kReadChunk = 4096;

// Only tests turn it on (detail::SetPtySlavesAccepted), for their own socat and openpty pairs.
std::atomic<bool> PtySlavesAccepted { false };

// Serial devices only: the kernel's tty class, but not the terminals of the user: the controlling
// terminal, the console, ptys, the pty multiplexer or the virtual consoles.
bool IsSerialDeviceNumber(dev_t device)
{
    const unsigned int maj = major(device);
    const unsigned int min = minor(device);
    if (maj == 5) // /dev/tty, /dev/console, /dev/ptmx
        return false;
    // Minors from 64 up are the UART ports (ttyS0 is 64), which go on to the sysfs test below.
    if (maj == 4 && min < 64) // /dev/tty0 .. /dev/tty63
        return false;
    if (maj == 2 || maj == 3) // BSD pty masters and slaves
        return false;
    if (maj >= 136 && maj <= 143) // Unix98 pty slaves (no sysfs entry)
        return PtySlavesAccepted.load();
    char link[64];
    // For a tty the link ends in "class/tty". This covers drivers with other major numbers, such
    // as USB adapters, without a list of them.
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", maj, min);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    // readlink writes no closing NUL, so the length it returned bounds the text.
    const std::string subsystem(target, static_cast<std::size_t>(length));
    // The slash is part of the comparison, so a subsystem whose name merely ends in "tty" does not
    // pass.
    return subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/tty") == 0;
}

// The device node a port name stands for, or "" when it names no serial device.
std::string ResolveSerialDevice(const std::string& name, struct stat& info)
{
    // A NUL inside the name would cut the path short for the C calls below.
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    std::string path;
    // A bare "ttyS0" becomes "/dev/ttyS0" and an absolute path stays as it is. A relative path
    // with a slash is refused, since it would depend on the working directory.
    if (name.find('/') == std::string::npos)
        path = "/dev/" + name;
    else if (name.front() == '/')
        path = name;
    else
        return {};
    char resolved[PATH_MAX];
    // Follows links such as those in /dev/serial/by-id. The prefix test comes after it, so a link
    // or ".." that leads out of /dev is refused.
    if (!realpath(path.c_str(), resolved))
        return {};
    const std::string device(resolved);
    if (device.rfind("/dev/", 0) != 0)
        return {};
    // The caller keeps info to compare it with the file it then opens.
    if (stat(resolved, &info) != 0 || !S_ISCHR(info.st_mode) || !IsSerialDeviceNumber(info.st_rdev))
        return {};
    return device;
}

// One port at a time, open while FFd is not negative. The descriptor and last error are atomic,
// while FLineLock guards the pending line and its terminator. Events reach the hook on the thread
// that made the call.
class TTermiosSerial final : public TSerialBackend
{
public:
    explicit TTermiosSerial(int writeTimeoutMs) : FWriteTimeoutMs(writeTimeoutMs) { }
    // Closing an open port still calls the hook, so whatever the hook uses must live until then.
    ~TTermiosSerial() override { CloseSocket(); }
    TTermiosSerial(const TTermiosSerial&) = delete;
    TTermiosSerial& operator=(const TTermiosSerial&) = delete;

    void Connect(const std::string& name) override
    {
        CloseSocket();
        // Keeps the name as the caller gave it, even when connecting fails, and not the resolved
        // path.
        FDevice = name;
        struct stat info
        {
        };
        const std::string device = ResolveSerialDevice(name, info);
        if (device.empty()) {
            Fail("connect", ENODEV);
            return;
        }
        // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK
        // keeps open from waiting for a carrier and lets reads and writes return at once, which
        // DrainInto and SendBuffer rely on. O_CLOEXEC keeps child processes from inheriting the
        // port.
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Fail("connect", errno);
            return;
        }
        struct stat opened
        {
        };
        termios attributes {};
        // The path could lead to another device by the time it is opened, so the device number is
        // compared again on the open file. tcgetattr succeeds only on a terminal device.
        if (fstat(fd, &opened) != 0 || opened.st_rdev != info.st_rdev || tcgetattr(fd, &attributes) != 0) {
            const int error = errno != 0 ? errno : ENOTTY;
            close(fd);
            Fail("connect", error);
            return;
        }
        // Published only after every check has passed, so other threads never see a descriptor
        // that is then rejected.
        FFd.store(fd);
        FLastError.store(0);
        Status(TSerialStatus::ssConnect, FDevice);
    }

    bool HandleValid() const override { return FFd.load() >= 0; }
    std::string Device() const override { return FDevice; }

    void Config(std::uint32_t baud, int bits, char parity, int stop, bool softFlow, bool hardFlow) override
    {
        const int fd = FFd.load();
        termios t {};
        if (fd < 0 || tcgetattr(fd, &t) != 0) {
            Fail("config", fd < 0 ? EBADF : errno);
            return;
        }
        // Changes the settings just read from the device, so whatever SetSerialFrame does not
        // touch is kept.
        detail::SetSerialFrame(t, bits, parity, stop, softFlow, hardFlow);
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            Fail("config", errno);
            return;
        }
        // A baud rate of 0 leaves the speed alone. The speed must come after tcsetattr, because t
        // still carries the old one and would put it back.
        if (baud != 0) {
            if (const int error = detail::SetSerialSpeed(fd, baud); error != 0) {
                Fail("config", error);
                return;
            }
        }
        char frame[48];
        // For example 9600 baud, 8 bits, no parity and stop 0 give "9600,8N1".
        std::snprintf(frame, sizeof frame, "%u,%d%c%s", static_cast<unsigned>(baud), bits, parity,
                      stop == 0 ? "1" : (stop == 1 ? "1.5" : "2"));
        Status(TSerialStatus::ssConfig, frame);
    }

    void Flush() override
    {
        const int fd = FFd.load();
        if (fd < 0)
            return;
        // Let written data leave first (a printer's last chunk), but never wait without bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FWriteTimeoutMs);
        int queued = 0;
        // Looks at the output queue every 10 ms; the poll without descriptors is just a pause.
        while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < deadline)
            poll(nullptr, 0, 10);
        // Discards unread input in the kernel and any output still queued at the deadline. Bytes
        // already moved to FLine stay.
        tcflush(fd, TCIOFLUSH);
    }

    void CloseSocket() override
    {
        // The exchange hands the descriptor to one caller only, so two closes at once cannot close
        // it twice or report it twice.
        const int fd = FFd.exchange(-1);
        if (fd < 0)
            return;
        close(fd);
        {
            std::lock_guard lock(FLineLock);
            // The start of a line from this connection must not be joined to data from the next.
            FLine.clear();
        }
        Status(TSerialStatus::ssCloseSocket, FDevice);
    }

    // Never waits: it takes in what has arrived and returns a line if one is complete. With
    // terminator "\r\n", pending "AB\r\nCD" returns "AB" and leaves "CD" for the next call.
    std::string RecvTerminated(std::string_view terminator) override
    {
        std::lock_guard lock(FLineLock);
        // Remembered so that WaitingData can tell whether another complete line is already
        // pending.
        FTerminator = terminator;
        DrainInto(FLine);
        if (!terminator.empty()) {
            if (const auto end = FLine.find(terminator); end != std::string::npos) {
                std::string line = FLine.substr(0, end);
                FLine.erase(0, end + terminator.size());
                return line;
            }
        }
        // At the limit the pending bytes are handed over as they are, without a terminator, and
        // the buffer starts anew.
        if (FLine.size() >= kMaxPendingLine)
            return std::exchange(FLine, {});
        return {};
    }

    std::string RecvPacket() override
    {
        std::lock_guard lock(FLineLock);
        // Bytes left over from line reading arrived first, so they must lead the packet.
        std::string data = std::exchange(FLine, {});
        DrainInto(data);
        return data;
    }

    std::size_t SendBuffer(const void* data, std::size_t count) override
    {
        const int fd = FFd.load();
        if (fd < 0) {
            Fail("write", EBADF);
            return 0;
        }
        const auto* bytes = static_cast<const char*>(data);
        std::size_t written = 0;
        // One deadline for the whole buffer, not for each write, so a device that takes a few
        // bytes now and then cannot prolong the call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FWriteTimeoutMs);
        while (written < count) {
            const ssize_t n = write(fd, bytes + written, count - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN only means that the output queue is full, so it goes on to the wait below.
            if (n < 0 && errno != EAGAIN) {
                Fail("write", errno);
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one left counts as timed
            // out.
            if (left.count() <= 0) {
                Fail("write", ETIMEDOUT);
                break;
            }
            pollfd out { fd, POLLOUT, 0 };
            // The result is not needed: the next write shows whether there is room, and the
            // deadline ends the loop otherwise.
            poll(&out, 1, static_cast<int>(left.count()));
        }
        // Sent after a failure too, following ssError, so the hook learns how much of the buffer
        // the kernel took.
        Status(TSerialStatus::ssWriteCount, std::to_string(written));
        return written;
    }

    bool DSR() override { return ModemLine(TIOCM_DSR); }
    bool CTS() override { return ModemLine(TIOCM_CTS); }
    void SetDTR(bool on) override { SetModemLine(TIOCM_DTR, on); }
    void SetRTS(bool on) override { SetModemLine(TIOCM_RTS, on); }

    TSerialWait WaitingData(int timeoutMs) override
    {
        {
            // A complete line may sit in FLine with nothing left in the kernel, and poll would
            // then wait for data already here. The lock ends with this block, so readers are not
            // held up during the poll.
            std::lock_guard lock(FLineLock);
            if (!FTerminator.empty() && FLine.find(FTerminator) != std::string::npos)
                return TSerialWait::swData;
        }
        const int fd = FFd.load();
        if (fd < 0)
            return TSerialWait::swEnded;
        pollfd in { fd, POLLIN, 0 };
        const int rc = poll(&in, 1, timeoutMs);
        // A signal ends the wait early without saying anything about the port, so it counts as
        // nothing received.
        if (rc < 0)
            return errno == EINTR ? TSerialWait::swNothing : TSerialWait::swEnded;
        if (rc == 0)
            return TSerialWait::swNothing;
        if (in.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // A hang-up stays signalled forever: deliver what is left, then end.
            int waiting = 0;
            if ((in.revents & POLLIN) && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)
                return TSerialWait::swData;
            return TSerialWait::swEnded;
        }
        return TSerialWait::swData;
    }

    int LastError() const override { return FLastError.load(); }
    void SetStatusHook(TStatusHook hook) override { FHook = std::move(hook); }

private:
    // Reads what the kernel holds, without waiting. FLineLock is held.
    void DrainInto(std::string& data)
    {
        const int fd = FFd.load();
        if (fd < 0)
            return;
        char chunk[kReadChunk];
        for (;;) {
            // Returns 0 or EAGAIN once the kernel's buffer is empty; both end the loop below.
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                data.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Stores the error without calling the hook: FLineLock is held, and a hook that read
            // from the port would deadlock on it.
            if (n < 0 && errno != EAGAIN)
                FLastError.store(errno);
            return;
        }
    }

    // A line that cannot be read counts as off, with the error reported through Fail.
    bool ModemLine(int line)
    {
        int state = 0;
        const int fd = FFd.load();
        if (fd < 0 || ioctl(fd, TIOCMGET, &state) != 0) {
            Fail("modem lines", fd < 0 ? EBADF : errno);
            return false;
        }
        return (state & line) != 0;
    }

    void SetModemLine(int line, bool on)
    {
        const int fd = FFd.load();
        // These requests set or clear just the given bit, so changing DTR leaves RTS as it is, and
        // the reverse.
        if (fd < 0 || ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
            Fail("modem lines", fd < 0 ? EBADF : errno);
    }

    void Fail(const char* operation, int error)
    {
        // Stored before the hook runs, so a hook that asks LastError gets this error.
        FLastError.store(error);
        Status(TSerialStatus::ssError, std::string(operation) + ": " + std::to_string(error));
    }

    void Status(TSerialStatus reason, const std::string& value)
    {
        if (FHook)
            FHook(reason, value);
    }

    const int FWriteTimeoutMs;
    std::atomic<int> FFd { -1 };
    std::atomic<int> FLastError { 0 };
    std::string FDevice;
    TStatusHook FHook;
    std::mutex FLineLock;
    std::string FLine; // received bytes of a line not yet complete
    std::string FTerminator; // the line end of the last line read
};

} // namespace

void detail::SetPtySlavesAccepted(bool accepted)
{
    PtySlavesAccepted.store(accepted);
}

void detail::SetSerialFrame(termios& t, int bits, char parity, int stop, bool softFlow, bool hardFlow)
{
    // Comes first because it sets 8 bits without parity itself and would undo the choices below.
    cfmakeraw(&t);
    // CLOCAL ignores the carrier line, so a device that does not drive it still works. CREAD
    // switches the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // Clears what the port was set to before, since the code below only adds bits. The character
    // size is a field of several bits, so a new size must not be combined with an old one.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (bits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (parity) {
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
    case 'E':
        t.c_cflag |= PARENB;
        break;
    case 'M':
        // CMSPAR makes the parity bit constant: 1 (mark) with PARODD, 0 (space) without.
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 'S':
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // termios has no 1.5 stop bits: the UART gives 1.5 for CSTOPB with 5 data bits.
    if (stop != 0)
        t.c_cflag |= CSTOPB;
    if (hardFlow)
        t.c_cflag |= CRTSCTS;
    // Cleared for both directions first, so software flow control is on only when asked for.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (softFlow)
        t.c_iflag |= IXON | IXOFF;
    // With both at 0 a read returns at once with what is there, even nothing, as DrainInto needs.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

std::unique_ptr<TSerialBackend> CreateSerialBackend(int writeTimeoutMs)
{
    return std::make_unique<TTermiosSerial>(writeTimeoutMs);
}

} // namespace lark
