// The one Base64 codec of the system (RFC 4648, standard alphabet). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Errors.h"

namespace lark {

class EBase64Error : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EBase64Error"; }
};

// The bytes in one line, padded with "=".
std::string EncodeBase64(const void* bytes, std::size_t count);
inline std::string EncodeBase64(std::string_view bytes)
{
    return EncodeBase64(bytes.data(), bytes.size());
}

// Strict form for values the system wrote itself: a multiple of four alphabet characters, "="
// only as one or two final characters. Nothing for any other text.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// Lenient form for values pages send: line breaks and other characters outside the alphabet are
// skipped, so any line layout decodes; the first "=" ends the data (padding is optional). Throws
// EBase64Error when a single character is left over at the end, which cannot carry a byte.
std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view text);

} // namespace lark
