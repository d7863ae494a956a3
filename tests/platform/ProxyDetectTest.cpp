// Proxy detection through libproxy with a PAC file that a loopback server hands out, and the HTTP
// client using what it finds.
#include "platform/ProxyDetect.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <link.h>

#include <gtest/gtest.h>

#include "common/Stream.h"
#include "platform/CorHTTP.h"
#include "platform/HttpTestServers.h"

namespace lark {
namespace {

using test::HttpServers;

std::string Text(const TMemoryStream& stream)
{
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

std::set<std::string> LoadedObjects()
{
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            if (object->dlpi_name && *object->dlpi_name)
                static_cast<std::set<std::string>*>(data)->insert(object->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

// What detection loaded into the process (libproxy's plug-ins and the script engine); made before
// main, so it outlives every exit handler registered later.
std::set<std::string> DetectionObjects;

void CheckDetectionObjectsStillLoaded()
{
    const std::set<std::string> loaded = LoadedObjects();
    for (const std::string& name : DetectionObjects)
        if (!loaded.count(name)) {
            std::fprintf(stderr, "unloaded before the process ended: %s\n", name.c_str());
            std::_Exit(3);
        }
}

// Runs a proxy script, then ends the process the ordinary way. Registered before detection first
// runs, the check comes after every exit-time clean-up that detection set up.
int DetectThenExit()
{
    std::atexit(CheckDetectionObjectsStillLoaded);
    const std::string script = std::string(std::getenv("TMPDIR")) + "/exit.pac";
    std::ofstream(script) << "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128\"; }\n";
    ::setenv("http_proxy", ("pac+file://" + script).c_str(), 1);
    const std::set<std::string> before = LoadedObjects();
    TProxyInfo info;
    if (GetProxyForURL("http://viaproxy.test/", info) != 0 || info.Port != 3128)
        return 2;
    for (const std::string& name : LoadedObjects())
        if (!before.count(name))
            DetectionObjects.insert(name);
    return DetectionObjects.empty() ? 4 : 0;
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

// JavaScriptCore keeps a helper thread that outlives the script; unloading the engine under it
// made the process crash at exit now and then.
TEST(ProxyDetect, ThePacRunnerStaysLoadedUntilTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(DetectThenExit()), ::testing::ExitedWithCode(0), "");
}

// The client asks detection only when "ProxyAutoDetect" reads as true, and logs what it found.
TEST(ProxyDetect, TheClientUsesWhatDetectionFinds)
{
    const auto& servers = HttpServers();
    ASSERT_NE(servers.Plain, 0);
    const std::string proxy = "127.0.0.1:" + std::to_string(servers.Proxy);
    const std::string folder = std::getenv("TMPDIR");
    std::ofstream(folder + "/proxy.pac")
        << "function FindProxyForURL(url, host) { return \"PROXY " << proxy << "\"; }\n";
    std::ofstream(folder + "/direct.pac") << "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
    const struct
    {
        const char* AutoDetect;
        const char* Script;
        const char* Expected; // the log line; the request goes direct unless a proxy was found
        bool ViaProxy;
    } rows[] = {
        { "true", "proxy.pac", "Proxy Auto-detection result: `PROXY`", true },
        { "TRUE", "proxy.pac", "Proxy Auto-detection result: `PROXY`", true },
        { "true", "direct.pac", "Proxy Auto-detection result: ``", false },
        { "yes", "proxy.pac", "Proxy auto-detection failed. Error: \"yes\" is not a valid boolean value",
          false },
        { "false", "proxy.pac", nullptr, false },
        { "", "proxy.pac", nullptr, false },
    };
    for (const auto& row : rows) {
        std::string log;
        HTTPClient client;
        client.Logger = [&log](const std::string& text) { log += text + "\n"; };
        client.Services.ProxySettings
            = [&] { return THTTPProxySettings { "", "", "", "", "", row.AutoDetect }; };
        ::setenv("http_proxy", ("pac+file://" + folder + "/" + row.Script).c_str(), 1);
        TMemoryStream body;
        EXPECT_EQ(client.Get(servers.PlainURL("/detect"), "", &body), 200) << log;
        EXPECT_EQ(Text(body).rfind("proxy none - ", 0) == 0, row.ViaProxy)
            << row.AutoDetect << " " << row.Script;
        std::string expected = row.Expected ? row.Expected : "";
        if (const std::size_t at = expected.find("PROXY"); at != std::string::npos)
            expected.replace(at, 5, proxy);
        if (row.Expected)
            EXPECT_NE(log.find(expected + "\n"), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("Proxy"), std::string::npos) << log;
    }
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
