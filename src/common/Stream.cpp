// The stream base's defaults, the memory stream and the POSIX file stream.
#include "common/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Errors.h"

namespace lark {

namespace {

// These fixed texts serve failures that have no system error behind them; failed system calls are
// reported through FileError with the file name and the reason.
constexpr const char* kReadError = "Stream read error";
constexpr const char* kWriteError = "Stream write error";
constexpr const char* kSeekError = "Stream seek error";

// The new position for a seek, or -1 when it would be negative or overflow.
std::int64_t SeekTarget(std::int64_t position, std::int64_t size, std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = 0;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        base = 0;
        break;
    case TSeekOrigin::soCurrent:
        base = position;
        break;
    case TSeekOrigin::soEnd:
        base = size;
        break;
    }
    std::int64_t target = 0;
    // The sum is checked before use because signed overflow is undefined. With size 10, offset -4
    // from the end gives 6, while -11 gives -1 and is refused.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return -1;
    return target;
}

std::string FileError(const char* what, const std::string& fileName, int error)
{
    return std::string(what) + " \"" + fileName + "\": " + std::strerror(error);
}

} // namespace

// --- TStream -----------------------------------------------------------------------------------

void TStream::SetSize(std::int64_t /*newSize*/)
{
    throw EStreamError(kWriteError);
}

std::size_t TStream::Write(const void* /*buffer*/, std::size_t /*count*/)
{
    throw EStreamError(kWriteError);
}

// Read may return less than asked, so this loops until the count is met. When the stream ends
// early, the bytes already read stay in the buffer and the position is not moved back.
void TStream::ReadBuffer(void* buffer, std::size_t count)
{
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Read(bytes, count);
        if (n == 0)
            throw EStreamError(kReadError);
        bytes += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Write(bytes, count);
        // A write that makes no progress is treated as a failure; otherwise the loop would never
        // end.
        if (n == 0)
            throw EStreamError(kWriteError);
        bytes += n;
        count -= n;
    }
}

// --- TMemoryStream -----------------------------------------------------------------------------

TMemoryStream::TMemoryStream(std::vector<std::uint8_t> bytes) : FBytes(std::move(bytes)) { }

std::int64_t TMemoryStream::GetSize()
{
    return static_cast<std::int64_t>(FBytes.size());
}

void TMemoryStream::SetSize(std::int64_t newSize)
{
    if (newSize < 0)
        throw EStreamError(kWriteError);
    // Allocation failures are translated so that callers need to handle only EStreamError. Growing
    // fills with zeros. The position is left alone, so after shrinking it may lie past the end,
    // which Read and Write both allow for.
    try {
        FBytes.resize(static_cast<std::size_t>(newSize));
    } catch (const std::bad_alloc&) {
        throw EStreamError(kWriteError);
    } catch (const std::length_error&) {
        throw EStreamError(kWriteError);
    }
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count)
{
    const auto size = static_cast<std::int64_t>(FBytes.size());
    // The position may lie past the end after a seek or a shrink. Without this test, size 4 and
    // position 10 would give -6, which turns into a huge unsigned count below.
    if (count == 0 || FPosition >= size)
        return 0;
    const std::size_t n = std::min(count, static_cast<std::size_t>(size - FPosition));
    std::memcpy(buffer, FBytes.data() + FPosition, n);
    FPosition += static_cast<std::int64_t>(n);
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0)
        return 0;
    std::int64_t end = 0;
    // The count is compared with the signed maximum first, since converting a larger one would
    // turn it negative and defeat the overflow check.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
        || __builtin_add_overflow(FPosition, static_cast<std::int64_t>(count), &end))
        throw EStreamError(kWriteError);
    // The stream grows only when the write passes its end. With size 4 and position 6, writing 3
    // bytes gives end 9: the size becomes 9 and bytes 4 and 5 are zeros.
    if (end > static_cast<std::int64_t>(FBytes.size()))
        SetSize(end); // a gap after a seek past the end reads as zeros
    std::memcpy(FBytes.data() + FPosition, buffer, count);
    FPosition = end;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    // A target past the end is accepted and does not change the size; only a later write fills the
    // gap.
    const std::int64_t target = SeekTarget(FPosition, GetSize(), offset, origin);
    if (target < 0)
        throw EStreamError(kSeekError);
    FPosition = target;
    return FPosition;
}

void TMemoryStream::Clear()
{
    FBytes.clear();
    FPosition = 0;
}

// --- TFileStream -------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& path, TMode mode) : FFileName(path)
{
    // Close-on-exec keeps the descriptor from being inherited by programs this process starts.
    int flags = O_CLOEXEC;
    switch (mode) {
    case TMode::fmOpenRead:
        flags |= O_RDONLY;
        break;
    case TMode::fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    case TMode::fmCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    do {
        FHandle = ::open(path.c_str(), flags, S_IRUSR | S_IWUSR);
    } while (FHandle < 0 && errno == EINTR);
    if (FHandle < 0) {
        // The error number is copied at once, before any further call can overwrite errno.
        const int error = errno;
        throw EStreamError(
            FileError(mode == TMode::fmCreate ? "Cannot create file" : "Cannot open file", path, error));
    }
}

TFileStream::~TFileStream()
{
    // close() must not be retried on EINTR on Linux: the descriptor is gone either way.
    if (FHandle >= 0)
        ::close(FHandle);
}

std::int64_t TFileStream::GetSize()
{
    struct stat info
    {
    };
    if (::fstat(FHandle, &info) != 0)
        throw EStreamError(FileError("Cannot read file", FFileName, errno));
    return static_cast<std::int64_t>(info.st_size);
}

// Cuts the file or extends it with zeros. The file offset does not move, just as in the memory
// stream.
void TFileStream::SetSize(std::int64_t newSize)
{
    if (newSize < 0)
        throw EStreamError(kWriteError);
    int result = 0;
    do {
        result = ::ftruncate(FHandle, static_cast<off_t>(newSize));
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        throw EStreamError(FileError("Cannot write file", FFileName, errno));
}

std::size_t TFileStream::Read(void* buffer, std::size_t count)
{
    if (count == 0)
        return 0;
    // POSIX leaves larger counts to the implementation, and the result has to fit in ssize_t. A
    // shortened request is just a short read to the caller.
    count = std::min<std::size_t>(count, std::numeric_limits<ssize_t>::max());
    ssize_t n = 0;
    do {
        n = ::read(FHandle, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw EStreamError(FileError("Cannot read file", FFileName, errno));
    return static_cast<std::size_t>(n);
}

// May write less than count, for example when the disk fills up or a signal arrives midway.
// Callers that need all bytes written use WriteBuffer, which carries on with the rest.
std::size_t TFileStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0)
        return 0;
    count = std::min<std::size_t>(count, std::numeric_limits<ssize_t>::max());
    ssize_t n = 0;
    do {
        n = ::write(FHandle, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        throw EStreamError(FileError("Cannot write file", FFileName, errno));
    return static_cast<std::size_t>(n);
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    int whence = SEEK_SET;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        whence = SEEK_SET;
        break;
    case TSeekOrigin::soCurrent:
        whence = SEEK_CUR;
        break;
    case TSeekOrigin::soEnd:
        whence = SEEK_END;
        break;
    }
    // The kernel keeps the position and does the range check: a negative target fails, one past
    // the end is accepted without growing the file.
    const off_t result = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    if (result < 0)
        throw EStreamError(FileError("Cannot seek in file", FFileName, errno));
    return static_cast<std::int64_t>(result);
}

} // namespace lark
