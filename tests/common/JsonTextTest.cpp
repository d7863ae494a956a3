// The spaced and compact JSON text forms and the repair of invalid UTF-8.
#include "common/JsonText.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lark {
namespace {

// Whether the library's own strict decoder takes the bytes as UTF-8: dump() refuses anything else.
bool LibraryAcceptsUTF8(const std::string& text)
{
    try {
        (void)Json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

TEST(JsonTextTest, WritesEachValueInTheSpacedAndCompactForms)
{
    struct TRow
    {
        const char* Name;
        Json Value;
        std::string Spaced;
        std::string Compact; // empty: not checked
    };
    const std::vector<TRow> rows = {
        { "empty object", Json::object(), "{}", "{}" },
        { "empty array", Json::array(), "[]", "[]" },
        { "flat object", { { "a", 1 }, { "b", "x" } }, R"({ "a" : 1, "b" : "x" })", R"({"a":1,"b":"x"})" },
        { "member order kept", { { "z", 1 }, { "a", 2 } }, R"({ "z" : 1, "a" : 2 })", R"({"z":1,"a":2})" },
        { "nested objects and arrays",
          { { "a", { 1, { 2, 3 }, Json::object() } },
            { "b", { { "c", { { "d", nullptr } } } } },
            { "e", Json::array() } },
          R"({ "a" : [1, [2, 3], {}], "b" : { "c" : { "d" : null } }, "e" : [] })",
          R"({"a":[1,[2,3],{}],"b":{"c":{"d":null}},"e":[]})" },
        { "array of objects", Json::array({ { { "x", true } }, { { "y", false } } }),
          R"([{ "x" : true }, { "y" : false }])", R"([{"x":true},{"y":false}])" },
        { "null", nullptr, "null", "null" },
        { "true", true, "true", "" },
        { "false", false, "false", "" },
        { "final message",
          { { "id", "42" }, { "type", "message" }, { "last", true } },
          R"({ "id" : "42", "type" : "message", "last" : true })",
          R"({"id":"42","type":"message","last":true})" },
        { "message envelope",
          { { "id", "7" }, { "type", "message" }, { "data", { { "printers", { "A", "B" } } } } },
          R"({ "id" : "7", "type" : "message", "data" : { "printers" : ["A", "B"] } })",
          "" },

        // Strings.
        { "empty string", "", R"("")", R"("")" },
        { "quote and backslash", "q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")" },
        { "slash not escaped", "a/b</c>", R"("a/b</c>")", R"("a/b</c>")" },
        { "named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")" },
        { "other controls in upper-case hex", std::string("\x00\x01\x0B\x1F", 4),
          R"("\u0000\u0001\u000B\u001F")", R"("\u0000\u0001\u000B\u001F")" },
        { "DEL and printable ASCII raw", "~\x7F ", "\"~\x7F \"", "" },
        { "non-ASCII UTF-8 raw", "é 日本 😀", "\"é 日本 😀\"", "\"é 日本 😀\"" },
        { "highest code point raw", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "" },
        { "escapes between multi-byte characters", "é\n日\"", "\"é\\n日\\\"\"", "" },

        // Bytes that are not UTF-8 become U+0080..U+00FF.
        { "invalid byte",
          "a\xFF"
          "b",
          "\"aÿb\"", "\"aÿb\"" },
        { "stray continuation byte", "\x80", "\"\xC2\x80\"", "" },
        { "cut sequence at the end", "x\xE6\x97", "\"x\xC3\xA6\xC2\x97\"", "" },
        { "cut sequence before ASCII",
          "\xF0\x9F\x98"
          "!",
          "\"\xC3\xB0\xC2\x9F\xC2\x98!\"", "" },
        { "two-byte overlong", "\xC0\xAF", "\"\xC3\x80\xC2\xAF\"", "" },
        { "three-byte overlong", "\xE0\x80\xAF", "\"\xC3\xA0\xC2\x80\xC2\xAF\"", "" },
        { "surrogate", "\xED\xA0\x80", "\"\xC3\xAD\xC2\xA0\xC2\x80\"", "" },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\xC3\xB4\xC2\x90\xC2\x80\xC2\x80\"", "" },
        { "invalid byte beside an escape", "\xFE\n", "\"\xC3\xBE\\n\"", "" },
        { "member names use the same rules",
          { { "k\xFF", 1 }, { "a\"b\n/", 2 } },
          "{ \"k\xC3\xBF\" : 1, \"a\\\"b\\n/\" : 2 }",
          "{\"k\xC3\xBF\":1,\"a\\\"b\\n/\":2}" },

        // Numbers.
        { "zero", 0, "0", "" },
        { "negative integer", -42, "-42", "-42" },
        { "smallest integer", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "" },
        { "32-bit unsigned maximum", std::uint32_t { 4294967295u }, "4294967295", "" },
        { "64-bit unsigned maximum", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615", "" },
        { "float with a fraction", 1.5, "1.5", "1.5" },
        { "whole float keeps its point", 3.0, "3.0", "" },
        { "shortest form", 0.1, "0.1", "" },
        { "large exponent", 1e100, "1e+100", "" },
        { "negative zero", -0.0, "-0.0", "" },
        { "NaN", std::nan(""), "null", "null" },
        { "infinity", std::numeric_limits<double>::infinity(), "null", "" },
        { "binary in the library's shape", Json::binary({ 1, 2 }),
          R"({ "bytes" : [1, 2], "subtype" : null })", R"({"bytes":[1,2],"subtype":null})" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ToJSONText(row.Value), row.Spaced);
        if (!row.Compact.empty()) {
            EXPECT_EQ(ToCompactJSONText(row.Value), row.Compact);
        }
    }
}

TEST(JsonTextTest, FloatsAreWrittenAsTheLibraryWritesThem)
{
    const double values[] = { 1.0 / 3, 123456789.125, 1e-7, 5e-324, 1.7976931348623157e308, 1e21, -2.5e-5 };
    for (double value : values) {
        SCOPED_TRACE(value);
        const std::string text = ToJSONText(value);
        EXPECT_EQ(text, Json(value).dump());
        EXPECT_EQ(Json::parse(text).get<double>(), value);
    }
}

TEST(JsonTextTest, AnyBytesMakeValidTextThatReadsBackAsTheRepairedString)
{
    // Strings of plain text and of bytes that form, break and fake UTF-8 sequences, checked
    // against the library's own strict decoder. Lengths reach past 16 so that special bytes fall on
    // every place of the eight-byte blocks the writer scans.
    const unsigned char special[]
        = { '"',  '\\', '\n', 0x01, 0x1F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
            0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pickSpecial(0, sizeof special - 1);
    std::uniform_int_distribution<int> pickPlain(' ', '~');
    std::uniform_int_distribution<int> length(0, 20);
    std::bernoulli_distribution isSpecial(0.4);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text.push_back(isSpecial(random) ? static_cast<char>(special[pickSpecial(random)])
                                             : static_cast<char>(pickPlain(random)));
        }
        SCOPED_TRACE(::testing::PrintToString(text));

        const std::string repaired = SanitizeUTF8(text);
        ASSERT_EQ(repaired == text, LibraryAcceptsUTF8(text));
        ASSERT_TRUE(LibraryAcceptsUTF8(repaired));
        ASSERT_EQ(SanitizeUTF8(repaired), repaired);

        const Json read = Json::parse(ToJSONText(text)); // throws on invalid text
        ASSERT_EQ(read.get<std::string>(), repaired);
        ASSERT_EQ(Json::parse(ToCompactJSONText({ { text, text } })), Json({ { repaired, repaired } }));
    }
}

TEST(JsonTextTest, DeeplyNestedValuesDoNotExhaustTheStack)
{
    constexpr std::size_t kDepth = 200000;
    Json value = Json::array();
    for (std::size_t i = 1; i < kDepth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const std::string text = ToJSONText(value);
    EXPECT_EQ(text, std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(JsonTextTest, SanitizeUTF8KeepsValidTextAndMapsEachInvalidByte)
{
    struct TRow
    {
        const char* Name;
        std::string Text;
        std::string Expected;
    };
    const TRow rows[] = {
        { "empty", "", "" },
        { "ASCII with controls", "a\n\"b\x01", "a\n\"b\x01" },
        { "valid multi-byte", "é 日本 😀 \xF4\x8F\xBF\xBF", "é 日本 😀 \xF4\x8F\xBF\xBF" },
        { "invalid byte",
          "a\xFF"
          "b",
          "aÿb" },
        { "invalid between valid", "é\xA9é", "é\xC2\xA9é" },
        { "cut sequence", "\xE6\x97", "\xC3\xA6\xC2\x97" },
        { "overlong NUL", "\xC0\x80", "\xC3\x80\xC2\x80" },
        { "four-byte overlong", "\xF0\x8F\xBF\xBF", "\xC3\xB0\xC2\x8F\xC2\xBF\xC2\xBF" },
        { "last surrogate", "\xED\xBF\xBF", "\xC3\xAD\xC2\xBF\xC2\xBF" },
        { "lead byte beyond U+10FFFF", "\xF5\x80\x80\x80", "\xC3\xB5\xC2\x80\xC2\x80\xC2\x80" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SanitizeUTF8(row.Text), row.Expected);
    }

    // A view that ends inside a sequence is not read past its end.
    const std::string buffer = "日";
    EXPECT_EQ(SanitizeUTF8(std::string_view(buffer).substr(0, 2)), "\xC3\xA6\xC2\x97");
}

} // namespace
} // namespace lark
