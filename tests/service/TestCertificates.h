// A small authority and a server certificate for "localhost", 127.0.0.1 and ::1, made once per
// test run with P-256 keys (quick to generate). PEM texts.
#pragma once

#include <string>

namespace lark::test {

struct TTestCertificates
{
    std::string AuthorityPem;
    std::string ServerChainPem; // the server's certificate, then the authority
    std::string ServerKeyPem;
    // An authority that signed nothing here: a client that trusts only it refuses the server.
    std::string StrangerPem;
};

const TTestCertificates& GetTestCertificates();

} // namespace lark::test
