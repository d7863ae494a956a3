// The job-group message: header, index and the windows of its jobs.
#include "jobs/InkwellJobGroupParser.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "common/CorFileStream.h"
#include "common/Errors.h"
#include "common/JsonText.h"
#include "common/Stream.h"
#include "jobs/JobArchiveLimits.h"

namespace lark {

namespace {

constexpr std::int64_t kHeaderSize = 8;

const char* const kInvalid = "Invalid InkwellJobGroup: ";

[[noreturn]] void Refuse(const std::string& text)
{
    throw ELarkError(kInvalid + text);
}

std::uint32_t ReadUInt32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
        | std::uint32_t(bytes[3]) << 24;
}

std::size_t ReadAt(TStream& stream, std::int64_t offset, void* buffer, std::size_t count)
{
    stream.Seek(offset, TSeekOrigin::soBeginning);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const std::size_t got = stream.Read(bytes + total, count - total);
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

// An integer JSON number as it is; any other type is 0. Unsigned values past the 64-bit signed
// range stay beyond every message, which is all the window check needs.
std::int64_t IndexValue(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n > std::uint64_t(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : std::int64_t(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return 0;
}

} // namespace

TInkwellGroupJob::TInkwellGroupJob() = default;
TInkwellGroupJob::TInkwellGroupJob(TInkwellGroupJob&&) noexcept = default;
TInkwellGroupJob& TInkwellGroupJob::operator=(TInkwellGroupJob&&) noexcept = default;
TInkwellGroupJob::~TInkwellGroupJob()
{
    // The parser reads the window: it goes first.
    Parser.reset();
}

TInkwellJobGroupParser::TInkwellJobGroupParser(TStream& message) : Source(message)
{
    FSize = message.GetSize();
    std::uint8_t header[kHeaderSize] = {};
    if (FSize < kHeaderSize || ReadAt(message, 0, header, sizeof header) != sizeof header)
        Refuse("The data indexes are not consistent");
    FCount = ReadUInt32(header);
    const std::int64_t dataEnd = kHeaderSize + std::int64_t(ReadUInt32(header + 4));
    if (dataEnd > FSize)
        Refuse("The data indexes are not consistent");

    const std::int64_t indexSize = FSize - dataEnd;
    if (indexSize > kMaxArchiveJsonSize)
        Refuse("The index is larger than " + std::to_string(kMaxArchiveJsonSize) + " bytes");
    std::string text(std::size_t(indexSize), '\0');
    if (ReadAt(message, dataEnd, text.data(), text.size()) != text.size())
        Refuse("The data indexes are not consistent");
    Json metadata;
    try {
        metadata = Json::parse(text);
    } catch (const Json::exception& e) {
        Refuse(std::string("JSON data is not valid: ") + e.what());
    }
    ParseMetadata(metadata);
}

TInkwellJobGroupParser::~TInkwellJobGroupParser() = default;

void TInkwellJobGroupParser::ParseMetadata(const Json& metadata)
{
    // A number or a text has a "size" of one, null one of none: neither is a list of jobs.
    if (!metadata.is_array() && !metadata.is_object())
        Refuse("JSON data is not valid: the index is not a list of jobs");
    if (metadata.size() != FCount)
        Refuse("Jobs Count does not match JSON metadata value");
    FJobs.clear();
    std::uint32_t i = 0;
    for (const Json& element : metadata) {
        const std::string job = "Job " + std::to_string(i);
        if (!element.is_object())
            Refuse(job + " of the index is not a JSON object");
        if (!element.contains("startIndex") || !element.contains("endIndex"))
            Refuse("JSON metadata is not complete");
        TInkwellJobInfo info { IndexValue(element["startIndex"]), IndexValue(element["endIndex"]) };
        // Offsets within the jobs area, the end inclusive: job bytes 8 + start to 8 + end. Every
        // bound is compared in 64 bits, before any of it is added, so nothing can wrap.
        if (info.StartIndex < 0 || info.EndIndex < 0)
            Refuse(job + " has a negative index");
        if (info.EndIndex < info.StartIndex)
            Refuse(job + " ends before it starts");
        if (info.EndIndex >= FSize - kHeaderSize)
            Refuse(job + " runs past the end of the message");
        FJobs.push_back(info);
        ++i;
    }
}

TInkwellGroupJob TInkwellJobGroupParser::GetJob(std::uint32_t i, TPrinter& printer) const
{
    if (i >= FCount || i >= FJobs.size())
        throw ELarkError("InkwellJobGroup parsing error: Index overflow");
    const TInkwellJobInfo& info = FJobs[i];
    TInkwellGroupJob job;
    job.Window = std::make_unique<TCorFileStream>(Source, kHeaderSize + info.StartIndex,
                                                  kHeaderSize + info.EndIndex + 1);
    job.Parser = std::make_unique<TInkwellJobParser>(*job.Window, printer);
    return job;
}

} // namespace lark
