// Colours written as in HTML ("#F80", "FF8800") and the character classes their parser uses.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lark {

// 0-9, A-Z, a-z and "_".
bool IsIdentChar(char c);
// 0-9, A-F and a-f.
bool IsHexDigit(char c);

// The colour 0xRRGGBB of six or three hexadecimal digits after an optional "#" (three digits are
// doubled: F80 is FF8800); the text stops at its first character that is not an identifier
// character. Anything else gives defaultColor. length receives the count of the characters
// taken as the colour's digits (0 for an empty text).
std::uint32_t HtmlColorToColor(const std::string& text, int& length, std::uint32_t defaultColor);

} // namespace lark
