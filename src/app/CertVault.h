// The local certificate authority: the vault (a PKCS#12 file with the authority and its key, under
// the vault password), the PEM copies, and the three certificate profiles (authority, server for
// "localhost", short-lived session). The authority is per user: the default vault lives in the
// user's own data folder with mode 0600, so no administrator is needed to make it.
// Every input (paths, password, names, clock) comes in TVaultSettings, so tests use their own.
// GUI thread (nothing here takes a lock).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/TrustStore.h"
#include "service/OpenSslHandles.h"

namespace lark {

struct TServerCertStorage;

struct TVaultSettings
{
    // The vault file; it is the default vault (created, repaired and renewed automatically) only
    // when it is DefaultVaultPath itself.
    std::string VaultPath;
    std::string DefaultVaultPath;
    std::string Password;
    // The per-user data folder, ending with "/": the "ca/" and "tmp/" copies and the "san" file.
    std::string DataFolder;
    std::string InternalName;
    std::string ProductName;
    std::string CompanyName;
    std::string CountryCode;
    // The IPv4 addresses of the local host name, for the server certificate.
    std::vector<std::string> LocalAddresses;
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };
    // Gets the warning that a renewed authority is not yet known to the browsers' trust stores.
    std::function<void(const std::string&)> OnWarning;
    int AuthorityKeyBits = 4096;
};

// The installation's default vault password (a build setting).
std::string GetDefaultVaultPassword();
// The settings of this installation: the default vault in the per-user data folder, the brand
// values, the local addresses; vaultFilePath and vaultPassword are the configuration values
// ("" keeps the defaults; the main brands always use the defaults).
TVaultSettings GetVaultSettings(const std::string& vaultFilePath, const std::string& vaultPassword);

std::string GetCACertFileName(const TVaultSettings& settings);
std::string GetServerCertFileName(const TVaultSettings& settings);
std::string GetCADir(const TVaultSettings& settings);
std::string GetCertTempDir(const TVaultSettings& settings);
std::string GetCACertCopyPath(const TVaultSettings& settings);
std::string GetServerCertCopyPath(const TVaultSettings& settings);

// productName + " CA Root - " + 8 characters of "0".."9", "A".."Z", "a".."y".
std::string MakeCACommonName(const std::string& productName);

// PEM with CR LF line ends.
std::string CertificateToPEM(X509* certificate);

TCertificateWithKey CreateCACertificate(const TVaultSettings& settings);
// Also writes the server certificate copy.
TCertificateWithKey CreateServerCertificate(const TCertificateWithKey& authority,
                                            const TVaultSettings& settings);
TCertificateWithKey CreateSessionCertificate(const TCertificateWithKey& authority,
                                             const TVaultSettings& settings);

// The server certificate with the authority after it and the server's key, as PEM texts for the
// TLS server (kept in memory only).
TServerCertStorage MakeServerCertStorage(const TCertificateWithKey& server,
                                         const TCertificateWithKey& authority);

// Makes a new authority and writes the vault (replaced whole, never truncated first) and the
// authority copy. Throws ELarkError with the system's texts.
void CreateVault(const TVaultSettings& settings);
// The authority with its key; creates, repairs and renews the default vault as needed and
// refreshes the authority copy. Throws ELarkError with the system's texts.
TCertificateWithKey OpenVault(const TVaultSettings& settings);

// The NSS nickname of the authority: one fixed name, so that a renewed authority replaces the
// earlier one.
std::string GetCANickname(const TVaultSettings& settings);

// The system-wide steps (root only): the authority's public PEM file becomes a system anchor and
// Firefox's policy file lists that anchor's copy. Throws ELarkError.
void InstallSystemTrust(const std::string& pemFile,
                        const TVaultSettings& settings,
                        const TTrustStorePaths& paths);

// OpenVault, a fresh authority copy, the authority in the user's NSS databases, then the
// system-wide steps: directly when run as root, otherwise through elevated (which runs them in an
// elevated process for the PEM file; unset or false: only a warning, the per-user trust stays).
// Throws ELarkError.
void ReinstallCertificates(const TVaultSettings& settings,
                           const TTrustStorePaths& paths,
                           const std::function<bool(const std::string& pemFile)>& elevated);

} // namespace lark
