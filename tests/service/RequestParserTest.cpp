// The request parser: the DOM of Json::parse, except for the digits of a huge top-level "id".
#include "service/RequestParser.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lark::test {
namespace {

// Parses each text with ParseRequest and compares the compact dump of the result, where a number
// kept as text shows by its quotes. The rows pair a top-level "id" too large for 64 bits, whose
// digits must survive, with other ids, other members and nested ids that must come out as from
// Json::parse.
TEST(RequestParserTest, OnlyTheTopLevelIdKeepsItsDigits)
{
    const std::string huge = "123456789012345678901234";
    // The 24 digits do not fit in 64 bits, so Json::parse makes a double of them. Taking its dump
    // as the expected text spares the test from spelling out the rounded number.
    const std::string rounded = Json::parse(huge).dump(); // what Json::parse makes of it
    const struct
    {
        const char* Name;
        std::string Text;
        std::string Expected; // compact JSON of the result; "discarded" for text that is not JSON
    } rows[] = {
        { "huge id", R"({"id":)" + huge + "}", R"({"id":")" + huge + R"("})" },
        { "huge negative id", R"({"id":-)" + huge + "}", R"({"id":"-)" + huge + R"("})" },
        { "id in 64 bits stays a number", R"({"id":-9223372036854775808})",
          R"({"id":-9223372036854775808})" },
        { "fraction id stays a number", R"({"id":1.5})", R"({"id":1.5})" },
        { "exponent id stays a number", R"({"id":1e30})", R"({"id":1e+30})" },
        { "huge value of another member", R"({"n":)" + huge + "}", R"({"n":)" + rounded + "}" },
        { "member after the id", R"({"id":1,"n":)" + huge + "}", R"({"id":1,"n":)" + rounded + "}" },
        { "nested id", R"({"a":{"id":)" + huge + "}}", R"({"a":{"id":)" + rounded + "}}" },
        { "array inside the id", R"({"id":[)" + huge + "]}", R"({"id":[)" + rounded + "]}" },
        { "id in an array of objects", R"([{"id":)" + huge + "}]", R"([{"id":)" + rounded + "}]" },
        { "id after a nested object", R"({"a":{"b":[1]},"id":)" + huge + "}",
          R"({"a":{"b":[1]},"id":")" + huge + R"("})" },
        { "members keep their order", R"({"type":"ping","id":"1"})", R"({"type":"ping","id":"1"})" },
        { "not JSON", "{", "discarded" },
        { "trailing text", R"({"id":"1"} x)", "discarded" },
        { "invalid UTF-8", "{\"id\":\"\xff\"}", "discarded" },
        { "empty text", "", "discarded" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const Json result = ParseRequest(row.Text);
        // A discarded value is asked for first because it has no JSON text to compare. The dump
        // also shows the order of members: sorted keys would put "id" before "type".
        EXPECT_EQ(result.is_discarded() ? std::string("discarded") : result.dump(), row.Expected);
    }
}

} // namespace
} // namespace lark::test
