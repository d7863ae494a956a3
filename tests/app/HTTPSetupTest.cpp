#include "app/HTTPSetup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/Stream.h"
#include "platform/ConfigManager.h"
#include "platform/CorHTTP.h"
#include "platform/HttpTestServers.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

// The configured proxy, with its protected password, reaches the client: a download through the
// authenticating proxy on loopback.
TEST(HTTPSetup, DownloadsThroughTheConfiguredProxy)
{
    const auto& servers = test::HttpServers();
    ASSERT_NE(servers.Proxy, 0);
    std::filesystem::remove_all(GetDataFolder());
    TConfigManager::Initialize();
    TConfigManager::SetString("ProxyHost", "127.0.0.1");
    TConfigManager::SetString("ProxyPort", std::to_string(servers.Proxy));
    TConfigManager::SetString("ProxyUser", "proxyuser");
    TConfigManager::SetString("ProxyPass", "proxy-secret");
    TConfigManager::SetString("ProxyAuth", "DIGEST");
    InstallHTTPServices();
    EXPECT_EQ(ReadProxySettings().ProxyPass, "proxy-secret");

    HTTPClient client;
    TMemoryStream body;
    EXPECT_EQ(client.Get("http://digest.proxy.test/job.pdf", "", &body), 200);
    EXPECT_EQ(std::string(body.Bytes().begin(), body.Bytes().end()),
              "proxy digest proxyuser http://digest.proxy.test/job.pdf");

    TConfigManager::SetString("ProxyPass", "wrong");
    EXPECT_EQ(HTTPClient().Get("http://digest.proxy.test/job.pdf", "", nullptr), 407);
    SetHTTPServices({});
}

// The registration's client trusts the given authority only, and leaves the process's services as
// they are: the TLS origin of the fixture answers with the fixture's authority, not with the
// system's roots.
TEST(HTTPSetup, RegistrationClientTrustsOnlyTheGivenAuthority)
{
    const auto& servers = test::HttpServers();
    ASSERT_NE(servers.Tls, 0);
    SetHTTPServices({});
    const std::string url = "https://localhost:" + std::to_string(servers.Tls) + "/setLARKInstance";
    EXPECT_EQ(GetTrustingOnly(url, "?user=u&port=1", servers.CAFile), 200);
    EXPECT_EQ(GetTrustingOnly(url, "?user=u&port=1", "/etc/ssl/certs/ca-certificates.crt"), 0);
    EXPECT_TRUE(GetHTTPServices().TrustedCAFile.empty()) << "no process-wide bundle";
}

} // namespace
} // namespace lark
