/*
 * Drives HTTPClient against local test servers and checks the status it returns, the bytes it
 * delivers and the lines it logs. The fixture gives each test a fresh client whose Logger appends
 * to FLog, so a test can tell from the log whether a request was begun, refused or retried. Get
 * writes the body to a stream the caller passes, while PostIPP returns status and data together in
 * an IPPResult; both report 0 when no usable answer came. Tests configure proxies and certificate
 * trust through FClient.Services before the call they want to affect. PickProxyForURL is tested
 * apart, from a table.
 */
#include "platform/CorHTTP.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/JsonText.h"
#include "common/Stream.h"
#include "platform/HttpTestServers.h"

namespace lark {
namespace {

using test::HttpServers;

// Built from the byte range and not from a C string, so zero bytes in a body survive the
// conversion.
std::string Text(const TMemoryStream& stream)
{
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

std::string Text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A client with no services: no proxy configured. The own resolver asks only the DNS stub.
class CorHTTPTest : public ::testing::Test
{
protected:
    // A port of 0 means there is no plain server to talk to; the fatal assertion here also keeps
    // the test body from running. The logger captures this, which works because client and log
    // live in the same fixture.
    void SetUp() override
    {
        ASSERT_NE(HttpServers().Plain, 0);
        FClient.Services = {};
        FClient.Logger = [this](const std::string& text) { FLog.push_back(text); };
    }

    // Joins the lines into one text, so a single find covers the whole log and a failing check can
    // print it.
    std::string Log() const
    {
        std::string all;
        for (const std::string& line : FLog)
            all += line + "\n";
        return all;
    }

    HTTPClient FClient;
    std::vector<std::string> FLog;
};

TEST_F(CorHTTPTest, GetReturnsTheStatusAndStreamsTheBody)
{
    const auto& servers = HttpServers();
    TMemoryStream body;
    // The URL and the second argument are joined as they stand: "/status" and "/503" further down
    // request /status/503. A null stream is allowed when just the status matters.
    EXPECT_EQ(FClient.Get(servers.PlainURL("/status/200"), "", &body), 200);
    EXPECT_EQ(Text(body), "status 200");
    EXPECT_EQ(FClient.Get(servers.PlainURL("/status/404"), "", nullptr), 404);
    EXPECT_EQ(FClient.Get(servers.PlainURL("/status"), "/503", nullptr), 503);

    // TMPDIR must be set for the run, since a std::string cannot be made from the null pointer
    // getenv would return.
    const std::string path = std::string(std::getenv("TMPDIR")) + "/download.bin";
    {
        // The block ends the writing stream's life before the same path is opened for reading, so
        // the check sees a finished file.
        TFileStream file(path, TFileStream::TMode::fmCreate);
        EXPECT_EQ(FClient.Get(servers.PlainURL("/body/300000"), "", &file), 200);
    }
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    const std::vector<std::uint8_t> bytes = StreamToBytes(file);
    ASSERT_EQ(bytes.size(), 300000u);
    // The comparison is gathered into one flag, so a damaged body gives one failure and not up to
    // 300000. Byte i must be i % 251: byte 250 is 250, byte 251 is 0, byte 256 is 5. As 251 does
    // not divide a power of two, a lost or repeated block of such a size shifts the pattern and
    // shows.
    bool same = true;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        same = same && bytes[i] == i % 251;
    EXPECT_TRUE(same);
}

TEST_F(CorHTTPTest, RequestShape)
{
    const auto& servers = HttpServers();
    // Set once on the client and expected on the GET below as well as on each POST.
    FClient.ExtraHeaders = { "X-Lark-Test: 1" };
    TMemoryStream body;
    ASSERT_EQ(FClient.Get(servers.PlainURL("/shape"), "?user=a&port=1", &body), 200);
    // The server answers /shape with a JSON description of the request it received, so the checks
    // look at what went over the wire.
    const Json get = Json::parse(Text(body));
    EXPECT_EQ(get["path"], "/shape?user=a&port=1");
    EXPECT_EQ(get["headers"]["user-agent"], InternalName + " " + GetFileVersionText() + " Linux");
    EXPECT_EQ(get["headers"]["x-lark-test"], "1");
    EXPECT_FALSE(get["headers"].contains("proxy-authorization"));

    // Holds zero bytes in the middle and at the end, and 0xff, which is not valid in UTF-8. The
    // server reports the body as hex, so these 11 bytes must come back as 22 digits; treating them
    // as text would cut or change them.
    const std::vector<std::uint8_t> message {
        0x02, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0x01, 0x03, 0xff, 0x00
    };
    const std::string plain = "ipp://127.0.0.1:" + std::to_string(servers.Plain) + "/printers/p";
    // Credentials are sent just when user and password are both non-empty. In the row that has
    // both, the token is the base64 form of user, a colon and the password, with the two UTF-8
    // bytes of the umlaut kept.
    const struct
    {
        std::string URI;
        const char* User;
        const char* Password;
        const char* Authorization; // nullptr: none sent
        const char* Path;
    } rows[] = {
        { plain, "", "", nullptr, "/printers/p" },
        { plain, "user", "", nullptr, "/printers/p" },
        { plain, "", "pass", nullptr, "/printers/p" },
        { plain, "user", "p\xC3\xA4ss", "Basic dXNlcjpww6Rzcw==", "/printers/p" },
        // ipps becomes https with the path untouched; a self-signed certificate is accepted.
        { "ipps://localhost:" + std::to_string(servers.Tls) + "/ipp/print?x=ipp", "", "", nullptr,
          "/ipp/print?x=ipp" },
    };
    for (const auto& row : rows) {
        const IPPResult result = FClient.PostIPP(row.URI, 5000, row.User, row.Password, message);
        // Fatal, because parsing the empty data of a failed request would throw and hide the log
        // printed here.
        ASSERT_EQ(result.Code, 200) << row.URI << "\n" << Log();
        const Json post = Json::parse(Text(result.Data));
        EXPECT_EQ(post["method"], "POST");
        EXPECT_EQ(post["path"], row.Path);
        EXPECT_EQ(post["headers"]["content-type"], "application/ipp");
        EXPECT_EQ(post["headers"]["accept"], "application/ipp");
        EXPECT_EQ(post["headers"]["x-lark-test"], "1");
        EXPECT_EQ(post["body"], "0200000b0000000103ff00");
        if (row.Authorization)
            EXPECT_EQ(post["headers"]["authorization"], row.Authorization);
        else
            EXPECT_FALSE(post["headers"].contains("authorization")) << row.User << ":" << row.Password;
    }
}

TEST_F(CorHTTPTest, TrustOfTheServerCertificate)
{
    const auto& servers = HttpServers();
    const std::string port = std::to_string(servers.Tls);
    // The system's roots do not know the test authority.
    EXPECT_EQ(FClient.Get("https://localhost:" + port + "/status/200", "", nullptr), 0);
    // Naming the test authority is the one change between the request that failed and the same
    // request below, so the earlier 0 was a matter of trust.
    FClient.Services.TrustedCAFile = servers.CAFile;
    EXPECT_EQ(FClient.Get("https://localhost:" + port + "/status/200", "", nullptr), 200);
    // The certificate also has to match when the host is an address and not a name.
    EXPECT_EQ(FClient.Get("https://127.0.0.1:" + port + "/status/201", "", nullptr), 201);
    // A device that speaks only TLS 1.0 gets its IPP messages; downloads need TLS 1.2 or later.
    const std::string old = "localhost:" + std::to_string(servers.Tls10);
    // PostIPP accepts the old protocol version that Get refuses on the next line, at the same
    // server and with the same CA file. A change to the TLS settings of one must not spread to the
    // other.
    EXPECT_EQ(FClient.PostIPP("ipps://" + old + "/ipp/print", 5000, "", "", { 1 }).Code, 200) << Log();
    EXPECT_EQ(FClient.Get("https://" + old + "/status/200", "", nullptr), 0);
    // Issued for localhost and 127.0.0.1, not for this name.
    EXPECT_EQ(FClient.Get("https://localhost.localdomain:" + port + "/status/200", "", nullptr), 0);
}

TEST_F(CorHTTPTest, OnlyHttpAndHttpsAreFetched)
{
    const auto& servers = HttpServers();
    const std::string port = std::to_string(servers.Plain);
    for (const std::string& url : std::vector<std::string> {
             "file:///etc/hostname", "ftp://127.0.0.1:" + port + "/x", "gopher://127.0.0.1:" + port + "/x",
             "dict://127.0.0.1:" + port + "/x" }) {
        TMemoryStream body;
        // A refused scheme gives 0 and leaves the stream empty, so a caller cannot mistake part of
        // a local file for a download.
        EXPECT_EQ(FClient.Get(url, "", &body), 0) << url;
        EXPECT_EQ(body.GetSize(), 0) << url;
    }
    // Texts that are no URL fail quietly.
    for (const char* url : { "http://[::1", "http://a b/", "http://user:pw@[x/" })
        EXPECT_EQ(FClient.Get(url, "", nullptr), 0) << url;
    // One of the malformed URLs carries a password. Even a URL that cannot be taken apart must not
    // be logged with it.
    EXPECT_EQ(Log().find("pw"), std::string::npos) << Log();

    // Redirects: a download follows them over http and https only; a POST never follows one.
    TMemoryStream body;
    EXPECT_EQ(FClient.Get(servers.PlainURL("/redirect?to=/status/201"), "", &body), 201);
    EXPECT_EQ(Text(body), "status 201");
    // Without this the ten bytes of "status 201" would still be there and the size check below
    // would fail.
    body.Clear();
    // The redirect itself arrives, yet the result is 0 and not 302: a download whose target is
    // refused counts as failed.
    EXPECT_EQ(FClient.Get(servers.PlainURL("/redirect?to=file:///etc/hostname"), "", &body), 0);
    EXPECT_EQ(body.GetSize(), 0);
    // The 302 reaches the caller unchanged, since following it would mean sending the message to
    // an address the caller did not name.
    EXPECT_EQ(
        FClient.PostIPP("ipp://127.0.0.1:" + port + "/redirect?to=/status/200", 2000, "", "", { 1 }).Code,
        302);
    // Only the lower-case "ipp" is converted.
    EXPECT_EQ(FClient.PostIPP("IPP://127.0.0.1:" + port + "/x", 2000, "", "", { 1 }).Code, 0);
    // With no conversion to http or https the scheme stays file, which a POST refuses just as a
    // download does.
    EXPECT_EQ(FClient.PostIPP("file:///etc/hostname", 2000, "", "", { 1 }).Code, 0);
}

// Texts that libcurl would read as another host or port than the parser did are never requested:
// each of these reached the loopback origin before, under a host that no check had seen.
TEST_F(CorHTTPTest, OnlyTheHostAndPortThatWereReadAreContacted)
{
    const auto& servers = HttpServers();
    const std::string port = std::to_string(servers.Plain);
    const struct
    {
        std::string URL;
        // A piece of the logged refusal. It ties each URL to the rule that must reject it, so a
        // row cannot pass because some other rule happened to catch it.
        const char* Reason;
    } rows[] = {
        { "http:///127.0.0.1:" + port + "/status/200", "no host" },
        { "http://%31%32%37.0.0.1:" + port + "/status/200", "percent-encoded host" },
        { "http://127.0.0.%31:" + port + "/status/200", "percent-encoded host" },
        { "http://2130706433:" + port + "/status/200", "numeric host" },
        { "http://0x7f.1:" + port + "/status/200", "numeric host" },
        { "http://127.1:" + port + "/status/200", "numeric host" },
        { "http://0177.0.0.1:" + port + "/status/200", "numeric host" },
        { "http://127.0.0.1.:" + port + "/status/200", "numeric host" },
        { "http://[0:0:0:0:0:0:0:1]:" + port + "/status/200", "canonical form" },
        { "http://[::ffff:127.0.0.1]:" + port + "/status/200", "holds an IPv4 address" },
        { "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:" + port + "/status/200", "outside ASCII" },
        { "http://127.0.0.1:" + port + "x/status/200", "invalid port" },
        { "http://127.0.0.1:0/status/200", "invalid port" },
        { "http://127.0.0.1:65536/status/200", "invalid port" },
    };
    for (const auto& row : rows) {
        // Cleared for each row and again before the POST, so a reason logged earlier cannot
        // satisfy a later check.
        FLog.clear();
        EXPECT_EQ(FClient.Get(row.URL, "", nullptr), 0) << row.URL;
        // An attempt logs "Init HTTP" when it begins. Its absence shows that the URL was refused
        // beforehand and not merely that the connection failed.
        EXPECT_EQ(Log().find("Init HTTP"), std::string::npos) << Log();
        EXPECT_NE(Log().find(row.Reason), std::string::npos) << Log();
        FLog.clear();
        std::string device = row.URL;
        device.replace(0, 4, "ipp");
        EXPECT_EQ(FClient.PostIPP(device, 2000, "", "", { 1 }).Code, 0) << device;
        EXPECT_NE(Log().find(row.Reason), std::string::npos) << Log();
    }
    // What the parser reads plainly is still fetched.
    for (const std::string& url :
         { "http://127.0.0.1:" + port + "/status/200", "http://LOCALHOST:" + port + "/status/200" })
        EXPECT_EQ(FClient.Get(url, "", nullptr), 200) << url << "\n" << Log();
}

TEST_F(CorHTTPTest, EnvironmentProxiesAreNeverUsed)
{
    const auto& servers = HttpServers();
    // Nothing listens on port 1, so a client that obeyed one of these variables would fail instead
    // of returning 200. HTTP_PROXY in capitals is left out because libcurl does not read it.
    for (const char* name : { "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy" })
        ::setenv(name, "http://127.0.0.1:1", 1);
    EXPECT_EQ(FClient.Get(servers.PlainURL("/status/200"), "", nullptr), 200);
    EXPECT_EQ(
        FClient.PostIPP("ipp://127.0.0.1:" + std::to_string(servers.Plain) + "/p", 5000, "", "", { 1 }).Code,
        200);
    // An empty message is posted as an empty body.
    const IPPResult empty
        = FClient.PostIPP("ipp://127.0.0.1:" + std::to_string(servers.Plain) + "/p", 5000, "", "", {});
    ASSERT_EQ(empty.Code, 200);
    EXPECT_EQ(Json::parse(Text(empty.Data))["body"], "");
    // Also when the configuration names a proxy, PostIPP goes direct.
    FClient.Services.ProxySettings = [] { return THTTPProxySettings { "127.0.0.1", "1", "", "", "", "" }; };
    // The configured proxy is the dead port again, so 200 proves a direct connection.
    EXPECT_EQ(
        FClient.PostIPP("ipp://127.0.0.1:" + std::to_string(servers.Plain) + "/p", 5000, "", "", { 1 }).Code,
        200);
    // A configured proxy is not bypassed because of no_proxy.
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    // The settings function below captures this by reference, so it has to outlive the request
    // that calls it.
    const std::string port = std::to_string(servers.Proxy);
    FClient.Services.ProxySettings
        = [&port] { return THTTPProxySettings { "127.0.0.1", port, "", "", "", "" }; };
    TMemoryStream body;
    // Names under .test are reserved and do not resolve in public DNS, so an answer for this host
    // must come from the proxy.
    EXPECT_EQ(FClient.Get("http://origin.test/x", "", &body), 200) << Log();
    // The proxy echoes the scheme, the user and the requested URL; "none" and "-" mean that no
    // credentials reached it.
    EXPECT_EQ(Text(body), "proxy none - http://origin.test/x");
    // The environment belongs to the process and not to the fixture, so values left here would
    // reach the tests that follow.
    for (const char* name :
         { "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY" })
        ::unsetenv(name);
}

TEST_F(CorHTTPTest, AuthenticatingProxies)
{
    const auto& servers = HttpServers();
    const std::string port = std::to_string(servers.Proxy);
    // The 407 rows cover a wrong password and a scheme the proxy does not accept. In the second
    // case the client keeps to the configured scheme and hands the 407 back; it does not try
    // another one by itself.
    const struct
    {
        const char* Host; // the test proxy asks for the scheme named by the first label
        const char* Auth;
        const char* Password;
        std::int32_t Status;
    } rows[] = {
        { "basic.proxy.test", "BASIC", "proxy-secret", 200 },
        { "basic.proxy.test", "BASIC", "wrong", 407 },
        // Any other value leaves libcurl's default, which is Basic.
        { "basic.proxy.test", "basic", "proxy-secret", 200 },
        { "digest.proxy.test", "DIGEST", "proxy-secret", 200 },
        { "digest.proxy.test", "DIGEST", "wrong", 407 },
        { "digest.proxy.test", "BASIC", "proxy-secret", 407 },
        { "ntlm.proxy.test", "NTLM", "proxy-secret", 200 },
        { "ntlm.proxy.test", "BASIC", "proxy-secret", 407 },
    };
    for (const auto& row : rows) {
        FLog.clear();
        // Refers to the current row and is therefore assigned anew in each turn, before the
        // request that uses it.
        FClient.Services.ProxySettings = [&] {
            return THTTPProxySettings { "127.0.0.1", port, "proxyuser", row.Password, row.Auth, "true" };
        };
        TMemoryStream body;
        const std::string url = std::string("http://") + row.Host + "/file.pdf";
        EXPECT_EQ(FClient.Get(url, "", &body), row.Status) << row.Host << " " << row.Auth << "\n" << Log();
        if (row.Status == 200) {
            EXPECT_EQ(Text(body),
                      std::string("proxy ") + std::string(row.Host).substr(0, std::string(row.Host).find('.'))
                          + " proxyuser " + url);
        }
        EXPECT_EQ(Log().find("Proxy Auto-detection"), std::string::npos)
            << "a configured proxy is not looked for";
    }
    EXPECT_EQ(Log().find("secret"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("wrong"), std::string::npos) << Log();
}

TEST(PickProxyForURL, Table)
{
    // A list is either one proxy for each URL or entries of the form scheme=host:port separated by
    // semicolons. A missing or non-numeric port gives 0 while the host is still taken.
    const struct
    {
        const char* List;
        const char* URL;
        const char* Host;
        std::int32_t Port;
    } rows[] = {
        { "http=a:80;https=b:443", "https://x/", "b", 443 },
        { "http=a:80;https=b:443", "http://x/", "a", 80 },
        { "a:8080", "http://x/", "a", 8080 },
        { "a", "http://x/", "a", 0 },
        { "a:x", "http://x/", "a", 0 },
        // "https" anywhere in the URL picks the https entry.
        { "http=a:80;https=b:443", "http://x/?next=https", "b", 443 },
        { "", "http://x/", "", 0 },
    };
    for (const auto& row : rows) {
        // New for each row, because PickProxyForURL reads ProxyList from it and writes Host and
        // Port back into it.
        TProxyInfo info;
        info.ProxyList = row.List;
        PickProxyForURL(row.URL, info);
        EXPECT_EQ(info.Host, row.Host) << row.List << " " << row.URL;
        EXPECT_EQ(info.Port, row.Port) << row.List << " " << row.URL;
    }
}

TEST_F(CorHTTPTest, FailuresTimeOutsAndTheSecondAttempt)
{
    const auto& servers = HttpServers();
    // A stalled server: both attempts time out.
    FClient.GetTimeout = 1000;
    // The servers are shared between tests and their counters keep running, so the checks compare
    // with the count at this point and not with zero.
    const int stalls = servers.Count("stall");
    EXPECT_EQ(FClient.Get(servers.PlainURL("/stall"), "", nullptr), 0);
    EXPECT_EQ(servers.Count("stall"), stalls + 2);
    // A POST that went out is never sent twice.
    const IPPResult post = FClient.PostIPP("ipp://127.0.0.1:" + std::to_string(servers.Plain) + "/stall",
                                           1000, "", "", { 1, 2, 3 });
    EXPECT_EQ(post.Code, 0);
    // Two stalls came from the GET and just one from the POST. A printer may already have acted on
    // a message that went out, so repeating it could print twice.
    EXPECT_EQ(servers.Count("stall"), stalls + 3);

    // Half a body, then the connection drops: the second body replaces it, behind what the stream
    // held before.
    TMemoryStream body;
    // The stream starts with five bytes of its own. A retry has to go back to offset 5, not 0 and
    // not the end: 0 would lose "head:", and the end would keep the broken half.
    body.WriteBuffer("head:", 5);
    EXPECT_EQ(FClient.Get(servers.PlainURL("/half/one"), "", &body), 200);
    EXPECT_EQ(Text(body), "head:" + std::string(300, 'B'));

    // Nothing listens: two attempts, both logged; credentials never show.
    FLog.clear();
    EXPECT_EQ(FClient.Get("http://user:pw@127.0.0.1:1/x", "?q=1", nullptr), 0);
    // Each attempt logs one Init and one Failed line. Fatal because the lines are indexed next.
    ASSERT_EQ(FLog.size(), 4u) << Log();
    EXPECT_EQ(FLog[0], "Init HTTP GET request to (using OS DNS Resolver): http://127.0.0.1:1/x?q=1");
    // rfind with position 0 tests for a prefix; the error text after it is left open.
    EXPECT_EQ(
        FLog[1].rfind("Failed HTTP GET request to (using OS DNS Resolver): http://127.0.0.1:1/x?q=1 - HTTP "
                      "Code: 0 - Error: ",
                      0),
        0u);
    EXPECT_EQ(FLog[2], "Init HTTP GET request to (using proprietary DNS Resolver) http://127.0.0.1:1/x?q=1");
    EXPECT_EQ(FLog[3].rfind(
                  "Failed HTTP GET request to (using proprietary DNS Resolver): http://127.0.0.1:1/x?q=1 - "
                  "HTTP Code: 0 - Error: ",
                  0),
              0u);
    // The user and password of the URL are absent from the four lines, the prefix checks above
    // having left their tails unread.
    EXPECT_EQ(Log().find("pw"), std::string::npos);

    // A POST that could not connect is tried again.
    FLog.clear();
    // Unlike the stalled POST, this one failed before a byte of the message was sent, so a second
    // attempt cannot duplicate a job.
    EXPECT_EQ(FClient.PostIPP("ipp://127.0.0.1:1/p", 1000, "", "", { 1 }).Code, 0);
    EXPECT_EQ(FLog.size(), 4u) << Log();
    // The log shows the URI as the caller gave it, with ipp and not the http it is converted to.
    EXPECT_EQ(FLog[2], "Init HTTP POST request to (using proprietary DNS Resolver) ipp://127.0.0.1:1/p");
}

} // namespace
} // namespace lark
