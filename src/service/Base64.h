// Lenient Base64 decoding for values pages send: line breaks and other characters outside the
// alphabet are skipped, so any line layout decodes.
#pragma once

#include <cstdint>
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

// Decodes the standard alphabet (A-Z a-z 0-9 + /). Characters outside it are skipped; the first
// '=' ends the data (padding is optional). Throws EBase64Error when a single character is left
// over at the end, which cannot carry a byte.
inline std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            break;
        } else {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two or three characters left carry one or two bytes; their unused low bits are ignored.
    if (count == 1) {
        throw EBase64Error("Invalid Base64 text: a single character is left over");
    }
    if (count == 2) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return bytes;
}

} // namespace lark
