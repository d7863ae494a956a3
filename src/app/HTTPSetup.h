// Connects the HTTP client (platform/CorHTTP.h) to what it needs from above: the proxy keys of the
// configuration store, proxy detection (libproxy) and the own resolver (c-ares).
#pragma once

#include <cstdint>
#include <string>

namespace lark {

struct THTTPProxySettings;

// The proxy keys of the configuration store, "ProxyPass" in plain text. Any thread.
THTTPProxySettings ReadProxySettings();

// A GET of url + query by a client of its own that trusts the PEM bundle caFile in place of the
// system's roots and goes through no proxy; the services of every other client stay as they are.
// For the instance registration with the instance on the default port, which shows a
// certificate of our own authority. Returns the HTTP status, 0 when no answer came. Any thread.
std::int32_t GetTrustingOnly(const std::string& url, const std::string& query, const std::string& caFile);

// Installs the services for every HTTPClient made afterwards. Called once at start-up, after
// TConfigManager::Initialize and before any thread makes a request.
void InstallHTTPServices();

} // namespace lark
