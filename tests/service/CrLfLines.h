// Splitting texts whose lines end with CR LF, for the tests of PEM texts.
#pragma once

#include <string>
#include <vector>

namespace lark::test {

// The lines between CR LF pairs; the text after the last pair is the last line (empty when the
// text ends with CR LF). A bare LF stays inside its line.
inline std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return lines;
        at = end + 2;
    }
}

} // namespace lark::test
