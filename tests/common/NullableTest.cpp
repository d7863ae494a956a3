#include "common/Nullable.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"

namespace lark {
namespace {

using namespace std::chrono;

void ExpectNoValue(const TNullableString& value)
{
    try {
        (void)value.Value();
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "Variable has no value");
    }
}

TEST(Nullable, ValueLifeCycle)
{
    TNullableString value;
    EXPECT_FALSE(value.HasValue());
    ExpectNoValue(value);

    value.SetValue("abc");
    EXPECT_TRUE(value.HasValue());
    EXPECT_EQ(value.Value(), "abc");

    value.Clear();
    EXPECT_FALSE(value.HasValue());
    ExpectNoValue(value);

    const TNullableLongWord set(7);
    EXPECT_TRUE(set.HasValue());
    EXPECT_EQ(set.Value(), 7u);
    // A value that equals the type's default is still a value.
    EXPECT_TRUE(TNullableBoolean(false).HasValue());
}

TEST(Nullable, ScalarWritersSetValuesAndNulls)
{
    const TDateTime when = TDateTime(sys_days(2024y / January / 2)) + 3h + 4min + 5s + 6ms;
    Json object = Json::object();
    AddNullableStringToJSON(object, "s", TNullableString());
    AddNullableStringToJSON(object, "empty", TNullableString(""));
    AddNullableStringToJSON(object, "text", TNullableString("a/b \"q\""));
    AddNullableBooleanToJSON(object, "b", TNullableBoolean());
    AddNullableBooleanToJSON(object, "f", TNullableBoolean(false));
    AddNullableDateTimeToJSON(object, "d", TNullableDateTime());
    AddNullableDateTimeToJSON(object, "when", TNullableDateTime(when));
    AddNullableLongWordToJSON(object, "l", TNullableLongWord());
    AddNullableLongWordToJSON(object, "max32", TNullableLongWord(4294967295u));
    AddNullableLongWordToJSON(object, "high", TNullableLongWord(2147483648u));
    AddNullableWordToJSON(object, "w", TNullableWord());
    AddNullableWordToJSON(object, "max16", TNullableWord(65535));
    EXPECT_EQ(object.dump(),
              R"({"s":null,"empty":"","text":"a/b \"q\"","b":null,"f":false,"d":null,)"
              R"("when":"2024-01-02T03:04:05.006Z","l":null,"max32":4294967295,"high":2147483648,)"
              R"("w":null,"max16":65535})");
    EXPECT_TRUE(object["max32"].is_number_unsigned());
}

TEST(Nullable, DateTimeIsWrittenAsStoredWhateverTheZone)
{
    std::optional<std::string> oldTZ;
    if (const char* old = std::getenv("TZ"))
        oldTZ = old;
    setenv("TZ", "IST-5:30", 1);
    tzset();

    Json object = Json::object();
    AddNullableDateTimeToJSON(
        object, "d", TNullableDateTime(TDateTime(sys_days(2024y / January / 2)) + 3h + 4min + 5s + 6ms));
    const std::string text = object.dump();

    if (oldTZ)
        setenv("TZ", oldTZ->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(text, R"({"d":"2024-01-02T03:04:05.006Z"})");
}

TEST(Nullable, ArrayWritersKeepOnlyElementsWithValues)
{
    Json object = Json::object();
    AddNullableStringArrayToJSON(object, "gap",
                                 { TNullableString("a"), TNullableString(), TNullableString("c") });
    AddNullableStringArrayToJSON(object, "allEmpty", { TNullableString(), TNullableString() });
    AddNullableStringArrayToJSON(object, "none", {});
    AddNullableUInt16ArrayToJSON(object, "nums", { TNullableWord(), TNullableWord(0), TNullableWord(65535) });
    AddNullableUInt16ArrayToJSON(object, "noNums", {});
    EXPECT_EQ(object.dump(), R"({"gap":["a","c"],"allEmpty":[],"none":[],"nums":[0,65535],"noNums":[]})");
}

TEST(Nullable, MembersFollowTheOrderOfTheCalls)
{
    Json object = Json::object();
    AddNullableWordToJSON(object, "z", TNullableWord(1));
    AddNullableWordToJSON(object, "a", TNullableWord(2));
    AddNullableStringToJSON(object, "m", TNullableString());
    EXPECT_EQ(object.dump(), R"({"z":1,"a":2,"m":null})");
}

} // namespace
} // namespace lark
