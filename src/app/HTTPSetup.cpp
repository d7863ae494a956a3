/*
 * Supplies the HTTP client with proxy settings from the configuration store, either for all later
 * clients through a shared service or, for one request, not at all.
 */
#include "app/HTTPSetup.h"

#include "platform/ConfigManager.h"
#include "platform/CorHTTP.h"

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

std::int32_t GetTrustingOnly(const std::string& url, const std::string& query, const std::string& caFile)
{
    HTTPClient client;
    client.Services.ProxySettings = nullptr;
    // Set on this client's own copy of the services, so the override ends with the client.
    client.Services.TrustedCAFile = caFile;
    return client.Get(url, query, nullptr);
}

void InstallHTTPServices()
{
    THTTPServices services;
    // Passes the function, not its result: the keys are read when it is called.
    services.ProxySettings = ReadProxySettings;
    SetHTTPServices(std::move(services));
}

} // namespace lark
