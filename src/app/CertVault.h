// The local certificate authority's vault: a PKCS#12 file with the authority and its key, under
// the vault password, the authority's PEM copy, and the trust install. The authority is per user:
// the default vault lives in the user's own data folder with mode 0600, so no administrator is
// needed to make it. The certificate profiles themselves are the service's (Certificates.h).
// Every input (paths, password, names, clock) comes in TVaultSettings, so tests use their own.
// GUI thread (nothing here takes a lock).
#pragma once

#include <functional>
#include <string>

#include "platform/TrustStore.h"
#include "service/Certificates.h"

namespace lark {

// The profiles' settings, with the vault's own.
struct TVaultSettings : TCertificateSettings
{
    // The vault file; it is the default vault (created, repaired and renewed automatically) only
    // when it is DefaultVaultPath itself.
    std::string VaultPath;
    std::string DefaultVaultPath;
    std::string Password;
    // Gets the warning that a renewed authority is not yet known to the browsers' trust stores.
    std::function<void(const std::string&)> OnWarning;
};

// The installation's default vault password (a build setting).
std::string GetDefaultVaultPassword();
// The settings of this installation: the default vault in the per-user data folder, the brand
// values, the local addresses; vaultFilePath and vaultPassword are the configuration values
// ("" keeps the defaults; the main brands always use the defaults).
TVaultSettings GetVaultSettings(const std::string& vaultFilePath, const std::string& vaultPassword);

// The authority's PEM copy: DataFolder + "ca/" + lower-case InternalName + "_ca.cer".
std::string GetCACertFileName(const TVaultSettings& settings);
std::string GetCADir(const TVaultSettings& settings);
std::string GetCACertCopyPath(const TVaultSettings& settings);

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
