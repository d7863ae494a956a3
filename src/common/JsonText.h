// The JSON text form that every message to a page uses:
//   { "name" : value, "other" : [1, 2] }   {}   []
// Strings escape '"' and '\', write \b \t \n \f \r, other controls as \u00XX (upper-case hex),
// leave '/' alone and keep UTF-8 as it is. Bytes that are not valid UTF-8 never make invalid
// text: each byte of an invalid sequence becomes the character with that code (U+0080..U+00FF).
// Never throws for any value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lark {

using Json = nlohmann::ordered_json;

// The spaced form above.
std::string ToJSONText(const Json& value);
// Compact form ({"a":1,"b":[1,2]}) with the same string rules, for files other programs read and
// for ids given as JSON values other than strings and integers.
std::string ToCompactJSONText(const Json& value);
// Text with invalid UTF-8 sequences replaced as described above; valid text is returned unchanged.
std::string SanitizeUTF8(std::string_view text);

} // namespace lark
