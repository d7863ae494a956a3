#include "app/HTTPSetup.h"

#include "common/CorHTTP.h"
#include "platform/ConfigManager.h"
#include "platform/DNSResolver.h"
#include "platform/ProxyDetect.h"

namespace lark {

THTTPProxySettings ReadProxySettings()
{
    THTTPProxySettings settings;
    settings.ProxyHost = TConfigManager::GetString("ProxyHost", "");
    settings.ProxyPort = TConfigManager::GetString("ProxyPort", "");
    settings.ProxyUser = TConfigManager::GetString("ProxyUser", "");
    settings.ProxyPass = TConfigManager::GetString("ProxyPass", "");
    settings.ProxyAuth = TConfigManager::GetString("ProxyAuth", "");
    settings.ProxyAutoDetect = TConfigManager::GetString("ProxyAutoDetect", "");
    return settings;
}

void InstallHTTPServices()
{
    THTTPServices services;
    services.ProxySettings = ReadProxySettings;
    services.GetProxyForURL = GetProxyForURL;
    services.ResolveHost = ResolveHostByDNS;
    SetHTTPServices(std::move(services));
}

} // namespace lark
