// Builds job-group messages for tests: the job count, the size of the jobs area, the jobs one after
// the other and the index in JSON, each part replaceable to make a broken group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JobMessageBuilder.h"

namespace lark::test {

struct TGroupParts
{
    // The index text; by default each job's own window, in order.
    std::optional<std::string> Index;
    // N and D; by default the number of jobs and the size of the jobs area.
    std::optional<std::uint32_t> Count;
    std::optional<std::uint32_t> DataSize;
};

inline TGroupParts WithIndex(std::string index)
{
    TGroupParts parts;
    parts.Index = std::move(index);
    return parts;
}

inline TGroupParts WithCount(std::uint32_t count)
{
    TGroupParts parts;
    parts.Count = count;
    return parts;
}

inline TGroupParts WithDataSize(std::uint32_t size)
{
    TGroupParts parts;
    parts.DataSize = size;
    return parts;
}

inline void AppendUInt32(TBytes& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(std::uint8_t(value >> shift));
}

inline TBytes GroupMessage(const std::vector<TBytes>& jobs, const TGroupParts& parts = {})
{
    TBytes area;
    std::string index = "[";
    for (const TBytes& job : jobs) {
        if (index.size() > 1)
            index += ",";
        index += R"({"startIndex":)" + std::to_string(area.size()) + R"(,"endIndex":)"
            + std::to_string(area.size() + job.size() - 1) + "}";
        area.insert(area.end(), job.begin(), job.end());
    }
    index += "]";
    TBytes message;
    AppendUInt32(message, parts.Count.value_or(std::uint32_t(jobs.size())));
    AppendUInt32(message, parts.DataSize.value_or(std::uint32_t(area.size())));
    message.insert(message.end(), area.begin(), area.end());
    const std::string text = parts.Index.value_or(index);
    message.insert(message.end(), text.begin(), text.end());
    return message;
}

// The binary frame of a job group: the magic, the message, two unread bytes and the 8-byte id.
inline std::string GroupFrame(const TBytes& message, const std::string& id)
{
    return std::string("iwjg\x02", 5) + std::string(message.begin(), message.end()) + std::string(2, '\0')
        + id;
}

} // namespace lark::test
