// The read-only window over another stream.
#include "common/CorFileStream.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "common/Errors.h"

namespace lark {

namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

} // namespace

TCorFileStream::TCorFileStream(TStream& base, std::int64_t start, std::int64_t end)
    : FBase(base), FStart(start), FEnd(end)
{
    // The offsets come from the frames of outside messages: a window that cannot be valid is an
    // error here rather than a negative size or an unbounded read later. The size check does not
    // move the base.
    const bool valid = start >= 0 && end >= 0 && start <= kMaxOffset && end <= kMaxOffset && start <= end
        && (end != 0 || start == 0) && (end == 0 || end <= base.GetSize());
    if (!valid) {
        char text[96];
        std::snprintf(text, sizeof text, "Invalid stream window (start %lld, end %lld)",
                      static_cast<long long>(start), static_cast<long long>(end));
        throw EStreamError(text);
    }
}

std::int64_t TCorFileStream::GetSize()
{
    if (FEnd == 0)
        return FBase.GetSize(); // 0/0: the whole base
    return FEnd - FStart;
}

void TCorFileStream::SetSize(std::int64_t /*newSize*/)
{
    throw EStreamError("Stream write error");
}

std::size_t TCorFileStream::Read(void* buffer, std::size_t count)
{
    if (FEnd == 0)
        return FBase.Read(buffer, count);
    const std::int64_t position = FBase.Seek(0, TSeekOrigin::soCurrent);
    // Bytes outside [Start, End) are never read through the window.
    if (position >= FEnd || position < FStart)
        return 0;
    const auto left = static_cast<std::size_t>(FEnd - position);
    return FBase.Read(buffer, std::min(count, left));
}

std::size_t TCorFileStream::Write(const void* /*buffer*/, std::size_t /*count*/)
{
    throw EStreamError("Stream write error");
}

std::int64_t TCorFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t result = 0;
    std::int64_t target = 0;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        if (__builtin_add_overflow(FStart, offset, &target))
            throw EStreamError("Stream seek error");
        result = FBase.Seek(target, TSeekOrigin::soBeginning);
        break;
    case TSeekOrigin::soCurrent:
        result = FBase.Seek(offset, TSeekOrigin::soCurrent);
        break;
    case TSeekOrigin::soEnd:
        if (FEnd == 0) {
            result = FBase.Seek(offset, TSeekOrigin::soEnd);
        } else {
            if (__builtin_add_overflow(FEnd, offset, &target))
                throw EStreamError("Stream seek error");
            result = FBase.Seek(target, TSeekOrigin::soBeginning);
        }
        break;
    }
    return result - FStart;
}

} // namespace lark
