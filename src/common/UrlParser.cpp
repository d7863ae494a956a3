// The system's URL parser.
#include "common/UrlParser.h"

#include <algorithm>

#include "common/CorUtils.h"
#include "common/Errors.h"

namespace lark {

namespace {

bool IsAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of a leading "scheme://" (scheme = ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")), else 0.
std::size_t SchemePrefixLength(std::string_view text)
{
    if (text.empty() || !IsAsciiAlpha(text[0]))
        return 0;
    std::size_t i = 1;
    while (i < text.size()
           && (IsAsciiAlpha(text[i]) || IsAsciiDigit(text[i]) || text[i] == '+' || text[i] == '-'
               || text[i] == '.'))
        ++i;
    if (text.substr(i, 3) != "://")
        return 0;
    return i + 3;
}

// 1..65535, else 0 (no port). Stops accumulating once out of range, so long texts cannot overflow.
int ParsePort(std::string_view text)
{
    if (text.empty())
        return 0;
    int value = 0;
    for (char c : text) {
        if (!IsAsciiDigit(c))
            return 0;
        value = value * 10 + (c - '0');
        if (value > 65535)
            return 0;
    }
    return value;
}

// A host must stay one plain token: blanks and control characters (a CR LF would split a site
// list line) and stray brackets are refused.
void CheckHost(std::string_view host)
{
    for (char c : host) {
        const auto code = static_cast<unsigned char>(c);
        if (code <= 0x20 || code == 0x7F)
            throw EConvertError("Invalid URL: blank or control character in the host");
        if (c == '[' || c == ']')
            throw EConvertError("Invalid URL: misplaced bracket in the host");
    }
}

void ParseHostPort(std::string_view hostPort, TURLParts& parts)
{
    std::string_view host;
    std::string_view port;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos)
            throw EConvertError("Invalid URL: unclosed \"[\" in the host");
        host = hostPort.substr(1, close - 1);
        const auto after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                throw EConvertError("Invalid URL: unexpected text after the IPv6 address");
            port = after.substr(1);
        }
    } else {
        const auto colon = hostPort.find(':');
        host = hostPort.substr(0, colon);
        if (colon != std::string_view::npos)
            port = hostPort.substr(colon + 1);
    }
    CheckHost(host);
    parts.Host = LowerCaseAscii(host);
    parts.Port = ParsePort(port);
    parts.InvalidPort = !port.empty() && parts.Port == 0;
}

void ParseAuthority(std::string_view authority, TURLParts& parts)
{
    // The last "@" ends the userinfo: passwords written unescaped may hold "@" themselves.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto userInfo = authority.substr(0, at);
        const auto colon = userInfo.find(':');
        parts.User = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos)
            parts.Password = std::string(userInfo.substr(colon + 1));
        authority = authority.substr(at + 1);
    }
    ParseHostPort(authority, parts);
}

// Where the authority of url begins when it is read with a host: after "scheme://" or "//",
// else at the start.
std::size_t AuthorityStart(std::string_view url)
{
    if (const auto length = SchemePrefixLength(url))
        return length;
    if (url.substr(0, 2) == "//")
        return 2;
    return 0;
}

} // namespace

TURLParts ParseURL(std::string_view url, bool singleNameIsPath)
{
    TURLParts parts;
    std::string_view rest = url;

    // The fragment and the query end everything before them, userinfo and host included.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.Anchor = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.Parameters = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    bool hasAuthority = true;
    if (const auto length = SchemePrefixLength(rest)) {
        parts.Scheme = LowerCaseAscii(rest.substr(0, length - 3));
        rest = rest.substr(length);
    } else {
        parts.Scheme = "http";
        if (rest.substr(0, 2) == "//")
            rest = rest.substr(2);
        else
            hasAuthority = !singleNameIsPath;
    }

    if (hasAuthority) {
        const auto slash = rest.find('/');
        ParseAuthority(rest.substr(0, slash), parts);
        if (slash != std::string_view::npos)
            parts.Path = std::string(rest.substr(slash));
    } else if (!rest.empty()) {
        parts.Path = rest[0] == '/' ? std::string(rest) : "/" + std::string(rest);
    }
    return parts;
}

std::string URLWithoutCredentials(std::string_view url)
{
    const auto start = AuthorityStart(url);
    const auto end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.substr(start, end - start).rfind('@');
    std::string result(url);
    if (at != std::string_view::npos)
        result.erase(start, at + 1);
    return result;
}

} // namespace lark
