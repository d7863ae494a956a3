// The Win32_Printer converters, the printer-language names and the record made of one object,
// without a spooler.
#include "service/PrinterDetails.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Wmi.h"

namespace lark {
namespace {

using TArray = TWmiValue::TArray;

// The converted value as the record's JSON writes it, or "error: <message>".
using TConvert = std::function<std::string(const TWmiValue&)>;

// Runs a value through a converter and then its JSON writer, so a row checks both steps at once.
// An ELarkError turns into text, which lets refusals be compared like results: 65536 through Word
// becomes "error: Could not convert variant of type (Number) into type (Word)". Other exceptions
// are not caught here and reach the test.
template<class Converter, class Writer>
TConvert Through(Converter converter, Writer writer)
{
    // Both functions are captured by value because the returned closure outlives this call; it is
    // kept in the namespace constants below.
    return [converter, writer](const TWmiValue& value) -> std::string {
        try {
            Json object = Json::object();
            writer(object, "v", converter(value));
            // The dump keeps the JSON type visible: the number 7 read as text gives "7" with its
            // quotes, read as a word it gives 7 without them. A writer that left the key out would
            // also show as null, since this lookup creates a missing key.
            return object["v"].dump();
        } catch (const ELarkError& e) {
            return std::string("error: ") + e.what();
        }
    };
}

// The converter and writer of a pair must handle the same nullable type, because the writer is
// given the converter's result directly.
const TConvert Word = Through(VariantToNullableWord, AddNullableWordToJSON);
const TConvert LongWord = Through(VariantToNullableLongWord, AddNullableLongWordToJSON);
const TConvert Text = Through(VariantToNullableString, AddNullableStringToJSON);
const TConvert Boolean = Through(VariantToNullableBoolean, AddNullableBooleanToJSON);
const TConvert Words = Through(VariantToNullableUInt16Array, AddNullableUInt16ArrayToJSON);
const TConvert Texts = Through(VariantToNullableStringArray, AddNullableStringArrayToJSON);
const TConvert Date = Through(VariantToNullableDateTime, AddNullableDateTimeToJSON);

TEST(PrinterDetailsConverters, EachTypeTakesWhatConvertsAndRefusesTheRest)
{
    struct TRow
    {
        const char* Name;
        // A reference is enough because the converters are namespace constants that outlive the
        // table.
        const TConvert& Convert;
        TWmiValue Value;
        std::string Expected;
    };
    // The rows sit on both sides of each limit: 65535 passes as a word and 65536 does not,
    // 4294967295 passes as a long word and 4294967296 does not. Null stays null for single values
    // but becomes an empty array for the array types, and null elements are dropped, so { null, 3
    // } gives [3].
    const std::vector<TRow> rows = {
        { "word null", Word, TWmiValue::Null(), "null" },
        { "word unset", Word, TWmiValue(), "null" },
        { "word 0", Word, TWmiValue(0), "0" },
        { "word at its limit", Word, TWmiValue(65535), "65535" },
        { "word above its limit", Word, TWmiValue(65536),
          "error: Could not convert variant of type (Number) into type (Word)" },
        { "word negative", Word, TWmiValue(-1),
          "error: Could not convert variant of type (Number) into type (Word)" },
        { "word from digits", Word, TWmiValue("12"), "12" },
        { "word from a word", Word, TWmiValue("x"),
          "error: Could not convert variant of type (String) into type (Word)" },
        { "long word at its limit", LongWord, TWmiValue(std::uint32_t(4294967295u)), "4294967295" },
        { "long word above its limit", LongWord, TWmiValue(std::int64_t(4294967296)),
          "error: Could not convert variant of type (Number) into type (LongWord)" },
        { "text", Text, TWmiValue("x"), "\"x\"" },
        { "text null", Text, TWmiValue::Null(), "null" },
        { "text from a number", Text, TWmiValue(7), "\"7\"" },
        { "text from an array", Text, TWmiValue(TArray { TWmiValue(1) }),
          "error: Could not convert variant of type (Array) into type (String)" },
        { "boolean", Boolean, TWmiValue(true), "true" },
        { "boolean from a text", Boolean, TWmiValue("False"), "false" },
        { "boolean from another text", Boolean, TWmiValue("yes"),
          "error: Could not convert variant of type (String) into type (Boolean)" },
        { "words null", Words, TWmiValue::Null(), "[]" },
        { "words empty", Words, TWmiValue(TArray {}), "[]" },
        { "words of one", Words, TWmiValue(TArray { TWmiValue(7) }), "[7]" },
        { "words with a null element", Words, TWmiValue(TArray { TWmiValue::Null(), TWmiValue(3) }), "[3]" },
        { "words from a scalar", Words, TWmiValue(7),
          "error: Could not convert variant of type (Number) into type (Array of Word)" },
        { "texts", Texts, TWmiValue(TArray { TWmiValue("a"), TWmiValue::Null(), TWmiValue("b") }),
          "[\"a\",\"b\"]" },
    };
    for (const TRow& row : rows) {
        // The trace names the row in a failure message, and EXPECT lets the remaining rows run
        // after one has failed.
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(row.Convert(row.Value), row.Expected);
    }
}

TEST(PrinterDetailsConverters, CimDateTimesAreReadAsWrittenAndRefusedWhereADigitIsMissing)
{
    const std::string invalid = "error: '";
    struct TRow
    {
        const char* Name;
        TWmiValue Value;
        std::string Expected;
    };
    // The first 14 characters decide the result: year, month, day, hour, minute and second. With
    // 14 the value is read, with 13 it is refused. A date of zeros is accepted and gives
    // 1899-12-30, while asterisks in the same place are an error.
    const std::vector<TRow> rows = {
        { "null", TWmiValue::Null(), "null" },
        // The offset is not applied.
        { "date and time", TWmiValue("20200131142530.000000+060"), "\"2020-01-31T14:25:30.000Z\"" },
        { "time alone", TWmiValue("00000000142530.000000+000"), "\"1899-12-30T14:25:30.000Z\"" },
        { "only the fields the pattern reads", TWmiValue("20200131142530"), "\"2020-01-31T14:25:30.000Z\"" },
        { "one character short", TWmiValue("2020013114253"),
          "error: '2020013114253' is not a valid date and time" },
        { "letters in the date", TWmiValue("2020AB31142530.000000+000"),
          "error: '2020AB31142530.000000+000' is not a valid date and time" },
        { "unset fields", TWmiValue("********142530.000000+000"),
          "error: '********142530.000000+000' is not a valid date and time" },
        { "month 13", TWmiValue("20201331142530.000000+000"),
          "error: '20201331142530.000000+000' is not a valid date and time" },
        { "hour 24", TWmiValue("20200131242530.000000+000"),
          "error: '20200131242530.000000+000' is not a valid date and time" },
        { "a number", TWmiValue(20200131),
          "error: Could not convert variant of type (Number) into type (Date)" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Date(row.Value), row.Expected);
    }
}

TEST(PrinterDetailsLanguages, CodesHaveTheirNamesAndCodesOutsideTheTableHaveNone)
{
    // Codes 0 and 51 lie just outside the named range of 1 to 50 and give an empty string, not an
    // exception. The lookups in between catch a table that has slipped by an entry.
    EXPECT_EQ(PrinterLanguageName(0), "");
    EXPECT_EQ(PrinterLanguageName(1), "Other");
    EXPECT_EQ(PrinterLanguageName(3), "PCL");
    EXPECT_EQ(PrinterLanguageName(6), "PS");
    EXPECT_EQ(PrinterLanguageName(16), "MODCA/DODCA");
    EXPECT_EQ(PrinterLanguageName(41), "TIFF");
    EXPECT_EQ(PrinterLanguageName(48), "XPS");
    EXPECT_EQ(PrinterLanguageName(50), "PCLXL");
    EXPECT_EQ(PrinterLanguageName(51), "");
    EXPECT_EQ(PrinterLanguageName(65535), "");
}

TEST(PrinterDetailsRecord, AnObjectFillsTheFieldsOfItsPropertiesAndTheLanguageNames)
{
    TWmiObject object("Win32_Printer");
    object.Set("Caption", "Office");
    object.Set("Name", "Office");
    object.Set("Default", true);
    // Two of these codes have names and two have none. The unnamed ones still yield empty strings,
    // so the names array keeps the length and order of the codes.
    object.Set("LanguagesSupported", TArray { TWmiValue(6), TWmiValue(3), TWmiValue(0), TWmiValue(51) });
    object.Set("InstallDate", TWmiValue::Null());
    // Given a real value so that the null expected below proves the property is ignored, not
    // merely absent.
    object.Set("Status", "OK");
    object.Set("HorizontalResolution", TWmiValue(600));
    object.Set("PrinterPaperNames", TArray { TWmiValue("A4") });
    // The record is const, and a const lookup in nlohmann::json requires the key to exist. The
    // null checks below therefore rely on ToJSON writing a key for unset fields too.
    const Json record = ExtendedInfoOfObject(object, false).ToJSON();
    EXPECT_EQ(record["Name"], "Office");
    EXPECT_EQ(record["IsDefault"], true);
    EXPECT_EQ(record["LanguagesSupported"], Json::parse("[6, 3, 0, 51]"));
    EXPECT_EQ(record["LanguagesSupportedNames"], Json::parse(R"(["PS", "PCL", "", ""])"));
    EXPECT_TRUE(record["InstallDate"].is_null());
    // Never read, whatever the object holds.
    EXPECT_TRUE(record["Status"].is_null());
    EXPECT_TRUE(record["Icon"].is_null());
    EXPECT_EQ(record["HorizontalResolution"], 600);
    EXPECT_EQ(record["PrinterPaperNames"], Json::parse(R"(["A4"])"));
    EXPECT_TRUE(record["Location"].is_null());

    // One value that does not convert fails the whole record.
    object.Set("StartTime", "bad");
    // The object converted without error a moment ago, so StartTime is the only possible cause of
    // the exception. ADD_FAILURE catches the case where nothing is thrown.
    try {
        ExtendedInfoOfObject(object, false);
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        EXPECT_STREQ(e.what(), "'bad' is not a valid date and time");
    }
}

} // namespace
} // namespace lark
