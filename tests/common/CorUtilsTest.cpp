#include "common/CorUtils.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include <sys/utsname.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Stream.h"
#include "lark/Version.h"

namespace lark {
namespace {

using namespace std::chrono;

TEST(CorUtilsText, TrimKeepsTabsAndLineBreaks)
{
    EXPECT_EQ(TrimSpaces("  a b  "), "a b");
    EXPECT_EQ(TrimSpaces("\ta "), "\ta");
    EXPECT_EQ(TrimSpaces(" a\n"), "a\n");
    EXPECT_EQ(TrimSpaces("    "), "");
    EXPECT_EQ(TrimLeadingSpaces("  a  "), "a  ");
    EXPECT_EQ(TrimTrailingSpaces("  a  "), "  a");
    EXPECT_EQ(TrimWhiteSpace("\t a b\r\n"), "a b");
    EXPECT_EQ(TrimWhiteSpace(" \r\n\t"), "");
}

TEST(CorUtilsText, BeforeAfterAndCutTable)
{
    struct Row
    {
        const char* text;
        const char* delimiter;
        const char* before;
        const char* after;
        const char* cutRest; // what CutFirstToken leaves in the variable
    };
    const Row rows[] = {
        { "abc", ".", "abc", "abc", "" }, // no delimiter: whole text, variable emptied
        { "a.b.c", ".", "a", "b.c", "b.c" }, // first occurrence only
        { "a.", ".", "a", "", "" }, // ends in the delimiter
        { ".a", ".", "", "a", "a" }, // starts with it
        { "key::value", "::", "key", "value", "value" }, // delimiter of several characters
        { "abc", "", "abc", "abc", "" }, // an empty delimiter never occurs
        { "", ".", "", "", "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " / " + row.delimiter);
        EXPECT_EQ(TextBefore(row.text, row.delimiter), row.before);
        EXPECT_EQ(TextAfter(row.text, row.delimiter), row.after);
        std::string text = row.text;
        EXPECT_EQ(CutFirstToken(text, row.delimiter), row.before);
        EXPECT_EQ(text, row.cutRest);
    }
}

TEST(CorUtilsText, CutFirstTokenTrimmedTrimsBothParts)
{
    std::string text = "  a  , b , c  ";
    EXPECT_EQ(CutFirstTokenTrimmed(text, ","), "a");
    EXPECT_EQ(text, "b , c");
    EXPECT_EQ(CutFirstTokenTrimmed(text, ","), "b");
    EXPECT_EQ(CutFirstTokenTrimmed(text, ","), "c");
    EXPECT_EQ(text, "");
}

TEST(CorUtilsText, BoolToText)
{
    EXPECT_EQ(BoolToText(true), "true");
    EXPECT_EQ(BoolToText(false), "false");
}

TEST(CorUtilsText, EscapeWQLString)
{
    EXPECT_EQ(EscapeWQLString("plain"), "plain");
    EXPECT_EQ(EscapeWQLString("a'b"), "a\\'b");
    EXPECT_EQ(EscapeWQLString("a\"b"), "a\\\"b");
    EXPECT_EQ(EscapeWQLString("\\\\srv\\p"), "\\\\\\\\srv\\\\p");
    // A backslash before a quote is doubled, and the quote escaped on its own.
    EXPECT_EQ(EscapeWQLString("x\\'"), "x\\\\\\'");
}

TEST(CorUtilsText, ExtractURLPath)
{
    const std::pair<const char*, const char*> rows[] = {
        { "/setLARKInstance?user=a&port=1", "/setLARKInstance?user=a&port=1" }, // unchanged
        { "/", "/" },
        { "https://localhost:8181/a/b?x=1#top", "/a/b?x=1" }, // query kept, anchor dropped
        { "wss://localhost:8181", "/" }, // empty path
        { "wss://localhost:8181?x=1", "/?x=1" },
        { "getClientAppInfo", "/getClientAppInfo" }, // a single name is the path
        { "", "/" },
    };
    for (const auto& [url, path] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(ExtractURLPath(url), path);
    }
}

TEST(CorUtilsChecks, IsByteNumber)
{
    for (const char* text : { "0", "255", "007", "0000000000000000000000000000255" })
        EXPECT_TRUE(IsByteNumber(text)) << text;
    for (const char* text : { "256", "", "+1", "-0", "$FF", "0xFF", " 1", "1 ", "1.0", "99999999999",
                              "18446744073709551617", "4294967296" })
        EXPECT_FALSE(IsByteNumber(text)) << text;
}

TEST(CorUtilsChecks, IsIPv4Address)
{
    for (const char* text : { "192.168.1.1", "1.2.3.04", " 1 . 2 . 3 . 4 ", "0.0.0.0", "255.255.255.255" })
        EXPECT_TRUE(IsIPv4Address(text)) << text;
    for (const char* text : { "192.168.1", "1.2.3.4.5", "1..2.3", "1.2.3.", "256.1.1.1", "a.b.c.d", "",
                              "1.2.3.4\t", "localhost" })
        EXPECT_FALSE(IsIPv4Address(text)) << text;
}

TEST(CorUtilsChecks, IsMACAddress)
{
    for (const char* text : { "00:1A:7D:DA:71:13", "bt://00:1A:7D:DA:71:13/x", "0:00:1A:7D:DA:71:13",
                              "00:1A:7D:DA:71:13:FF", "x01:23:45:67:89:ABx" })
        EXPECT_TRUE(IsMACAddress(text)) << text;
    for (const char* text : { "00:1a:7d:da:71:13", "00:1A:7D:DA:71", "00-1A-7D-DA-71-13", "001A7DDA7113",
                              "00:1A:7D:DA:71:1G", "0:1A:7D:DA:71:13", "" })
        EXPECT_FALSE(IsMACAddress(text)) << text;

    // A near match followed by the real one further on, inside a long text.
    std::string longText(100000, ':');
    longText += "00:1A:7D:DA:71:1x 00:1A:7D:DA:71:13";
    EXPECT_TRUE(IsMACAddress(longText));
    EXPECT_FALSE(IsMACAddress(std::string(100000, 'A')));
}

TEST(CorUtilsBytes, ByteOrder)
{
    EXPECT_EQ(Int64ToBytes(0x0102030405060708),
              (std::vector<std::uint8_t> { 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01 }));
    EXPECT_EQ(Int64ToBytes(-2),
              (std::vector<std::uint8_t> { 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }));

    EXPECT_EQ(BytesToLongWord({ 0x01, 0x00, 0x00, 0x00 }), 1u);
    EXPECT_EQ(BytesToLongWord({ 0x78, 0x56, 0x34, 0x12 }), 0x12345678u);
    EXPECT_EQ(BytesToLongWord({ 0xFF, 0xFF, 0xFF, 0xFF }), 4294967295u);
    EXPECT_EQ(BytesToLongWord({ 0x01, 0x00, 0x00 }), 0u);
    EXPECT_EQ(BytesToLongWord({ 0x01, 0x00, 0x00, 0x00, 0x00 }), 0u);
    EXPECT_EQ(BytesToLongWord({}), 0u);
}

// A stream that hands out at most maxChunk bytes per read and may claim more bytes than it has.
class TChunkedStream : public TStream
{
public:
    TChunkedStream(std::vector<std::uint8_t> bytes, std::size_t maxChunk, std::int64_t claimedSize = -1)
        : FBytes(std::move(bytes)), FMaxChunk(maxChunk),
          FClaimedSize(claimedSize < 0 ? static_cast<std::int64_t>(FBytes.size()) : claimedSize)
    {
    }
    std::int64_t GetSize() override { return FClaimedSize; }
    std::size_t Read(void* buffer, std::size_t count) override
    {
        const std::size_t n = std::min({ count, FMaxChunk, FBytes.size() - FPosition });
        std::copy_n(FBytes.begin() + static_cast<std::ptrdiff_t>(FPosition), n,
                    static_cast<std::uint8_t*>(buffer));
        FPosition += n;
        return n;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        auto position = static_cast<std::int64_t>(FPosition);
        switch (origin) {
        case TSeekOrigin::soBeginning:
            position = offset;
            break;
        case TSeekOrigin::soCurrent:
            position += offset;
            break;
        case TSeekOrigin::soEnd:
            position = static_cast<std::int64_t>(FBytes.size()) + offset;
            break;
        }
        FPosition = static_cast<std::size_t>(
            std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(FBytes.size())));
        return static_cast<std::int64_t>(FPosition);
    }

private:
    std::vector<std::uint8_t> FBytes;
    std::size_t FMaxChunk;
    std::int64_t FClaimedSize;
    std::size_t FPosition = 0;
};

TEST(CorUtilsBytes, StreamToBytesReadsFromTheStartThroughShortReads)
{
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    TChunkedStream stream(data, 3);
    stream.SetPosition(500);
    EXPECT_EQ(StreamToBytes(stream), data);

    TChunkedStream empty({}, 3);
    EXPECT_TRUE(StreamToBytes(empty).empty());
}

TEST(CorUtilsBytes, StreamToBytesThrowsWhenTheStreamEndsEarly)
{
    TChunkedStream stream({ 1, 2, 3 }, 2, 10);
    EXPECT_THROW(StreamToBytes(stream), EStreamError);
}

TDateTime MakeDateTime(year_month_day date, int h, int m, int s, int ms)
{
    return TDateTime(sys_days(date)) + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
}

// Sets TZ for one test and puts the old value back afterwards.
class CorUtilsTimeZone : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("TZ"))
            FOldTZ = old;
    }
    void TearDown() override
    {
        if (FOldTZ)
            setenv("TZ", FOldTZ->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void SetZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> FOldTZ;
};

TEST_F(CorUtilsTimeZone, UTCTextIsWrittenAsStoredInEveryZone)
{
    const TDateTime value = MakeDateTime(2024y / January / 2, 3, 4, 5, 6);
    for (const char* zone : { "UTC0", "EST5", "IST-5:30" }) {
        SetZone(zone);
        EXPECT_EQ(DateTimeToISO8601(value, true), "2024-01-02T03:04:05.006Z") << zone;
    }
}

TEST_F(CorUtilsTimeZone, DateTable)
{
    SetZone("UTC0");
    const std::pair<TDateTime, const char*> rows[] = {
        { MakeDateTime(1899y / December / 30, 0, 0, 0, 0), "1899-12-30T00:00:00.000Z" },
        { MakeDateTime(1970y / January / 1, 0, 0, 0, 0) - milliseconds(1), "1969-12-31T23:59:59.999Z" },
        { MakeDateTime(2000y / February / 29, 23, 59, 59, 999), "2000-02-29T23:59:59.999Z" },
        { MakeDateTime(1600y / March / 1, 12, 0, 0, 0), "1600-03-01T12:00:00.000Z" },
        { MakeDateTime(9999y / December / 31, 23, 59, 59, 999), "9999-12-31T23:59:59.999Z" },
    };
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(DateTimeToISO8601(value, true), text);
        EXPECT_EQ(DateTimeToISO8601(value, false), text); // offset 0 keeps the "Z"
    }
}

TEST_F(CorUtilsTimeZone, LocalTextCarriesTheCurrentOffset)
{
    const TDateTime value = MakeDateTime(2024y / January / 2, 3, 4, 5, 6);
    SetZone("EST5");
    EXPECT_EQ(DateTimeToISO8601(value, false), "2024-01-02T03:04:05.006-05:00");
    SetZone("IST-5:30");
    EXPECT_EQ(DateTimeToISO8601(value, false), "2024-01-02T03:04:05.006+05:30");
}

TEST(CorUtilsNames, NewTempNameForm)
{
    const auto isUpperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    const std::pair<const char*, const char*> rows[] = { { "", "tmp" }, { "pfg", "pfg" }, { "raw", "raw" } };
    for (const auto& [prefix, expected] : rows) {
        const std::string name = NewTempName(prefix);
        const std::string prefixText = expected;
        ASSERT_EQ(name.size(), prefixText.size() + 32) << name;
        EXPECT_EQ(name.substr(0, prefixText.size()), prefixText);
        const std::string digits = name.substr(prefixText.size());
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), isUpperHex)) << name;
        EXPECT_EQ(digits[12], '4') << "a random (version 4) GUID: " << name;
        EXPECT_NE(std::string("89AB").find(digits[16]), std::string::npos) << name;
    }
    EXPECT_EQ(NewTempName().substr(0, 3), "tmp");
}

TEST(CorUtilsNames, NewTempNamesDiffer)
{
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i)
        names.insert(NewTempName());
    EXPECT_EQ(names.size(), 1000u);
}

TEST(CorUtilsVersion, VersionTexts)
{
    EXPECT_EQ(GetFileVersionText(), version::Text);
    EXPECT_EQ(GetFileVersionShort(), std::to_string(version::Major) + "." + std::to_string(version::Minor));

    const Json info = GetClientAppInfo();
    ASSERT_TRUE(info.is_object());
    utsname names {};
    ASSERT_EQ(uname(&names), 0);
    const Json expected = { { "version", version::Text }, { "os", "Linux" }, { "arch", names.machine } };
    EXPECT_EQ(info.dump(), expected.dump()); // keys in this order
#if defined(__x86_64__)
    EXPECT_EQ(info["arch"], "x86_64");
#endif
}

} // namespace
} // namespace lark
