// HTTPClient over libcurl's easy interface: one handle per attempt.
#include "platform/CorHTTP.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "common/Base64.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Stream.h"
#include "common/UrlParser.h"
#include "platform/DNSResolver.h"
#include "platform/ProxyDetect.h"

namespace lark {

namespace {

// Runs HTTP requests in which a failed first attempt can be followed by one more that uses the own
// DNS resolver. Get and PostIPP check the URL, fill a TAttempt with settings and pass it to
// Perform, which builds a fresh curl handle, runs the transfer and writes the outcome back into
// the same struct. For the second attempt they copy that struct, reset its outcome and let
// TRequestRunner pin the first hop's addresses. The services shared by the process are read and
// replaced under this lock, and each client works on its own copy of them.
std::mutex ServicesLock;

// Callers hold ServicesLock while they use the returned reference, because it points at the one
// shared object.
THTTPServices& DefaultServices()
{
    static THTTPServices services;
    return services;
}

void InitializeCurl()
{
    // Threads that arrive during the first call wait until curl_global_init is done, so no handle
    // is created on a half-initialized library.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ties the handle to a scope, so each return from Perform releases it.
struct TCurlDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole chain from its head, so a TSlist must hold the first node.
struct TSlistDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TCurl = std::unique_ptr<CURL, TCurlDeleter>;
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;

std::optional<std::int32_t> ParseDecimal(const std::string& text)
{
    std::int64_t value = 0;
    // The upper bound keeps the cast below exact: "2147483647" passes, while "2147483648" gives
    // nullopt instead of wrapping to a negative number.
    if (!ParseDecimalDigits(text, value) || value > INT32_MAX)
        return std::nullopt;
    return std::int32_t(value);
}

std::string HostForURL(const std::string& host)
{
    // A colon marks an IPv6 address, which needs brackets so that its colons are not taken for the
    // one before the port: "::1" becomes "[::1]", and "example.com" stays as it is.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// True when text is an address of family that inet_ntop writes back exactly as text.
bool IsCanonicalAddress(int family, const std::string& text)
{
    // Sixteen bytes hold an IPv6 address and thus an IPv4 one too.
    unsigned char address[16];
    char written[INET6_ADDRSTRLEN];
    // Parsing alone is not enough, since one address has several spellings. "0:0:0:0:0:0:0:1"
    // parses but is written back as "::1", so the comparison refuses it. Comparing the whole
    // string also refuses text after an embedded zero byte, which inet_pton does not see.
    return ::inet_pton(family, text.c_str(), address) == 1
        && ::inet_ntop(family, address, written, sizeof written) && text == written;
}

// Refuses a host that libcurl or the resolver would read as another one than the text says.
void CheckRequestHost(const std::string& host)
{
    if (host.empty())
        throw EConvertError("Invalid URL: no host");
    for (const char c : host) {
        // This also refuses IPv6 zone suffixes such as "fe80::1%eth0", before the address check is
        // reached.
        if (c == '%')
            throw EConvertError("Invalid URL: percent-encoded host");
        // The cast is needed where char is signed: such bytes would be negative there and would
        // not compare as 0x80 or more.
        if (static_cast<unsigned char>(c) >= 0x80)
            throw EConvertError("Invalid URL: host outside ASCII");
    }
    if (host.find(':') != std::string::npos) {
        if (!IsCanonicalAddress(AF_INET6, host))
            throw EConvertError("Invalid URL: IPv6 address not in its canonical form");
        // "::ffff:127.0.0.1" reaches the IPv4 address that a check of "127.0.0.1" would judge.
        if (host.find('.') != std::string::npos)
            throw EConvertError("Invalid URL: IPv6 address that holds an IPv4 address");
        // An IPv6 address ends here; the label rule below is meant for names and IPv4 addresses.
        return;
    }
    // A name whose last label begins with a digit is read as a number (WHATWG URL, inet_aton).
    std::string_view name = host;
    // One trailing dot is dropped only to find the last label. The address check below still gets
    // the full host, so "1.2.3.4." has the last label "4" and is refused, because its text is not
    // canonical. back() relies on the check for an empty host above.
    if (name.back() == '.')
        name.remove_suffix(1);
    const std::size_t dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    if (!last.empty() && last[0] >= '0' && last[0] <= '9' && !IsCanonicalAddress(AF_INET, host))
        throw EConvertError("Invalid URL: numeric host that is no dotted-decimal IPv4 address");
}

} // namespace

std::string RequestTarget(const TURLParts& parts)
{
    // The checks come before any text is built, so a refused host or port yields an exception and
    // no partial target.
    CheckRequestHost(parts.Host);
    if (parts.InvalidPort)
        throw EConvertError("Invalid URL: invalid port");
    std::string target = parts.Scheme + "://" + HostForURL(parts.Host);
    // Port 0 stands for no port in the URL, which leaves the scheme's default to libcurl.
    if (parts.Port != 0)
        target += ":" + std::to_string(parts.Port);
    target += parts.Path.empty() ? "/" : parts.Path;
    if (!parts.Parameters.empty())
        target += "?" + parts.Parameters;
    return target;
}

namespace {

// Perform reads the other fields only when Use is set. Port 0 means that no usable port was given.
struct TProxyChoice
{
    bool Use = false;
    std::string Host;
    std::int32_t Port = 0;
    std::string User;
    std::string Password;
    std::string Auth;
};

// One transfer's input and result. Body and Stream are borrowed pointers: they must outlive
// Perform, and copies of the struct share them. Body must be set when Post is, since Perform
// dereferences it without a test.
struct TAttempt
{
    // Settings of the request.
    std::string Target;
    bool Post = false;
    bool VerifyPeer = true;
    bool ModernTLS = false; // TLS versions and SNI of the host
    long SSLVersion = CURL_SSLVERSION_DEFAULT;
    const char* CipherList = nullptr;
    std::string CAFile;
    int TimeoutMs = 20000;
    std::vector<std::string> Headers;
    const std::vector<std::uint8_t>* Body = nullptr;
    TProxyChoice Proxy;
    std::string Resolve; // "host:port:address,..." for the own resolver
    TStream* Stream = nullptr;

    // Outcome.
    bool Raised = false;
    long Status = 0;
    // Bytes of request sent; PostIPP uses it to decide whether a second attempt is allowed.
    long RequestSize = 0;
    std::string Message;
};

// libcurl calls this for each piece of the body and treats any return other than the piece's size
// as an error. Exceptions are caught here because they must not pass through libcurl's C code.
size_t WriteToStream(char* data, size_t size, size_t count, void* user)
{
    auto* stream = static_cast<TStream*>(user);
    try {
        // Without a stream the body is dropped but still counted as taken, so the transfer goes on
        // to its end.
        if (stream)
            stream->WriteBuffer(data, size * count);
        return size * count;
    } catch (const std::exception&) {
        return 0; // ends the transfer with a write error
    }
}

// Runs one attempt and reports through the struct instead of throwing for a failed transfer. It
// sets Raised on failure but does not clear it on success, so the caller must pass it in as false.
void Perform(TAttempt& attempt)
{
    InitializeCurl();
    TCurl curl(curl_easy_init());
    if (!curl) {
        attempt.Raised = true;
        attempt.Message = "Cannot create the HTTP client";
        return;
    }
    CURL* h = curl.get();
    char errorText[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_URL, attempt.Target.c_str());
    // The restriction is repeated for redirects on the next line, so a server cannot lead a
    // request to another protocol such as file or ftp.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Stops libcurl from using signals for its time-outs, which is required when several threads
    // run transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    const std::string userAgent = InternalName + " " + GetFileVersionText() + " Linux";
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(attempt.TimeoutMs));
    // Together with the next option this ends a stalled transfer: less than one byte per second
    // for the given number of seconds. A slow download that keeps moving has no overall limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Milliseconds are rounded up to whole seconds: 20000 gives 20 and 1500 gives 2. The minimum
    // of 1 matters because 0 would switch the stall check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(std::max(1, (attempt.TimeoutMs + 999) / 1000)));

    curl_slist* lines = nullptr;
    // curl_slist_append returns null on failure, so the head is replaced only by a non-null
    // result; otherwise the lines chained so far would be lost.
    for (const std::string& line : attempt.Headers)
        if (curl_slist* grown = curl_slist_append(lines, line.c_str()))
            lines = grown;
    // libcurl keeps a pointer to the list and does not copy it, so the owner has to live until the
    // transfer is over.
    TSlist headers(lines);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, attempt.VerifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, attempt.VerifyPeer ? 2L : 0L);
    if (attempt.VerifyPeer && !attempt.CAFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, attempt.CAFile.c_str());
    if (attempt.ModernTLS) {
        curl_easy_setopt(h, CURLOPT_SSLVERSION, attempt.SSLVersion);
        if (attempt.CipherList)
            curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, attempt.CipherList);
    }

    // An empty proxy also keeps libcurl from taking one from the environment.
    std::string proxy;
    if (attempt.Proxy.Use) {
        proxy = "http://" + HostForURL(attempt.Proxy.Host);
        // The proxy text holds no port, so it is given separately. Without one libcurl takes 1080
        // for an HTTP proxy, the number Get also uses when it pins the proxy's addresses.
        if (attempt.Proxy.Port > 0)
            curl_easy_setopt(h, CURLOPT_PROXYPORT, long(attempt.Proxy.Port));
        if (!attempt.Proxy.User.empty() || !attempt.Proxy.Password.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, attempt.Proxy.User.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, attempt.Proxy.Password.c_str());
        }
        // The names are compared exactly, in capitals. Any other text leaves libcurl's default
        // method in place.
        if (attempt.Proxy.Auth == "NTLM")
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_NTLM));
        else if (attempt.Proxy.Auth == "DIGEST")
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_DIGEST));
        else if (attempt.Proxy.Auth == "BASIC")
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    // Likewise no bypass list from the environment (no_proxy).
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");

    TSlist resolve;
    if (!attempt.Resolve.empty()) {
        // The entry goes into the handle's DNS cache, so libcurl connects to that host and port
        // without asking the system resolver. A redirect to another host is still resolved the
        // usual way.
        resolve.reset(curl_slist_append(nullptr, attempt.Resolve.c_str()));
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    }

    if (attempt.Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Never a null body: libcurl would read one from standard input instead.
        static const char empty[1] = {};
        // libcurl does not copy the body, so the vector must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         attempt.Body->empty() ? empty : reinterpret_cast<const char*>(attempt.Body->data()));
        // The explicit size is needed because the message is binary: without it libcurl would stop
        // at the first zero byte.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(attempt.Body->size()));
    } else {
        // Only a GET follows redirects; a 3xx answer to a POST comes back as its status. A sixth
        // redirect makes the transfer fail, which sets Raised.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToStream);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, attempt.Stream);

    const CURLcode result = curl_easy_perform(h);
    // Read for failed transfers too, since a connection can break after the status line has
    // arrived. Both values have to be fetched before the handle is freed.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &attempt.Status);
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &attempt.RequestSize);
    if (result != CURLE_OK) {
        attempt.Raised = true;
        // The buffer's text is more specific, but libcurl does not fill it for every error, hence
        // the generic text as a fallback.
        attempt.Message = errorText[0] ? errorText : curl_easy_strerror(result);
    }
}

// "host:port:address,address" for CURLOPT_RESOLVE.
std::string ResolveEntry(const std::string& host, int port, const std::vector<std::string>& addresses)
{
    std::string entry = HostForURL(host) + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        entry += (i ? "," : "") + HostForURL(addresses[i]);
    return entry;
}

bool IsIPAddress(const std::string& host)
{
    // A colon is enough to tell IPv6, as host names contain none.
    return IsIPv4Address(host) || host.find(':') != std::string::npos;
}

// The URL as the log shows it: without its credentials.
std::string ShownURL(const std::string& url)
{
    try {
        return URLWithoutCredentials(url);
    } catch (const std::exception&) {
        // Credentials stand before an "@", so an unreadable URL is logged in full only when it has
        // none.
        return url.find('@') == std::string::npos ? url : "(a URL that cannot be read)";
    }
}

// Accepts "true" and "false" in any mix of ASCII case; other texts, such as "1" or "yes", throw.
// Get catches that, logs it as a failed detection and goes on without a proxy.
bool ParseStrictBoolean(const std::string& text)
{
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    if (upper == "TRUE")
        return true;
    if (upper == "FALSE")
        return false;
    throw EConvertError("\"" + text + "\" is not a valid boolean value");
}

} // namespace

void PickProxyForURL(const std::string& url, TProxyInfo& info)
{
    // Host and Port keep the values they came with when there is no list.
    if (info.ProxyList.empty())
        return;
    const std::string scheme = url.find("https") != std::string::npos ? "https" : "http";
    std::string host = info.ProxyList;
    // The "=" in the search keeps "http" from matching an "https=" entry. With
    // "http=a:80;https=b:8443" and an https URL, the entry is found at 10, the text from 16 on is
    // "b:8443", and the result is host "b" with port 8443.
    const std::size_t entry = host.find(scheme + "=");
    if (entry != std::string::npos) {
        host = host.substr(entry + scheme.size() + 1);
        host = host.substr(0, host.find(';'));
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        info.Port = ParseDecimal(host.substr(colon + 1)).value_or(0);
        host = host.substr(0, colon);
    }
    info.Host = host;
}

void SetHTTPServices(THTTPServices services)
{
    // Clients that exist already keep the copy they took; only those constructed later see the new
    // services.
    std::lock_guard lock(ServicesLock);
    DefaultServices() = std::move(services);
}

THTTPServices GetHTTPServices()
{
    std::lock_guard lock(ServicesLock);
    // The copy is made while the lock is still held, so a concurrent SetHTTPServices cannot change
    // it halfway.
    return DefaultServices();
}

HTTPClient::HTTPClient() : Services(GetHTTPServices()) { }

namespace {

// The parts of a request that both operations share.
class TRequestRunner
{
public:
    // Lives for one call of the client. The URL is passed in already stripped of credentials, so
    // every log line built here can use it as it is.
    TRequestRunner(HTTPClient& client, const char* method, std::string shownURL)
        : FClient(client), FMethod(method), FShownURL(std::move(shownURL))
    {
    }

    void Log(const std::string& text)
    {
        if (FClient.Logger)
            FClient.Logger(text);
    }

    void LogInit(bool own)
    {
        Log(std::string("Init HTTP ") + FMethod + " request to "
            + (own ? "(using proprietary DNS Resolver) " : "(using OS DNS Resolver): ") + FShownURL);
    }

    void LogFailed(bool own, long status, const std::string& message)
    {
        Log(std::string("Failed HTTP ") + FMethod + " request to "
            + (own ? "(using proprietary DNS Resolver): " : "(using OS DNS Resolver): ") + FShownURL
            + " - HTTP Code: " + std::to_string(status) + " - Error: " + message);
    }

    // Sets up the second attempt's name resolution for host, the first hop of the request.
    // False (and logged) when the own resolver gives nothing.
    bool UseOwnResolver(TAttempt& attempt, const std::string& host, int port)
    {
        // A literal address needs no lookup. Resolve stays empty and the second attempt is a plain
        // repeat of the first.
        if (IsIPAddress(host))
            return true;
        // A failed lookup becomes a log line and false, so the caller gives up without a second
        // transfer.
        try {
            const std::vector<std::string> addresses = ResolveHostByDNS(host);
            if (addresses.empty())
                throw ELarkError("Cannot resolve the host " + host);
            // The port must be the one libcurl will connect to, because a pinned entry applies
            // only to its exact host and port pair.
            attempt.Resolve = ResolveEntry(host, port, addresses);
            return true;
        } catch (const std::exception& e) {
            LogFailed(true, 0, e.what());
            return false;
        }
    }

private:
    HTTPClient& FClient;
    const char* FMethod;
    std::string FShownURL;
};

int DefaultPort(const TURLParts& parts)
{
    return parts.Port != 0 ? parts.Port : parts.Scheme == "https" ? 443 : 80;
}

} // namespace

std::int32_t HTTPClient::Get(const std::string& url, const std::string& query, TStream* stream)
{
    // Built outside the try block so that the handler at the end can still log through it.
    TRequestRunner runner(*this, "GET", ShownURL(url + query));
    try {
        const TURLParts parts = ParseURL(url + query, false);
        if (parts.Scheme != "http" && parts.Scheme != "https") {
            runner.LogInit(false);
            runner.LogFailed(false, 0, "Only http and https URLs are requested");
            return 0;
        }
        TAttempt attempt;
        attempt.Target = RequestTarget(parts);
        attempt.CAFile = Services.TrustedCAFile;
        attempt.TimeoutMs = GetTimeout;
        attempt.Headers = ExtraHeaders;
        attempt.Headers.push_back("Expect:");
        attempt.Stream = stream;
        if (parts.Scheme == "https" && !IsIPv4Address(parts.Host)) {
            attempt.ModernTLS = true;
            // The minimum is TLS 1.2, and the second constant leaves the upper limit to the
            // library. An IPv4 host keeps libcurl's own default range.
            attempt.SSLVersion = long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_DEFAULT);
        }

        // The proxy: the configured one, else the detected one, else none.
        const THTTPProxySettings settings
            = Services.ProxySettings ? Services.ProxySettings() : THTTPProxySettings {};
        TProxyChoice& proxy = attempt.Proxy;
        if (!settings.ProxyHost.empty()) {
            proxy.Use = true;
            proxy.Host = settings.ProxyHost;
            // A port text that is no number becomes 0, which selects libcurl's default proxy port.
            proxy.Port = ParseDecimal(settings.ProxyPort).value_or(0);
        } else if (!settings.ProxyAutoDetect.empty()) {
            // The inner try keeps a detection problem from ending the request: it is logged and
            // the request goes out directly.
            try {
                if (ParseStrictBoolean(settings.ProxyAutoDetect)) {
                    TProxyInfo info;
                    const std::uint32_t code = GetProxyForURL(url, info);
                    if (code == 0 && info.AutoDetected) {
                        runner.Log("Proxy Auto-detection result: `" + info.ProxyList + "`");
                        // Detection can succeed without naming a proxy for this URL, in which case
                        // the connection is direct.
                        if (!info.Host.empty()) {
                            proxy.Use = true;
                            proxy.Host = info.Host;
                            proxy.Port = info.Port;
                        }
                    } else if (code == 12166) {
                        runner.Log("Error in proxy auto-config script code.");
                    } else if (code == 12167) {
                        runner.Log("Unable to download proxy auto-config script.");
                    } else if (code == 12180) {
                        runner.Log("WPAD detection failed.");
                    } else {
                        runner.Log("Proxy auto-detection failed. Error: " + std::to_string(code));
                    }
                }
            } catch (const std::exception& e) {
                runner.Log(std::string("Proxy auto-detection failed. Error: ") + e.what());
            }
        }
        // A detected proxy also gets the configured user, password and method, as detection yields
        // only host and port.
        if (proxy.Use) {
            proxy.User = settings.ProxyUser;
            proxy.Password = settings.ProxyPass;
            proxy.Auth = settings.ProxyAuth;
        }

        // Remembered before the transfer, because a failing attempt may already have written part
        // of a body.
        const std::int64_t start = stream ? stream->GetPosition() : 0;
        runner.LogInit(false);
        Perform(attempt);
        // Any answer from the server counts, including 404 or 500; only a failed transfer leads to
        // the second attempt.
        if (!attempt.Raised)
            return std::int32_t(attempt.Status);
        runner.LogFailed(false, attempt.Status, attempt.Message);

        // The second attempt writes its body where the first one began.
        if (stream) {
            try {
                // With a start of 100 and 40 bytes of a broken body written, the stream is cut
                // from 140 back to 100, so the new body does not follow the remains of the old
                // one.
                stream->SetSize(start);
                stream->SetPosition(start);
            } catch (const std::exception& e) {
                runner.LogFailed(true, 0, e.what());
                return 0;
            }
        }
        TAttempt second = attempt;
        // The copy carries the first attempt's failure along. Without this reset a successful
        // second transfer would still count as failed.
        second.Raised = false;
        second.Status = 0;
        second.Message.clear();
        runner.LogInit(true);
        // With a proxy the client connects to the proxy and leaves the target's name to it, so the
        // proxy's name is the one to resolve.
        const std::string& hop = proxy.Use ? proxy.Host : parts.Host;
        const int hopPort = proxy.Use ? (proxy.Port > 0 ? proxy.Port : 1080) : DefaultPort(parts);
        if (!runner.UseOwnResolver(second, hop, hopPort))
            return 0;
        Perform(second);
        if (!second.Raised)
            return std::int32_t(second.Status);
        runner.LogFailed(true, second.Status, second.Message);
    } catch (const std::exception& e) {
        runner.LogFailed(false, 0, e.what());
    }
    return 0;
}

IPPResult HTTPClient::PostIPP(const std::string& deviceURI,
                              int timeout,
                              const std::string& userName,
                              const std::string& password,
                              const std::vector<std::uint8_t>& message)
{
    IPPResult result;
    TRequestRunner runner(*this, "POST", ShownURL(deviceURI));
    try {
        const std::string target = deviceURI.rfind("ipp", 0) == 0 ? "http" + deviceURI.substr(3) : deviceURI;
        const TURLParts parts = ParseURL(target, false);
        if (parts.Scheme != "http" && parts.Scheme != "https") {
            runner.LogInit(false);
            runner.LogFailed(false, 0, "Only ipp, ipps, http and https URIs are posted to");
            return result;
        }
        // Declared before the attempts because they keep a pointer to it; both write into this one
        // buffer.
        TMemoryStream body;
        TAttempt attempt;
        attempt.Target = RequestTarget(parts);
        attempt.Post = true;
        attempt.Body = &message;
        attempt.VerifyPeer = false;
        attempt.TimeoutMs = timeout;
        attempt.Stream = &body;
        attempt.Headers = ExtraHeaders;
        attempt.Headers.push_back("Content-Type: application/ipp");
        attempt.Headers.push_back("Accept: application/ipp");
        // A header name with nothing after the colon removes that header. Otherwise libcurl may
        // announce a larger POST with "Expect: 100-continue" and wait for the device's reply
        // before sending the body.
        attempt.Headers.push_back("Expect:");
        if (!userName.empty() && !password.empty())
            attempt.Headers.push_back("Authorization: Basic " + EncodeBase64(userName + ":" + password));
        if (parts.Scheme == "https" && !IsIPv4Address(parts.Host)) {
            // Devices often speak only TLS 1.0 or 1.1, which OpenSSL 3 refuses below security level 0.
            attempt.ModernTLS = true;
            attempt.SSLVersion = long(CURL_SSLVERSION_TLSv1_0) | long(CURL_SSLVERSION_MAX_DEFAULT);
            attempt.CipherList = "DEFAULT:@SECLEVEL=0";
        }

        runner.LogInit(false);
        Perform(attempt);
        if (attempt.Raised) {
            runner.LogFailed(false, attempt.Status, attempt.Message);
            // Sent once already: the device may have acted on it, so it is not sent again.
            if (attempt.RequestSize != 0)
                return IPPResult { body.Bytes(), 0 };
            // The second attempt has to start with an empty buffer, since both responses would
            // otherwise end up in one result.
            body.Clear();
            TAttempt second = attempt;
            second.Raised = false;
            second.Status = 0;
            second.Message.clear();
            runner.LogInit(true);
            // No proxy is set for a POST, so the device itself is the first hop.
            if (!runner.UseOwnResolver(second, parts.Host, DefaultPort(parts)))
                return result;
            Perform(second);
            if (second.Raised) {
                runner.LogFailed(true, second.Status, second.Message);
                return IPPResult { body.Bytes(), 0 };
            }
            // Copied back so that the lines below read the status of whichever attempt succeeded.
            attempt = second;
        }
        result.Code = std::int32_t(attempt.Status);
        result.Data = body.Bytes();
    } catch (const std::exception& e) {
        runner.LogFailed(false, 0, e.what());
        // Code 0 tells the caller that there is no usable response, whatever had been stored
        // before the exception.
        result.Code = 0;
    }
    return result;
}

} // namespace lark
