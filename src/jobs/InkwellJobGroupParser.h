// One binary job-group message: the number of jobs N and the size D of the jobs area (both
// unsigned 32-bit, little-endian), the jobs area (job messages one after the other) and an index in
// JSON that says where each job lies within the jobs area. Every window of the index is checked
// against the message when the group is read, in 64 bits, so no job is ever cut from bytes that
// are not part of the message. GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jobs/InkwellJobParser.h"

namespace lark {

class TCorFileStream;
class TPrinter;
class TStream;

// Where one job lies in the jobs area: its first and last byte (inclusive).
struct TInkwellJobInfo
{
    std::int64_t StartIndex = 0;
    std::int64_t EndIndex = 0;
};

// One job cut out of a group: its window on the message and its parser over that window. The
// parser is declared last so that it goes before the window it reads.
struct TInkwellGroupJob
{
    std::unique_ptr<TCorFileStream> Window;
    std::unique_ptr<TInkwellJobParser> Parser;

    TInkwellGroupJob();
    TInkwellGroupJob(TInkwellGroupJob&&) noexcept;
    TInkwellGroupJob& operator=(TInkwellGroupJob&&) noexcept;
    ~TInkwellGroupJob();
};

class TInkwellJobGroupParser : public TClientJobParser
{
public:
    // Reads the header and the index of message, which must outlive the parser. Raises
    // "Invalid InkwellJobGroup: ..." for a message whose jobs area runs past its end, an index that
    // is not JSON, not a list, of another length than N, an element that is not an object or lacks
    // "startIndex" or "endIndex", and a window that cannot lie in the message (a negative index,
    // an end before the start, an end past the message).
    explicit TInkwellJobGroupParser(TStream& message);
    ~TInkwellJobGroupParser() override;
    TInkwellJobGroupParser(const TInkwellJobGroupParser&) = delete;
    TInkwellJobGroupParser& operator=(const TInkwellJobGroupParser&) = delete;

    std::uint32_t Count() const { return FCount; }
    const std::vector<TInkwellJobInfo>& Jobs() const { return FJobs; }

    // Cuts job i out of the message and parses it (TInkwellJobParser, whose texts pass through).
    // Windows may overlap: each job is read as its indexes point. Raises "InkwellJobGroup parsing
    // error: Index overflow" for i >= Count().
    TInkwellGroupJob GetJob(std::uint32_t i, TPrinter& printer) const;

    // The index check: the elements of an array (or the member values of an object), in order.
    void ParseMetadata(const nlohmann::ordered_json& metadata);

private:
    TStream& Source;
    std::uint32_t FCount = 0;
    std::int64_t FSize = 0;
    std::vector<TInkwellJobInfo> FJobs;
};

} // namespace lark
