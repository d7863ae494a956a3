// The spaced and compact JSON text writers and the UTF-8 repair they share.
#include "common/JsonText.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace lark {

namespace {

// What a byte needs inside a quoted string: copied as is, escaped, or checked as part of UTF-8.
enum : std::uint8_t
{
    kPlain = 0,
    kEscape = 1,
    kMultiByte = 2
};

constexpr std::array<std::uint8_t, 256> MakeByteClasses()
{
    std::array<std::uint8_t, 256> classes {};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\')
            classes[c] = kEscape;
        else if (c >= 0x80)
            classes[c] = kMultiByte;
    }
    return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClass = MakeByteClasses();

constexpr bool InRange(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence that starts at p with a byte of 0x80 or more, or 0 when
// the bytes there are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// or cut off by the end).
inline std::size_t MultiByteLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = p[0];
    const auto available = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF)
        return available >= 2 && InRange(p[1], 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (available < 3)
            return 0;
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80; // E0 80..9F would be overlong
        const unsigned char high = c == 0xED ? 0x9F : 0xBF; // ED A0..BF would be a surrogate
        return InRange(p[1], low, high) && InRange(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (available < 4)
            return 0;
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80; // F0 80..8F would be overlong
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF; // F4 90.. would pass U+10FFFF
        return InRange(p[1], low, high) && InRange(p[2], 0x80, 0xBF) && InRange(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The UTF-8 form of U+0080..U+00FF for a byte that is not part of a valid sequence.
inline void AppendByteAsCharacter(std::string& out, unsigned char c)
{
    const char pair[2] = { static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)) };
    out.append(pair, 2);
}

void AppendEscaped(std::string& out, unsigned char c)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    switch (c) {
    case '"':
        out.append("\\\"", 2);
        break;
    case '\\':
        out.append("\\\\", 2);
        break;
    case '\b':
        out.append("\\b", 2);
        break;
    case '\t':
        out.append("\\t", 2);
        break;
    case '\n':
        out.append("\\n", 2);
        break;
    case '\f':
        out.append("\\f", 2);
        break;
    case '\r':
        out.append("\\r", 2);
        break;
    default: {
        const char text[6] = { '\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F] };
        out.append(text, 6);
        break;
    }
    }
}

// The first byte at or after p that a quoted string cannot take as it is, or end. Plain runs are
// checked eight bytes at a time.
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            const std::uint64_t quote = x ^ (kOnes * '"');
            const std::uint64_t backslash = x ^ (kOnes * '\\');
            // High bits of bytes below 0x20, equal to '"' or '\\', or of 0x80 and above. Borrows run
            // only towards later bytes, so the lowest flag is exact.
            const std::uint64_t flags = (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote)
                                         | ((backslash - kOnes) & ~backslash) | x)
                & kHighs;
            if (flags != 0)
                return p + std::countr_zero(flags) / 8;
            p += 8;
        }
    }
    while (p < end && kByteClass[*p] == kPlain)
        ++p;
    return p;
}

// The first byte of 0x80 or above at or after p, or end.
inline const unsigned char* SkipASCII(const unsigned char* p, const unsigned char* end)
{
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            const std::uint64_t flags = x & 0x8080808080808080ULL;
            if (flags != 0)
                return p + std::countr_zero(flags) / 8;
            p += 8;
        }
    }
    while (p < end && *p < 0x80)
        ++p;
    return p;
}

// Appends text in quotation marks, escaped and with invalid UTF-8 repaired. Runs of bytes that
// need nothing are appended in one piece.
void AppendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const auto* run = p;
    while ((p = SkipPlain(p, end)) < end) {
        if (kByteClass[*p] == kMultiByte) {
            const std::size_t length = MultiByteLength(p, end);
            if (length != 0) {
                p += length;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            AppendByteAsCharacter(out, *p);
        } else {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            AppendEscaped(out, *p);
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.push_back('"');
}

template<typename TInteger>
void AppendInteger(std::string& out, TInteger value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(result.ptr - text));
}

void AppendFloat(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null", 4); // JSON has no NaN or infinity
        return;
    }
    // The shortest text that reads back as the same double, as the library itself writes it.
    char text[64];
    const char* const textEnd = nlohmann::detail::to_chars(text, text + sizeof text, value);
    out.append(text, static_cast<std::size_t>(textEnd - text));
}

struct TSpaced
{
    static constexpr std::string_view ObjectOpen = "{ ";
    static constexpr std::string_view ObjectClose = " }";
    static constexpr std::string_view NameSeparator = " : ";
    static constexpr std::string_view ValueSeparator = ", ";
};

struct TCompact
{
    static constexpr std::string_view ObjectOpen = "{";
    static constexpr std::string_view ObjectClose = "}";
    static constexpr std::string_view NameSeparator = ":";
    static constexpr std::string_view ValueSeparator = ",";
};

// Walks the value with a stack of its own, so that a deeply nested value from outside cannot
// exhaust the thread's stack.
template<typename TForm>
class TJsonWriter
{
public:
    explicit TJsonWriter(std::string& out) : FOut(out) { }

    void Write(const Json& root)
    {
        WriteValue(root);
        while (!FStack.empty()) {
            TFrame& frame = FStack.back();
            if (frame.Index == frame.Count) {
                if (frame.Members != nullptr)
                    FOut.append(TForm::ObjectClose);
                else
                    FOut.push_back(']');
                FStack.pop_back();
                continue;
            }
            if (frame.Index != 0)
                FOut.append(TForm::ValueSeparator);
            const Json* child = nullptr;
            if (frame.Members != nullptr) {
                const auto& member = frame.Members[frame.Index];
                AppendQuoted(FOut, member.first);
                FOut.append(TForm::NameSeparator);
                child = &member.second;
            } else {
                child = &frame.Elements[frame.Index];
            }
            ++frame.Index;
            WriteValue(*child); // may push a frame, so frame is not used after this
        }
    }

private:
    struct TFrame
    {
        const Json::object_t::value_type* Members = nullptr;
        const Json* Elements = nullptr;
        std::size_t Index = 0;
        std::size_t Count = 0;
    };

    // Writes a scalar or an empty container, or opens a container and pushes its frame.
    void WriteValue(const Json& value)
    {
        switch (value.type()) {
        case Json::value_t::object: {
            const auto& members = *value.get_ptr<const Json::object_t*>();
            if (members.empty()) {
                FOut.append("{}", 2);
            } else {
                FOut.append(TForm::ObjectOpen);
                FStack.push_back({ members.data(), nullptr, 0, members.size() });
            }
            break;
        }
        case Json::value_t::array: {
            const auto& elements = *value.get_ptr<const Json::array_t*>();
            if (elements.empty()) {
                FOut.append("[]", 2);
            } else {
                FOut.push_back('[');
                FStack.push_back({ nullptr, elements.data(), 0, elements.size() });
            }
            break;
        }
        case Json::value_t::string:
            AppendQuoted(FOut, *value.get_ptr<const Json::string_t*>());
            break;
        case Json::value_t::boolean:
            if (*value.get_ptr<const Json::boolean_t*>())
                FOut.append("true", 4);
            else
                FOut.append("false", 5);
            break;
        case Json::value_t::number_integer:
            AppendInteger(FOut, *value.get_ptr<const Json::number_integer_t*>());
            break;
        case Json::value_t::number_unsigned:
            AppendInteger(FOut, *value.get_ptr<const Json::number_unsigned_t*>());
            break;
        case Json::value_t::number_float:
            AppendFloat(FOut, *value.get_ptr<const Json::number_float_t*>());
            break;
        case Json::value_t::binary:
            WriteBinary(*value.get_ptr<const Json::binary_t*>());
            break;
        case Json::value_t::null:
        case Json::value_t::discarded: // only a parser callback makes one; null keeps the text valid
        default:
            FOut.append("null", 4);
            break;
        }
    }

    // Binary values keep the library's own shape: an object of "bytes" and "subtype".
    void WriteBinary(const Json::binary_t& binary)
    {
        FOut.append(TForm::ObjectOpen);
        AppendQuoted(FOut, "bytes");
        FOut.append(TForm::NameSeparator);
        FOut.push_back('[');
        for (std::size_t i = 0; i < binary.size(); ++i) {
            if (i != 0)
                FOut.append(TForm::ValueSeparator);
            AppendInteger(FOut, binary[i]);
        }
        FOut.push_back(']');
        FOut.append(TForm::ValueSeparator);
        AppendQuoted(FOut, "subtype");
        FOut.append(TForm::NameSeparator);
        if (binary.has_subtype())
            AppendInteger(FOut, binary.subtype());
        else
            FOut.append("null", 4);
        FOut.append(TForm::ObjectClose);
    }

    std::string& FOut;
    std::vector<TFrame> FStack;
};

// About the length of the spaced text, so that the text is allocated once: strings and names as
// they are, numbers at a guess. A walk over the nodes costs far less than growing the text.
std::size_t EstimateLength(const Json& root)
{
    std::size_t length = 0;
    std::vector<const Json*> pending { &root };
    while (!pending.empty()) {
        const Json& value = *pending.back();
        pending.pop_back();
        switch (value.type()) {
        case Json::value_t::object:
            length += 4;
            for (const auto& member : *value.get_ptr<const Json::object_t*>()) {
                length += member.first.size() + 7; // quotes, " : " and ", "
                pending.push_back(&member.second);
            }
            break;
        case Json::value_t::array:
            length += 2;
            for (const Json& element : *value.get_ptr<const Json::array_t*>()) {
                length += 2;
                pending.push_back(&element);
            }
            break;
        case Json::value_t::string:
            length += value.get_ptr<const Json::string_t*>()->size() + 2;
            break;
        case Json::value_t::binary:
            length += value.get_ptr<const Json::binary_t*>()->size() * 5 + 40;
            break;
        case Json::value_t::number_float:
            length += 24;
            break;
        default:
            length += 6;
            break;
        }
    }
    return length;
}

template<typename TForm>
std::string WriteJsonText(const Json& value)
{
    std::string out;
    out.reserve(EstimateLength(value));
    TJsonWriter<TForm>(out).Write(value);
    return out;
}

} // namespace

std::string ToJSONText(const Json& value)
{
    return WriteJsonText<TSpaced>(value);
}

std::string ToCompactJSONText(const Json& value)
{
    return WriteJsonText<TCompact>(value);
}

std::string SanitizeUTF8(std::string_view text)
{
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* p = begin;
    std::string out;
    const auto* run = p;
    while ((p = SkipASCII(p, end)) < end) {
        const std::size_t length = MultiByteLength(p, end);
        if (length != 0) {
            p += length;
            continue;
        }
        if (out.empty())
            out.reserve(text.size() + 16);
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        AppendByteAsCharacter(out, *p);
        run = ++p;
    }
    if (run == begin)
        return std::string(text); // valid throughout
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    return out;
}

} // namespace lark
