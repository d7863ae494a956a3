// The loopback servers of tests/fixtures/http_servers.py, started once per test binary: a plain and
// a TLS origin (also one that speaks only TLS 1.0), an authenticating proxy, an origin on 127.0.0.2 and a DNS
// stub. While they run, the client's own resolver asks only the stub, so that no test sends a
// query past loopback.
#pragma once

#include <string>

#include <sys/types.h>

#include "platform/DNSResolver.h"

namespace lark::test {

struct THttpServers
{
    int Plain = 0;
    int Tls = 0;
    int Tls10 = 0;
    int Proxy = 0;
    int Alt = 0;
    int Dns = 0;
    std::string CAFile;

    // "http://127.0.0.1:<Plain>" + path.
    std::string PlainURL(const std::string& path) const;
    // The value of the server's counter name (/count/name).
    int Count(const std::string& name) const;
    // The own resolver's options that ask only the stub, which answers 127.0.0.2 to every name.
    TDNSResolverOptions StubResolver() const;
};

// Starts the servers on first use and stops them when the program ends. Fails the calling test
// (ADD_FAILURE) and returns ports 0 when they cannot be started.
const THttpServers& HttpServers();

} // namespace lark::test
