// The HTTP client's own resolver (c-ares): asks the DNS servers itself instead of going through the
// operating system's resolver, for the second attempt of a request. Any thread; each call uses a
// channel of its own.
#pragma once

#include <string>
#include <vector>

namespace lark {

struct TDNSResolverOptions
{
    // "host:port" servers separated by commas; empty: those of /etc/resolv.conf.
    std::string Servers;
    // Also look in /etc/hosts (before asking the servers).
    bool UseHostsFile = true;
    // Per query and try.
    int TimeoutMs = 3000;
    int Tries = 2;
};

// The process-wide options; the defaults until set.
void SetDNSResolverOptions(TDNSResolverOptions options);

// The IPv4 and IPv6 addresses of host as text, in the order of the answer. Throws ELarkError
// ("Cannot resolve the host <host>: <reason>") when there is none.
std::vector<std::string> ResolveHostByDNS(const std::string& host);

} // namespace lark
