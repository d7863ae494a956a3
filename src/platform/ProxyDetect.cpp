#include "platform/ProxyDetect.h"

#include <memory>
#include <mutex>

#include <proxy.h>

#include "common/UrlParser.h"
#include "platform/CorHTTP.h"

namespace lark {

namespace {

struct TProxiesDeleter
{
    void operator()(char** proxies) const { px_proxy_factory_free_proxies(proxies); }
};

} // namespace

std::uint32_t GetProxyForURL(const std::string& url, TProxyInfo& info)
{
    info = TProxyInfo {};
    // One factory for the process, made on first use and deliberately never freed: freeing it
    // unloads libproxy's PAC plug-in and with it JavaScriptCore, whose helper thread lives on and
    // crashes when it next wakes in the unmapped code (at exit, now and then, between the static
    // destructors and the end of the process). Its PAC runner must not be set up twice either.
    static std::mutex lock;
    static pxProxyFactory* factory = nullptr;
    std::unique_lock guard(lock);
    if (!factory)
        factory = px_proxy_factory_new();
    if (!factory)
        return ProxyDetectionFailed;
    std::unique_ptr<char*, TProxiesDeleter> proxies(px_proxy_factory_get_proxies(factory, url.c_str()));
    guard.unlock();
    if (!proxies)
        return ProxyDetectionFailed;
    for (char** entry = proxies.get(); *entry; ++entry) {
        const std::string proxy = *entry;
        if (proxy.rfind("http://", 0) != 0)
            continue;
        try {
            const TURLParts parts = ParseURL(proxy, false);
            if (parts.Host.empty())
                continue;
            info.Host = parts.Host;
            info.Port = parts.Port != 0 ? parts.Port : 80;
            info.ProxyList = proxy.substr(7);
            break;
        } catch (const std::exception&) {
            continue;
        }
    }
    info.AutoDetected = true;
    return 0;
}

} // namespace lark
