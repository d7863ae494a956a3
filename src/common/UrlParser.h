// The system's URL parser: splits origins, device URIs, request targets and site entries into
// their parts. May be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lark {

// The parts of a URL. Texts are kept as written (no percent-decoding) except where noted.
struct TURLParts
{
    // Lower-cased; "http" when the text has no "scheme://".
    std::string Scheme;
    // The userinfo before "@": User up to its first ":", Password after it.
    std::string User, Password;
    // Lower-cased. An IPv6 address given in brackets is stored without the brackets.
    std::string Host;
    // 1..65535, or 0 when the URL names no port. A port text that is not a decimal number in
    // 1..65535 ("0", "65536", "x") is no port.
    int Port = 0;
    // Begins with "/" when present; empty when the URL has none.
    std::string Path;
    // The query after "?", without the "?".
    std::string Parameters;
    // The fragment after "#", without the "#".
    std::string Anchor;
    // A port text was written but is no port (Port is then 0); an empty one after ":" is none.
    bool InvalidPort = false;
};

// Splits url into its parts; the default port of a scheme is not filled in. A text without
// "scheme://" is read with scheme "http". After "scheme://" or a leading "//" comes the host.
// Otherwise, when singleNameIsPath is false the text starts with the host ("localhost:8080",
// "user@host/p"); when it is true the text before any "?" or "#" is the path ("foo/bar" gives
// the path "/foo/bar").
// Throws EConvertError when the host part cannot be read: an unclosed "[", text between "]" and
// the port, or blanks and control characters in the host.
TURLParts ParseURL(std::string_view url, bool singleNameIsPath = false);

// url as written with its "user:password@" removed, for showing device URIs; everything else is
// kept. A text that ParseURL(url, false) would read without userinfo comes back unchanged.
std::string URLWithoutCredentials(std::string_view url);

} // namespace lark
