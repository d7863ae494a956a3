// The failure texts of the printer object and its back end; printers/ only.
#pragma once

#include <string>
#include <string_view>

namespace lark {

// The format with its "%s" replaced by the text as it stands: the text is never a format.
inline std::string FailureText(const char* format, std::string_view text)
{
    std::string out = format;
    const auto at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, text);
    return out;
}

} // namespace lark
