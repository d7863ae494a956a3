// Printer ports over the kernel's lp and usblp character devices.
#include "platform/ParallelPort.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/Errors.h"

namespace lark {

namespace {

constexpr unsigned int kLpMajor = 6;
constexpr unsigned int kUsbMajor = 180; // usblp's minors sit among the other USB character devices
constexpr unsigned int kUsbLpMinors = 16;

// Between the tries of a write that the port does not take yet.
constexpr int kBusyPauseMs = 20;

std::atomic<bool> PtyAccepted { false };

bool DigitsOnly(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool HasPortName(const std::string& name, std::string_view prefix)
{
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0
        && DigitsOnly(std::string_view(name).substr(prefix.size()));
}

bool IsPtySlaveNumber(unsigned int maj)
{
    return maj >= 136 && maj <= 143;
}

// The name first (nothing else is even opened), then the device behind the opened descriptor.
bool IsPortName(const std::string& name)
{
    return HasPortName(name, "/dev/lp") || HasPortName(name, "/dev/usb/lp")
        || (PtyAccepted.load() && HasPortName(name, "/dev/pts/"));
}

bool IsPortDevice(const struct stat& info)
{
    if (!S_ISCHR(info.st_mode))
        return false;
    const unsigned int maj = major(info.st_rdev);
    if (maj == kLpMajor)
        return true;
    if (maj == kUsbMajor)
        return minor(info.st_rdev) < kUsbLpMinors;
    return PtyAccepted.load() && IsPtySlaveNumber(maj);
}

std::string PortText(const std::string& name)
{
    return "Could not print to port \"" + name + "\"";
}

} // namespace

TParallelPort::TParallelPort(const std::string& name) : FName(name)
{
    if (!IsPortName(name))
        throw ELarkError(PortText(name));
    const int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw ELarkError(PortText(name));
    struct stat info
    {
    };
    // Exclusive, like a port opened without sharing: two jobs must not interleave their bytes.
    if (fstat(fd, &info) != 0 || !IsPortDevice(info) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        throw ELarkError(PortText(name));
    }
    FFd = fd;
}

TParallelPort::~TParallelPort()
{
    if (FFd >= 0)
        close(FFd);
}

void TParallelPort::Write(const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const char*>(data);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParallelWriteTimeoutMs);
    while (count > 0) {
        const ssize_t n = write(FFd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<std::size_t>(n);
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParallelWriteTimeoutMs);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            throw ELarkError(PortText(FName) + ": " + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            throw ELarkError(PortText(FName) + ": the port took no data for "
                             + std::to_string(kParallelWriteTimeoutMs / 1000) + " s");
        // The lp driver cannot be polled (it always reads as ready), so a busy port is asked again
        // after a pause rather than at once.
        poll(nullptr, 0, kBusyPauseMs);
    }
}

void detail::SetParallelPtyAccepted(bool accepted)
{
    PtyAccepted.store(accepted);
}

} // namespace lark
