// Connects the HTTP client (platform/CorHTTP.h) to what it needs from above: the proxy keys of the
// configuration store, proxy detection (libproxy) and the own resolver (c-ares).
#pragma once

namespace lark {

struct THTTPProxySettings;

// The proxy keys of the configuration store, "ProxyPass" in plain text. Any thread.
THTTPProxySettings ReadProxySettings();

// Installs the services for every HTTPClient made afterwards. Called once at start-up, after
// TConfigManager::Initialize and before any thread makes a request.
void InstallHTTPServices();

} // namespace lark
