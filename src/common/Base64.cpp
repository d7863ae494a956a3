/*
 * Turns bytes into Base64 text and back, three bytes to four characters at a time. The encoder
 * packs each group into 24 bits and cuts it into 6-bit indexes. The two decoders work the other
 * way: DigitValue turns a character into 6 bits, the loop collects up to four of them, and
 * FlushDigits writes out the bytes. They differ in what they do with foreign characters, padding
 * and leftovers. No state outlives a call.
 */
#include "common/Base64.h"

namespace lark {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, -1 for any other.
int DigitValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Appends the bytes that count (1 to 4) collected digits carry; their unused low bits are
// ignored.
void FlushDigits(std::uint32_t bits, int count, std::vector<std::uint8_t>& bytes)
{
    // The shifts drop the bits that do not fill a byte: 4 digits hold 24 bits for 3 bytes, 3
    // digits hold 18 bits for 2 bytes, 2 digits hold 12 bits for 1 byte. A count of 0 or 1 appends
    // nothing, so callers may flush without checking for an empty rest.
    if (count == 4) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        bytes.push_back(static_cast<std::uint8_t>(bits));
    } else if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else if (count == 2) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    }
}

} // namespace

std::string EncodeBase64(const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::string out;
    out.reserve((count + 2) / 3 * 4);
    for (std::size_t i = 0; i < count; i += 3) {
        const std::size_t n = count - i < 3 ? count - i : 3;
        // Missing bytes of the last group count as 0. The single byte 4D gives the indexes 19 and
        // 16, then two "=": "TQ==".
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (n > 1 ? std::uint32_t(p[i + 1]) << 8 : 0)
            | (n > 2 ? std::uint32_t(p[i + 2]) : 0);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += n > 1 ? Alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? Alphabet[v & 63] : '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text)
{
    // Empty text passes and decodes to an empty vector, which differs from nullopt.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // Stops at two, so a third "=" reaches DigitValue in the loop below and the text is refused,
    // as is "=" in the middle.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = DigitValue(text[i]);
        if (value < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            FlushDigits(bits, count, bytes);
            bits = 0;
            count = 0;
        }
    }
    // The length is a multiple of 4 with at most two "=" taken off, so 0, 2 or 3 digits are left
    // here, never 1.
    FlushDigits(bits, count, bytes);
    return bytes;
}

std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    // The extra 2 covers an unpadded tail: 7 characters give 3 + 2 = 5 bytes.
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int value = DigitValue(c);
        if (value < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            FlushDigits(bits, count, bytes);
            bits = 0;
            count = 0;
        }
    }
    // Checked before the flush, which would drop the lone digit without a sign. One digit has 6
    // bits, too few for a byte.
    if (count == 1)
        throw EBase64Error("Invalid Base64 text: a single character is left over");
    FlushDigits(bits, count, bytes);
    return bytes;
}

} // namespace lark
