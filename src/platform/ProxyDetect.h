// Proxy detection for a URL over libproxy: the proxy environment variables, the desktop's proxy
// settings (GSettings) and proxy auto-config scripts (PAC, WPAD), as libproxy's plugins find them.
// Any thread; each call asks afresh. libproxy and its plug-ins, loaded by the first call, stay until
// the process ends.
#pragma once

#include <cstdint>
#include <string>

namespace lark {

struct TProxyInfo;

// The error code when libproxy gives no answer at all.
inline constexpr std::uint32_t ProxyDetectionFailed = 12180;

// Fills info for url and returns 0, or returns ProxyDetectionFailed. The first HTTP proxy of
// libproxy's answer (already chosen for the URL's scheme) gives ProxyList (as libproxy wrote it,
// without "http://"), Host and Port (80 when it names none), with AutoDetected true; an answer of
// "direct://", or one with no HTTP proxy, gives an empty ProxyList with AutoDetected true (no proxy for this
// URL).
std::uint32_t GetProxyForURL(const std::string& url, TProxyInfo& info);

} // namespace lark
