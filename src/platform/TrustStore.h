// Making the browsers trust the local authority on Linux: the user's NSS databases (Chromium), the
// system's anchors (OpenSSL and GnuTLS clients) and Firefox's policy file. Only the public
// certificate (a PEM file) is ever handed over; every path and program is in TTrustStorePaths so
// that tests work in a temporary root. Programs are run with an argv array, never a shell
// (RunProgram).
// Stateless; any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace lark {

struct TTrustStorePaths
{
    // The user's NSS databases; each is created when missing.
    std::vector<std::string> NssDatabases;
    std::string Certutil = "certutil";
    // System anchors (root only).
    std::string AnchorsFolder = "/usr/local/share/ca-certificates/";
    std::vector<std::string> UpdateAnchors = { "/usr/sbin/update-ca-certificates" };
    // Firefox: the installation folders probed in order, and the system-wide policy folder that
    // Firefox on Linux reads (root only).
    std::vector<std::string> FirefoxInstallDirs = { "/usr/lib/firefox-esr", "/usr/lib/firefox" };
    std::string FirefoxPolicyFolder = "/etc/firefox/policies/";
    std::function<std::time_t()> Now = [] { return std::time(nullptr); };
};

// The user's databases: GetLocalAppDataDir() + "/pki/nssdb" (read by newer Chromium) and
// $HOME/.pki/nssdb (older ones); the other fields keep their defaults.
TTrustStorePaths GetTrustStorePaths();

// Imports the certificate as a trusted issuer of server certificates ("C,,") under the nickname
// into every NSS database, replacing the earlier certificates of that nickname. Throws ELarkError
// when certutil fails, and when it reports more deletions of the nickname than a database holds.
void InstallUserTrust(const std::string& pemFile, const std::string& nickname, const TTrustStorePaths& paths);

// Copies the certificate into the anchors folder as fileName (mode 0644) and runs the update
// program. Root only. Throws ELarkError.
void InstallSystemAnchor(const std::string& pemFile,
                         const std::string& fileName,
                         const TTrustStorePaths& paths);

// The first Firefox installation folder that exists, or "".
std::string GetFirefoxInstallDir(const TTrustStorePaths& paths);

// Adds policies.Certificates.ImportEnterpriseRoots (true, where missing) and the certificate's
// path under policies.Certificates.Install (where missing) to the policy file, written compact
// with mode 0644. Content that is no JSON object is kept in a dated backup
// ("policies.json.yyyymmdd.bak") and replaced. Without Firefox nothing happens. Throws ELarkError
// "Error trying to set the Firefox policies.json file:" CR LF + the reason.
void EnableFirefoxEnterpriseRoots(const std::string& caCertPath, const TTrustStorePaths& paths);

} // namespace lark
