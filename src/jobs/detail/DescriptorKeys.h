// Reading the members of a printer descriptor: a member of another JSON type than the one asked
// for counts as missing. Internal to src/jobs. Any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace lark::detail {

inline std::string DescriptorString(const nlohmann::ordered_json& descriptor, const char* key)
{
    const auto it = descriptor.find(key);
    return it != descriptor.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers only; a number beyond the 64-bit range is held at its limit, so that a range check
// after it still refuses it instead of seeing a wrapped value.
inline std::int64_t
DescriptorInteger(const nlohmann::ordered_json& descriptor, const char* key, std::int64_t missing)
{
    const auto it = descriptor.find(key);
    if (it == descriptor.end() || !it->is_number_integer())
        return missing;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return value > top ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

inline bool DescriptorBoolean(const nlohmann::ordered_json& descriptor, const char* key)
{
    const auto it = descriptor.find(key);
    return it != descriptor.end() && it->is_boolean() && it->get<bool>();
}

} // namespace lark::detail
