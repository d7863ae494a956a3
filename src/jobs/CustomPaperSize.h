// Papers of free size named as text, "Custom.<width>x<height>[mm|cm|in]", and the reversal of page
// lists. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

enum class TPaperUnit : std::int32_t
{
    puMillimetre = 0,
    puCentimetre = 1,
    puInch = 2
};

// True when the whole text matches ^Custom\.([0-9]+(\.[0-9]+)?)x([0-9]+(\.[0-9]+)?)(mm|cm|in)?$
// (case-sensitive, no blanks). Never throws.
bool IsCustomPaperSize(std::string_view text);

// One custom paper. Shared by the settings of a file and the printers made from them, and
// converted in place: a reader converts to the unit it needs right before reading the sizes.
class TCustomPaperSize
{
public:
    // Parses a custom paper name; the unit is inches when the name gives none. The numbers are
    // read with "." as the decimal separator whatever the locale; a number too large for a double
    // becomes infinity, which the rounding to printer units refuses. Throws ELarkError
    // ("Invalid custom paper format") for a text that does not match.
    explicit TCustomPaperSize(std::string_view text);

    // Converts both sizes to the target unit and returns this object.
    TCustomPaperSize& ConvertTo(TPaperUnit target);

    double Width = 0;
    double Height = 0;
    TPaperUnit Unit = TPaperUnit::puInch;
};

// A new list with the items in reverse order; the given list is not changed.
std::vector<std::string> ReverseStringList(const std::vector<std::string>& list);

} // namespace lark
