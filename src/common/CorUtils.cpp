// Stateless text, byte, time, name and version helpers.
#include "common/CorUtils.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <openssl/rand.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/Stream.h"
#include "common/UrlParser.h"
#include "lark/Version.h"

namespace lark {

std::string TrimLeadingSpaces(std::string_view text)
{
    // Only the space character counts; a leading tab or line break stops the trimming. A text of
    // nothing but spaces gives npos and so an empty result.
    const auto first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string TrimTrailingSpaces(std::string_view text)
{
    // The position is that of the last kept character, hence the + 1 below: "ab  " gives 1 and
    // keeps 2 characters.
    const auto last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string() : std::string(text.substr(0, last + 1));
}

std::string TrimSpaces(std::string_view text)
{
    return TrimTrailingSpaces(TrimLeadingSpaces(text));
}

std::string TrimWhiteSpace(std::string_view text)
{
    // Also takes tabs and line breaks, unlike TrimSpaces.
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    // Cannot be npos here, since a non-blank character was already found.
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string TextBefore(std::string_view text, std::string_view delimiter)
{
    // A search for an empty delimiter would succeed at position 0 and return nothing; treating it
    // as absent returns the whole text instead.
    const auto pos = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    return std::string(pos == std::string_view::npos ? text : text.substr(0, pos));
}

std::string TextAfter(std::string_view text, std::string_view delimiter)
{
    const auto pos = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    // Splits at the first match: "a=b=c" with "=" gives "b=c". Without a match the whole text
    // comes back, as in TextBefore, so a caller that must know whether the delimiter was there has
    // to check for itself.
    return std::string(pos == std::string_view::npos ? text : text.substr(pos + delimiter.size()));
}

std::string CutFirstToken(std::string& text, std::string_view delimiter)
{
    const auto pos = delimiter.empty() ? std::string::npos : text.find(delimiter);
    if (pos == std::string::npos) {
        // The last token: the rest of the text is handed over and text is left empty, which lets a
        // caller loop until nothing remains. The clear is needed because a moved-from string has
        // no specified content.
        std::string token = std::move(text);
        text.clear();
        return token;
    }
    std::string token = text.substr(0, pos);
    // The delimiter goes with the token. Two in a row yield an empty token: "a,,b" gives "a", ""
    // and "b".
    text.erase(0, pos + delimiter.size());
    return token;
}

std::string CutFirstTokenTrimmed(std::string& text, std::string_view delimiter)
{
    // Cuts first and trims afterwards, so the delimiter is searched in the untrimmed text. " a , b
    // " with "," returns "a" and leaves "b".
    std::string token = TrimSpaces(CutFirstToken(text, delimiter));
    text = TrimSpaces(text);
    return token;
}

std::string BoolToText(bool value)
{
    return value ? "true" : "false";
}

std::string LowerCaseAscii(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = LowerCaseAscii(c);
    return result;
}

bool SameText(std::string_view a, std::string_view b)
{
    // Besides being quick, this keeps b[i] within bounds in the loop, which runs to the size of a.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerCaseAscii(a[i]) != LowerCaseAscii(b[i]))
            return false;
    return true;
}

std::string EscapeWQLString(std::string_view text)
{
    // One pass gives the same result as doubling the backslashes first and then escaping quotes.
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Puts a backslash before a backslash or either quote: O'Neil becomes O\'Neil. Applying it
        // to text that is already escaped would escape it again.
        if (c == '\\' || c == '\'' || c == '"')
            result += '\\';
        result += c;
    }
    return result;
}

std::string ExtractURLPath(std::string_view url)
{
    // Already a path: returned untouched, query included, without going through ParseURL.
    if (!url.empty() && url[0] == '/')
        return std::string(url);
    const TURLParts parts = ParseURL(url, true);
    // An empty path becomes "/", so the result is never empty; with the parameters "x=1" it is
    // "/?x=1".
    std::string path = parts.Path.empty() ? "/" : parts.Path;
    if (!parts.Parameters.empty())
        path += "?" + parts.Parameters;
    return path;
}

bool ParseDecimalDigits(std::string_view text, std::int64_t& value)
{
    // Ten digits reach at most 9999999999, which fits 64 bits with room to spare, so the loop
    // needs no overflow check. Leading zeros count towards the ten. A caller with a narrower type
    // must still check the range.
    if (text.empty() || text.size() > 10)
        return false;
    std::int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    // Set only on success; after a false return value keeps what it had.
    value = result;
    return true;
}

bool IsByteNumber(std::string_view text)
{
    // Needed because the loop would accept an empty text as 0.
    if (text.empty())
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return false; // stops before a long digit string could overflow
    }
    return true;
}

bool IsIPv4Address(std::string_view text)
{
    std::string rest(text);
    // Takes three parts off the front and leaves the fourth in rest. "1.2.3" fails because nothing
    // is left for the last check, "1.2.3.4.5" because the rest is "4.5" and a dot is no digit.
    // Spaces around the parts are tolerated, so "10 . 0.0.1" passes.
    for (int part = 0; part < 3; ++part) {
        if (!IsByteNumber(CutFirstTokenTrimmed(rest, ".")))
            return false;
    }
    return IsByteNumber(TrimSpaces(rest));
}

bool IsMACAddress(std::string_view text)
{
    // Same as an unanchored search for ([0-9A-F]{2}):...:([0-9A-F]{2}) (six pairs), without a
    // regular-expression engine that could blow up on long texts.
    constexpr std::size_t length = 17; // "01:23:45:67:89:AB"
    // Upper case only: a caller with lower-case digits has to convert them first.
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (text.size() < length)
        return false;
    // Tries each start that leaves room for 17 characters, so an address inside a longer text is
    // found too. The work per start is bounded by 17 comparisons.
    for (std::size_t start = 0; start + length <= text.size(); ++start) {
        bool match = true;
        for (std::size_t i = 0; i < length && match; ++i) {
            const char c = text[start + i];
            // Positions 2, 5, 8, 11 and 14 hold the colons, the others hex digits.
            match = (i % 3 == 2) ? c == ':' : isHex(c);
        }
        if (match)
            return true;
    }
    return false;
}

std::vector<std::uint8_t> Int64ToBytes(std::int64_t value)
{
    // Unsigned, so that the right shift brings in zeros for negative values too. The lowest byte
    // comes first: 258 gives 02 01 and six zero bytes, -1 gives eight FF.
    auto bits = static_cast<std::uint64_t>(value);
    std::vector<std::uint8_t> bytes(8);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
    return bytes;
}

std::uint32_t BytesToLongWord(const std::vector<std::uint8_t>& bytes)
{
    // The 0 for a wrong length looks the same as four zero bytes; a caller that must tell them
    // apart checks the size first.
    if (bytes.size() != 4)
        return 0;
    // Lowest byte first, as in Int64ToBytes: 01 02 00 00 gives 513. The casts come before the
    // shifts because a byte would otherwise be promoted to int, whose sign bit the shift by 24
    // could reach.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
        | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::vector<std::uint8_t> StreamToBytes(TStream& stream)
{
    // Reads from the start wherever the stream stood, and does not restore the old position.
    stream.SetPosition(0);
    const std::int64_t size = stream.GetSize();
    // Checked before the cast below, which would turn a negative size into a huge allocation.
    if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max())
        throw EStreamError("Stream read error");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A stream may return fewer bytes than asked for; keep reading until the whole size is in.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t count = stream.Read(bytes.data() + done, bytes.size() - done);
        // The stream ended before its stated size. Without this the loop would never finish.
        if (count == 0)
            throw EStreamError("Stream read error");
        done += count;
    }
    return bytes;
}

namespace {

struct TCivilDate
{
    std::int64_t Year;
    unsigned Month;
    unsigned Day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's algorithm), in 64-bit
// arithmetic so that every value of TDateTime has a defined result.
TCivilDate CivilFromDays(std::int64_t days)
{
    // Moves the zero point to 0000-03-01. With years that start in March the leap day is the last
    // day of a year, so month lengths need no leap-year case.
    days += 719468;
    // Rounds down for negative days as well, which keeps dayOfEra between 0 and 146096. An era is
    // 400 years, 146097 days.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March = 0. Day 0 gives era 4, yearOfEra 369, dayOfYear 306 and monthIndex
    // 10, which is January 1st.
    const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February belong to the March-based year before, hence the 1: 369 + 4 * 400 + 1 =
    // 1970.
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return { year, month, day };
}

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor)
{
    // C++ division rounds towards zero, which would put moments before 1970 on the wrong day: -1 /
    // 86400000 is 0, but the day wanted is -1. Assumes a positive divisor.
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Minutes to add to local time to get UTC, now; 0 when the zone cannot be read.
long CurrentBiasMinutes()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    // tm_gmtoff counts seconds east of UTC, so the sign is turned: two hours ahead, 7200, gives
    // -120.
    return -local.tm_gmtoff / 60;
}

} // namespace

std::string DateTimeToISO8601(TDateTime value, bool isUTC)
{
    const std::int64_t totalMs = value.time_since_epoch().count();
    const std::int64_t days = FloorDiv(totalMs, 86400000);
    // Never negative, thanks to FloorDiv. One millisecond before 1970 gives day -1 and 86399999,
    // printed as 1969-12-31T23:59:59.999Z.
    const std::int64_t msOfDay = totalMs - days * 86400000;
    const TCivilDate date = CivilFromDays(days);

    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(date.Year), date.Month, date.Day,
                  static_cast<int>(msOfDay / 3600000), static_cast<int>(msOfDay / 60000 % 60),
                  static_cast<int>(msOfDay / 1000 % 60), static_cast<int>(msOfDay % 1000));
    std::string result(text);
    // With isUTC false the digits are not converted: the value is taken as local time and only its
    // suffix changes.
    if (isUTC)
        return result;

    // The offset of the current moment is used whatever the date of the value.
    const long bias = CurrentBiasMinutes();
    if (bias == 0)
        return result;
    const long absBias = bias < 0 ? -bias : bias;
    std::snprintf(text, sizeof text, "%.02d:%.02d", static_cast<int>(absBias / 60),
                  static_cast<int>(absBias % 60));
    // Overwrites the final "Z" with the sign, which is the opposite of the bias: -120 gives
    // "+02:00". The buffer can be reused for the offset because result already holds its own copy.
    result.back() = bias > 0 ? '-' : '+';
    return result + text;
}

std::string NewTempName(std::string_view prefix)
{
    std::array<unsigned char, 16> guid {};
    // A failure throws rather than going on with the zeroed array, which would give the same name
    // each time.
    if (RAND_bytes(guid.data(), static_cast<int>(guid.size())) != 1)
        throw ELarkError("Cannot create a GUID: the random generator failed");
    guid[6] = static_cast<unsigned char>((guid[6] & 0x0F) | 0x40); // version 4 (random)
    guid[8] = static_cast<unsigned char>((guid[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string name = prefix.empty() ? std::string("tmp") : std::string(prefix);
    // Adds 32 upper-case hex digits without dashes, high half of each byte first. Only the name is
    // made; no file is created or looked for.
    for (unsigned char byte : guid) {
        name += digits[byte >> 4];
        name += digits[byte & 0x0F];
    }
    return name;
}

std::string GetFileVersionText()
{
    return version::Text;
}

std::string GetFileVersionShort()
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", version::Major, version::Minor);
    return text;
}

Json GetClientAppInfo()
{
    utsname names {};
    // When uname fails "arch" is still present, as an empty text.
    const std::string arch = uname(&names) == 0 ? names.machine : "";
    Json info = Json::object();
    info["version"] = GetFileVersionText();
    info["os"] = "Linux";
    info["arch"] = arch;
    return info;
}

} // namespace lark
