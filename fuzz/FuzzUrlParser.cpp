// Fuzzes the URL parser against libcurl's own URL reading: whatever the HTTP client hands to libcurl
// for a text (RequestTarget of ParseURL's parts) must make libcurl contact exactly the scheme, host
// and port that ParseURL read, so that the site-list and scheme checks judge the host that is really
// contacted. Any disagreement, and any parser failure other than EConvertError, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "common/Errors.h"
#include "common/UrlParser.h"
#include "platform/CorHTTP.h"

namespace {

[[noreturn]] void Violation(const char* what, const std::string& text, const std::string& detail)
{
    std::fprintf(stderr, "fuzz invariant violated: %s\n  input: %s\n  %s\n", what, text.c_str(),
                 detail.c_str());
    std::abort();
}

struct TUrlDeleter
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of url as libcurl gives it, empty when it has none.
std::string Part(CURLU* url, CURLUPart part, unsigned int flags)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value)
        return "";
    std::string text = value;
    curl_free(value);
    return text;
}

void CheckParts(const lark::TURLParts& parts, const std::string& text)
{
    if (parts.Port < 0 || parts.Port > 65535 || (parts.InvalidPort && parts.Port != 0))
        Violation("port out of range", text, std::to_string(parts.Port));
    for (const char c : parts.Host)
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            Violation("host not lower-case or not one token", text, parts.Host);
    if (!parts.Path.empty() && parts.Path[0] != '/')
        Violation("path without its leading slash", text, parts.Path);
}

// The host and port that libcurl contacts for target must be those of parts.
void CheckAgainstLibcurl(const lark::TURLParts& parts, const std::string& target, const std::string& text)
{
    const std::unique_ptr<CURLU, TUrlDeleter> url(curl_url());
    // The flags with which a transfer reads its URL.
    if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
        != CURLUE_OK)
        return; // libcurl refuses it: nothing is contacted
    const std::string scheme = Part(url.get(), CURLUPART_SCHEME, 0);
    if (scheme != parts.Scheme)
        Violation("libcurl reads another scheme", text, target + " -> " + scheme);
    // As the transfer resolves it: decoded, IDN names converted, brackets of IPv6 addresses removed.
    std::string host = Part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!Part(url.get(), CURLUPART_ZONEID, 0).empty())
        Violation("libcurl reads a zone id", text, target);
    if (host != parts.Host)
        Violation("libcurl contacts another host", text,
                  target + " -> " + host + " (parser: " + parts.Host + ")");
    // The resolver reads numeric texts such as "0x7f.1" as IPv4 addresses (inet_aton).
    in_addr address {};
    if (::inet_aton(host.c_str(), &address) != 0 && ::inet_ntoa(address) != host)
        Violation("the resolver reads the host as an address", text, host + " -> " + ::inet_ntoa(address));
    const int expected = parts.Port != 0 ? parts.Port : parts.Scheme == "https" ? 443 : 80;
    const std::string port = Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port != std::to_string(expected))
        Violation("libcurl contacts another port", text, target + " -> " + port);
}

// Both readings of text, and as PostIPP posts a device URI: "ipp" at its start becomes "http".
void CheckText(const std::string& text)
{
    for (const bool singleNameIsPath : { false, true }) {
        lark::TURLParts parts;
        try {
            parts = lark::ParseURL(text, singleNameIsPath);
        } catch (const lark::EConvertError&) {
            continue;
        }
        CheckParts(parts, text);
        (void)lark::URLWithoutCredentials(text);
        if (parts.Scheme != "http" && parts.Scheme != "https")
            continue; // the client requests nothing else
        std::string target;
        try {
            target = lark::RequestTarget(parts);
        } catch (const lark::EConvertError&) {
            continue; // refused: nothing is contacted
        }
        if (parts.InvalidPort)
            Violation("a port text that is no port becomes the default port", text, target);
        CheckAgainstLibcurl(parts, target, text);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckText(text);
    if (text.rfind("ipp", 0) == 0)
        CheckText("http" + text.substr(3));
    return 0;
}
