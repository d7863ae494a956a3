// The three certificate profiles of the local authority: the authority itself, the server
// certificate for "localhost" (with the machine's addresses and the names of the "san" file) and
// the short-lived session certificate, plus their PEM texts. The vault that keeps the authority is
// the application's. Every input (names, folder, clock, log) comes in TCertificateSettings, so that
// tests use their own. Any thread; the RSA keys take a moment, so the calls block briefly.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "service/OpenSslHandles.h"

namespace lark {

class EventLog;
struct TServerCertStorage;

struct TCertificateSettings
{
    // The per-user data folder, ending with "/": the "san" file and the "tmp/" server copy.
    std::string DataFolder;
    std::string InternalName;
    std::string ProductName;
    std::string CompanyName;
    std::string CountryCode;
    // The IPv4 addresses of the local host name, for the server certificate.
    std::vector<std::string> LocalAddresses;
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };
    // Gets a warning for each name left out of the server certificate; unset: none are written.
    EventLog* Logger = nullptr;
    int AuthorityKeyBits = 4096;
};

constexpr int ServerKeyBits = 2048;

std::string GetServerCertFileName(const TCertificateSettings& settings);
std::string GetCertTempDir(const TCertificateSettings& settings);
std::string GetServerCertCopyPath(const TCertificateSettings& settings);

// productName + " CA Root - " + 8 characters of "0".."9", "A".."Z", "a".."y".
std::string MakeCACommonName(const std::string& productName);

// PEM with CR LF line ends. Throws ELarkError.
std::string CertificateToPEM(X509* certificate);

// The profiles; each throws ELarkError with OpenSSL's reason when OpenSSL fails.
TCertificateWithKey CreateCACertificate(const TCertificateSettings& settings);
// The names are "localhost", 127.0.0.1, the local addresses and the lines of the "san" file (made
// empty when missing), each an IPv4 address (read as decimal parts, blanks around them dropped) or
// a host name. A line that is neither is left out with a warning; the others are kept. Also writes
// the server certificate copy. key: a ServerKeyBits RSA key made ahead; made here when null.
TCertificateWithKey CreateServerCertificate(const TCertificateWithKey& authority,
                                            const TCertificateSettings& settings,
                                            TEvpPkeyPtr key = nullptr);
TCertificateWithKey CreateSessionCertificate(const TCertificateWithKey& authority,
                                             const TCertificateSettings& settings);

// The server certificate with the authority after it and the server's key, as PEM texts for the
// TLS server (kept in memory only).
TServerCertStorage MakeServerCertStorage(const TCertificateWithKey& server,
                                         const TCertificateWithKey& authority);

} // namespace lark
