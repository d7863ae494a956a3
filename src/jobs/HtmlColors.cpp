/*
 * Reads an HTML colour by cutting the text down to its leading identifier characters, checking
 * their count and kind, and only then turning them into three bytes.
 */
#include "jobs/HtmlColors.h"

#include <algorithm>

namespace lark {

namespace {

// The caller must have checked c with IsHexDigit; anything not matched above is taken as A to F.
std::uint32_t HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint32_t>(c - 'a' + 10);
    return static_cast<std::uint32_t>(c - 'A' + 10);
}

} // namespace

bool IsIdentChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::uint32_t HtmlColorToColor(const std::string& text, int& length, std::uint32_t defaultColor)
{
    std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    digits.erase(std::find_if_not(digits.begin(), digits.end(), IsIdentChar), digits.end());
    // Set before the check, so a refused text reports its count too: "12345" gives 5 and the
    // default colour.
    length = static_cast<int>(digits.size());
    if ((length != 3 && length != 6) || !std::all_of(digits.begin(), digits.end(), IsHexDigit))
        return defaultColor;
    std::uint32_t color = 0;
    for (int i = 0; i < 3; ++i) {
        // Times 17 doubles a digit: F is 15 * 17 = 255, so F80 gives 255, 136, 0.
        const std::uint32_t value = length == 6 ? HexValue(digits[2 * i]) * 16 + HexValue(digits[2 * i + 1])
                                                : HexValue(digits[i]) * 17;
        color = (color << 8) | value;
    }
    return color;
}

} // namespace lark
