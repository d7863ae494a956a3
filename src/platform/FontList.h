// The font families of the screen fonts, through fontconfig. Any thread.
#pragma once

#include <string>
#include <vector>

namespace lark {

// The family names of the installed fonts as the GUI's font database lists them: the first family
// name of every font, each family once (names that differ in case alone count as one, the first
// spelling met wins), sorted without regard to case, plus the generic families "Monospace",
// "Sans Serif" and "Serif" that the GUI offers on every system. Empty when fontconfig cannot be
// set up.
std::vector<std::string> GetFontFamilies();

// The same rules over a given list of first family names, in any order (what GetFontFamilies
// gets from fontconfig). Apart so that tests can check the ordering and merging.
std::vector<std::string> SortFontFamilies(std::vector<std::string> names);

} // namespace lark
