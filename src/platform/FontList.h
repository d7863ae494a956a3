// The font families of the screen fonts, through fontconfig. Any thread.
#pragma once

#include <string>
#include <vector>

namespace lark {

// One font as the family list sees it: a family name and its foundry ("" when none is known).
struct TFontFace
{
    std::string Family;
    std::string Foundry;
};

// The family names of the installed fonts as the GUI's font database lists them: the first family
// name of every font and the narrower families it also belongs to (a further name in the same
// language with a style of its own, such as "DejaVu Sans Condensed"; names in other languages are
// aliases and stay out), each family once (names that differ in case alone count as one, the first
// spelling met wins), sorted without regard to case, plus the generic families "Monospace",
// "Sans Serif" and "Serif" that the GUI offers on every system. A family made by several foundries
// is listed once for each, as "Family [Foundry]", in the order the foundries were met. Empty when
// fontconfig cannot be set up.
std::vector<std::string> GetFontFamilies();

// The merging and ordering over the fonts in fontconfig's order (what GetFontFamilies collects).
std::vector<std::string> SortFontFamilies(const std::vector<TFontFace>& faces);

} // namespace lark
