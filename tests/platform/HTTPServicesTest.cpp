// The HTTP client with the platform's own resolver against a DNS stub, on loopback.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "common/Stream.h"
#include "platform/CorHTTP.h"
#include "platform/DNSResolver.h"
#include "platform/HttpTestServers.h"

namespace lark {
namespace {

using test::HttpServers;

std::string Text(const TMemoryStream& stream)
{
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

class HTTPServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(HttpServers().Plain, 0);
        FClient.Services = {};
        FClient.Logger = [this](const std::string& text) { FLog += text + "\n"; };
    }

    void TearDown() override { SetDNSResolverOptions(HttpServers().StubResolver()); }

    HTTPClient FClient;
    std::string FLog;
};

// A name that the system's resolver answers from /etc/hosts with a loopback address, so that it
// never asks the network; "localhost" itself is never sent to DNS servers by c-ares.
std::string LoopbackNameInHostsFile()
{
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(fields >> address) || address.rfind("127.", 0) != 0)
            continue;
        while (fields >> name)
            if (name.find("localhost") == std::string::npos)
                return name;
    }
    return "";
}

// The stub answers every name with 127.0.0.2, where only the second origin listens: the request
// fails through the system's resolver (127.x.x.x from /etc/hosts) and succeeds through the own one.
TEST_F(HTTPServicesTest, SecondAttemptThroughTheOwnResolver)
{
    const auto& servers = HttpServers();
    const std::string host = LoopbackNameInHostsFile();
    if (host.empty())
        GTEST_SKIP() << "/etc/hosts names no loopback host other than localhost";
    const int before = servers.Count("dns:stub.test");
    EXPECT_EQ(ResolveHostByDNS("stub.test"), std::vector<std::string> { "127.0.0.2" });
    EXPECT_GT(servers.Count("dns:stub.test"), before);

    const std::string origin = host + ":" + std::to_string(servers.Alt);
    TMemoryStream body;
    EXPECT_EQ(FClient.Get("http://" + origin + "/status/200", "", &body), 200) << FLog;
    EXPECT_EQ(Text(body), "status 200");
    EXPECT_NE(FLog.find("Failed HTTP GET request to (using OS DNS Resolver): http://" + origin),
              std::string::npos)
        << FLog;
    EXPECT_NE(FLog.find("Init HTTP GET request to (using proprietary DNS Resolver) http://" + origin),
              std::string::npos)
        << FLog;

    // The first POST never left: it may be sent through the own resolver.
    EXPECT_EQ(FClient.PostIPP("ipp://" + origin + "/printers/p", 5000, "", "", { 1, 1 }).Code, 200) << FLog;

    SetDNSResolverOptions({ "127.0.0.1:1", false, 200, 1 });
    EXPECT_THROW(ResolveHostByDNS("stub.test"), ELarkError);
}

} // namespace
} // namespace lark
