// Stateless helpers used all over the system: text cutting and trimming, address checks, byte
// order, ISO 8601 time stamps, temporary names and the program's own version.
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/JsonText.h"

namespace lark {

class TStream;

// A calendar date and time to the millisecond with no zone attached: whoever fills it decides
// whether it holds UTC or local time. Signed 64-bit milliseconds, so dates long before 1970
// (down to 1899-12-30 and beyond) are fine.
using TDateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Text. Only the space character (code 32) counts as a blank; tabs and line breaks stay.
std::string TrimSpaces(std::string_view text);
std::string TrimLeadingSpaces(std::string_view text);
std::string TrimTrailingSpaces(std::string_view text);
// Trims spaces, tabs, CR and LF: for lines of files that people edit.
std::string TrimWhiteSpace(std::string_view text);

// The part before / after the first occurrence of delimiter; the whole text when the delimiter
// does not occur (an empty delimiter never occurs).
std::string TextBefore(std::string_view text, std::string_view delimiter);
std::string TextAfter(std::string_view text, std::string_view delimiter);

// Returns TextBefore(text) and replaces text by TextAfter(text); when the delimiter does not occur
// the whole text is returned and text becomes empty.
std::string CutFirstToken(std::string& text, std::string_view delimiter);
// CutFirstToken, then both the token and the remaining text are trimmed of spaces.
std::string CutFirstTokenTrimmed(std::string& text, std::string_view delimiter);

// "true" or "false".
std::string BoolToText(bool value);
// The text with A-Z turned into a-z; other bytes (UTF-8 included) stay as they are.
std::string LowerCaseAscii(std::string_view text);
inline char LowerCaseAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Equal when the texts differ at most in the case of A-Z.
bool SameText(std::string_view a, std::string_view b);

// Escapes a value for a single- or double-quoted WQL string literal: backslashes are doubled,
// then ' and " get a backslash in front.
std::string EscapeWQLString(std::string_view text);

// The request path of a URL: the text itself when it begins with "/"; otherwise the path of
// ParseURL(text, true) followed by "?" and the query when there is one ("/" for an empty path).
// The anchor is dropped. Throws EConvertError when the text cannot be split as a URL.
std::string ExtractURLPath(std::string_view url);

// Checks.
// True for 1 or more decimal digits whose value is 0..255 (leading zeros allowed).
// A strict decimal number: 1 to 10 ASCII digits, no sign, blanks or other forms (so it cannot
// overflow). Leaves value unchanged when the text is not one.
bool ParseDecimalDigits(std::string_view text, std::int64_t& value);
bool IsByteNumber(std::string_view text);
// True for four "."-separated parts that each pass IsByteNumber after trimming spaces.
bool IsIPv4Address(std::string_view text);
// True when six ":"-separated pairs of upper-case hexadecimal digits (0-9, A-F) occur anywhere in
// the text.
bool IsMACAddress(std::string_view text);

// Bytes.
// 8 bytes, least significant first.
std::vector<std::uint8_t> Int64ToBytes(std::int64_t value);
// The little-endian value of exactly 4 bytes; 0 for any other length.
std::uint32_t BytesToLongWord(const std::vector<std::uint8_t>& bytes);
// The whole stream from position 0. Throws EStreamError when the stream ends before its size.
std::vector<std::uint8_t> StreamToBytes(TStream& stream);

// Time, names and version.
// "yyyy-mm-ddThh:nn:ss.zzzZ" of the value as stored. With isUTC false the "Z" is replaced by the
// machine's current UTC offset ("-05:00", "+05:30"), unless that offset is 0.
std::string DateTimeToISO8601(TDateTime value, bool isUTC);
// prefix ("tmp" when empty) followed by the 32 upper-case hexadecimal digits of a new random
// GUID. The GUID comes from the OpenSSL random generator, so names cannot be guessed.
std::string NewTempName(std::string_view prefix = {});
// The program's version as "a.b.c.d" and "a.b".
std::string GetFileVersionText();
std::string GetFileVersionShort();
// {"version": GetFileVersionText(), "os": "Linux", "arch": the machine's architecture}.
Json GetClientAppInfo();

} // namespace lark
