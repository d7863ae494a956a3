// The system's only outgoing HTTP(S) client, over libcurl: Get fetches a URL into a stream through
// the configured or detected proxy; PostIPP posts one IPP message to a device, never through a
// proxy. Only http and https URLs are ever requested. Neither operation raises.
// One HTTPClient is used by one thread at a time; calls on different objects share nothing but the
// process-wide services below, so Get may run on the server's listening thread and the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lark {

class TStream;
struct TURLParts;

struct IPPResult
{
    // The whole response body.
    std::vector<std::uint8_t> Data;
    // The HTTP status; 0 when no response arrived.
    std::int32_t Code = 0;
};

// A detected proxy. ProxyList is either one "host:port" or "scheme=host:port" entries separated by
// ";"; Host and Port are the entry picked for the URL (PickProxyForURL).
struct TProxyInfo
{
    std::string ProxyList;
    std::string ProxyBypass;
    bool AutoDetected = false;
    std::string Host;
    std::int32_t Port = 0;
};

// Picks Host and Port from info.ProxyList for url: the scheme is "https" when "https" occurs
// anywhere in url, else "http"; an entry "<scheme>=" is taken up to the next ";", otherwise the
// whole list; the text after its first ":" is the port (0 when it is no number).
void PickProxyForURL(const std::string& url, TProxyInfo& info);

// The proxy keys of the configuration store, as texts.
struct THTTPProxySettings
{
    std::string ProxyHost;
    std::string ProxyPort;
    std::string ProxyUser;
    std::string ProxyPass;
    std::string ProxyAuth;
    std::string ProxyAutoDetect;
};

// What the client takes from the layers above it; the start-up installs them once with
// SetHTTPServices, before any request is made. Proxy detection (ProxyDetect.h) and the own resolver
// for the second attempt (DNSResolver.h) are asked directly.
struct THTTPServices
{
    // Read at each Get; unset: no proxy is configured. Must be safe to call from any thread.
    std::function<THTTPProxySettings()> ProxySettings;
    // A PEM bundle that Get trusts instead of the system's root certificates; empty: the system's.
    std::string TrustedCAFile;
};

void SetHTTPServices(THTTPServices services);
THTTPServices GetHTTPServices();

// The URL that a request hands to libcurl for parts: scheme "://" host [":" port] path ["?" query],
// without credentials and fragment, so that what was checked is what is contacted. Throws
// EConvertError for a host or port that libcurl would read otherwise than ParseURL did: an empty
// host; one with "%" or bytes outside ASCII (libcurl decodes and converts them); a numeric host
// (its last label begins with a digit) that is not a dotted-decimal IPv4 address, or an IPv6
// address not in its canonical form or holding an IPv4 address ("2130706433", "0x7f.1", "127.1" and
// "::ffff:127.0.0.1" all reach 127.0.0.1); a port text that is no port (ParseURL reads it as none,
// which would become the default port).
std::string RequestTarget(const TURLParts& parts);

class HTTPClient
{
public:
    // Takes the process-wide services; a caller may change its copy.
    HTTPClient();

    // GET of url + query (query starts with its "?"). The body goes to stream when one is given.
    // Returns the final HTTP status, 0 when no response arrived. When the first attempt fails, the
    // request is made once more with the first hop resolved by ResolveHostByDNS; the stream then starts again
    // at the position it had when Get was called (a stream that cannot be cut skips the second attempt).
    std::int32_t Get(const std::string& url, const std::string& query, TStream* stream);

    // POST of message to deviceURI with "ipp" at its start replaced by "http" (so ipps becomes
    // https), with "application/ipp" as content type and accept header, and Basic authorization
    // when both userName and password are given. Any server certificate is accepted. The second
    // attempt is made only when the first one failed before the request went out, so a printer
    // never gets one request twice.
    IPPResult PostIPP(const std::string& deviceURI,
                      int timeout,
                      const std::string& userName,
                      const std::string& password,
                      const std::vector<std::uint8_t>& message);

    // Header lines added to every request.
    std::vector<std::string> ExtraHeaders;
    // When set, each step of a request is written here. URLs are shown without their credentials.
    std::function<void(const std::string& text)> Logger;
    THTTPServices Services;
    // Get's time-out in milliseconds for connecting and for a stalled transfer.
    int GetTimeout = 20000;
};

} // namespace lark
