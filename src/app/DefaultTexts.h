// The texts of the tray window, the site question and the start-up boxes, by their UI string
// names: the current texts of the UI string table (English until a language file is read). GUI
// thread.
#pragma once

#include <string>
#include <string_view>

namespace lark {

// The current text of a UI string name; the name itself for a name not listed.
std::string DefaultUIText(std::string_view name);

// text with every "%s" and "[PORT]" replaced by value, as plain text: a translated text never
// reaches a printf-style formatter, so a stray "%n" or "%d" in it stays as written.
std::string SubstitutePort(std::string text, const std::string& value);

} // namespace lark
