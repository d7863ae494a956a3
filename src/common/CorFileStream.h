// A read-only window [Start, End) over another stream, without copying. All windows over one base
// share the base's position; a window does not own its base, which must outlive it.
// Not thread-safe: a base and its windows are used by one thread at a time.
#pragma once

#include "common/Stream.h"

namespace lark {

class TCorFileStream : public TStream
{
public:
    // End is an absolute, exclusive offset in the base's coordinates; Start = End = 0 is the
    // whole base. Throws EStreamError for a window that cannot be valid (Start > End, Start != 0
    // with End = 0, negative offsets, offsets beyond 2^31 - 1, or End beyond the base's size).
    TCorFileStream(TStream& base, std::int64_t start, std::int64_t end);

    std::int64_t GetSize() override;
    void SetSize(std::int64_t newSize) override; // refused: EStreamError
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override; // refused: EStreamError
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    std::int64_t Start() const { return FStart; }
    std::int64_t End() const { return FEnd; }
    TStream& Base() const { return FBase; }

private:
    TStream& FBase;
    std::int64_t FStart;
    std::int64_t FEnd;
};

} // namespace lark
