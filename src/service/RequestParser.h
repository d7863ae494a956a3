// ParseRequest: the JSON of a text request, with an id too large for 64 bits kept as its digits.
#pragma once

#include <string>

#include "common/JsonText.h"

namespace lark {

// The request object, or a discarded value when the text is not JSON. Builds the same DOM as
// Json::parse, except that an integer too large for 64 bits in the top-level "id" keeps its digits
// (as a string) instead of becoming a rounded float. Never throws for bad text. Any thread.
Json ParseRequest(const std::string& text);

} // namespace lark
