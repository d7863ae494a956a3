// Proxy detection through libproxy with a PAC file that a loopback server hands out, and the HTTP
// client using what it finds.
#include "platform/ProxyDetect.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/CorHTTP.h"
#include "common/HttpTestServers.h"
#include "common/Stream.h"

namespace lark {
namespace {

using test::HttpServers;

std::string Text(const TMemoryStream& stream)
{
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

TEST(ProxyDetect, PacFileChoosesTheProxy)
{
    const auto& servers = HttpServers();
    ASSERT_NE(servers.Plain, 0);
    HTTPClient client;
    std::string log;
    client.Logger = [&log](const std::string& text) { log += text + "\n"; };
    ::setenv("http_proxy", servers.PlainURL("/proxy.pac").insert(0, "pac+").c_str(), 1);
    TProxyInfo info;
    ASSERT_EQ(GetProxyForURL("http://viaproxy.test/file", info), 0u);
    EXPECT_TRUE(info.AutoDetected);
    EXPECT_EQ(info.Host, "127.0.0.1");
    EXPECT_EQ(info.Port, servers.Proxy);
    ASSERT_EQ(GetProxyForURL(servers.PlainURL("/direct"), info), 0u);
    EXPECT_TRUE(info.AutoDetected);
    EXPECT_EQ(info.Host, "");

    client.Services.GetProxyForURL = GetProxyForURL;
    client.Services.ProxySettings = [] { return THTTPProxySettings { "", "", "", "", "", "true" }; };
    TMemoryStream viaProxy, direct;
    EXPECT_EQ(client.Get("http://viaproxy.test/file", "", &viaProxy), 200) << log;
    EXPECT_EQ(Text(viaProxy), "proxy none - http://viaproxy.test/file");
    EXPECT_NE(log.find("Proxy Auto-detection result: `127.0.0.1:" + std::to_string(servers.Proxy)),
              std::string::npos)
        << log;
    EXPECT_EQ(client.Get(servers.PlainURL("/status/200"), "", &direct), 200) << log;
    EXPECT_EQ(Text(direct), "status 200");

    // A script that cannot be fetched: libproxy answers "direct".
    ::setenv("http_proxy", servers.PlainURL("/status/404").insert(0, "pac+").c_str(), 1);
    ASSERT_EQ(GetProxyForURL("http://viaproxy.test/file", info), 0u);
    EXPECT_EQ(info.Host, "");
    ::unsetenv("http_proxy");
}

TEST(ProxyDetect, EnvironmentProxy)
{
    ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
    TProxyInfo info;
    ASSERT_EQ(GetProxyForURL("http://example.test/", info), 0u);
    EXPECT_TRUE(info.AutoDetected);
    EXPECT_EQ(info.ProxyList, "127.0.0.1:3128");
    EXPECT_EQ(info.Host, "127.0.0.1");
    EXPECT_EQ(info.Port, 3128);
    ::unsetenv("http_proxy");
}

} // namespace
} // namespace lark
