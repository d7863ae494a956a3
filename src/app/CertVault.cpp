/*
 * Keeps a certificate authority and its key in a password-protected PKCS#12 file and spreads its
 * public certificate to the trust stores. GetVaultSettings gathers the inputs, OpenVault turns
 * them into a usable authority, and CreateVault is its means of making, repairing or renewing the
 * default vault. The PEM copy beside the vault links the two halves: opening and creating refresh
 * it, and the trust steps read it from disk, so it has to match the vault before they run. Nothing
 * is cached between calls; the state is in the files.
 */
#include "app/CertVault.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include "app/VaultDefaults.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace {

// The part before the last slash: "/home/u/vault.db" gives "/home/u", and a bare file name gives
// "." for the current folder.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// True for an entry of any type, with symbolic links followed. Any failure of stat counts as
// absent, also one for lack of access to a parent folder.
bool FileExists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

// The bundle holds the key and the certificate, both encrypted with AES-256-CBC under the
// password, without a friendly name or further certificates. The handles in authority keep their
// ownership.
std::string ToPkcs12(const TCertificateWithKey& authority, const std::string& password)
{
    PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, authority.PrivateKey.get(),
                                authority.Certificate.get(), nullptr, NID_aes_256_cbc, NID_aes_256_cbc,
                                PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0);
    // The callers replace the reason by the vault's own text.
    if (!p12) {
        ERR_clear_error();
        throw ELarkError("PKCS#12");
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is given back with OPENSSL_free
    // once its bytes are copied.
    const int size = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (size <= 0) {
        ERR_clear_error();
        throw ELarkError("PKCS#12");
    }
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// True only when the bytes parse, the password fits and both a key and a certificate are inside.
// Empty input fails at the decoding step, which OpenVault relies on after a failed read.
bool FromPkcs12(const std::string& bytes, const std::string& password, TCertificateWithKey& result)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size()));
    if (!p12) {
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const bool ok = PKCS12_parse(p12, password.c_str(), &key, &certificate, nullptr) == 1;
    PKCS12_free(p12);
    // Leaves no old entries in the thread's OpenSSL error queue, where a later TLS call could take
    // them for its own.
    ERR_clear_error();
    // The handles take over whatever was parsed, even on failure, so a key without a certificate
    // is still freed.
    result.PrivateKey.reset(key);
    result.Certificate.reset(certificate);
    return ok && key && certificate;
}

// For a format with exactly one "%s". The buffer fits because the value replaces those two
// characters, and a percent sign inside the value is copied as plain text.
std::string Format(const char* format, const std::string& value)
{
    std::vector<char> text(std::strlen(format) + value.size() + 1);
    std::snprintf(text.data(), text.size(), format, value.c_str());
    return text.data();
}

void WriteAuthorityCopy(const TVaultSettings& settings, X509* certificate)
{
    ForceFolder(GetCADir(settings));
    const std::string path = GetCACertCopyPath(settings);
    const std::string pem = CertificateToPEM(certificate);
    // Every start refreshes the copy; one that is already right is left alone, which spares the
    // start a write and its flush to disk.
    try {
        struct stat info
        {
        };
        // With lstat a symbolic link is not a regular file, so it never counts as a right copy,
        // even when its target has the same text.
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ReadWholeFile(path) == pem)
            return;
    } catch (const std::exception&) {
        // Unreadable: written again below.
    }
    SaveFileAtomic(path, pem);
}

} // namespace

std::string GetDefaultVaultPassword()
{
    return LARK_DEFAULT_VAULT_PASSWORD;
}

TVaultSettings GetVaultSettings(const std::string& vaultFilePath, const std::string& vaultPassword)
{
    TVaultSettings settings;
    settings.DataFolder = GetDataFolder();
    // File names are appended directly, so the data folder has to end with a slash.
    settings.DefaultVaultPath = settings.DataFolder + "vault.db";
    const bool mainBrand = IsLarkspurProduct() || IsQuillonProduct();
    // Path and password are chosen separately: a configured path with an empty password is opened
    // with the default password.
    settings.VaultPath = !mainBrand && !vaultFilePath.empty() ? vaultFilePath : settings.DefaultVaultPath;
    settings.Password = !mainBrand && !vaultPassword.empty() ? vaultPassword : GetDefaultVaultPassword();
    settings.InternalName = InternalName;
    settings.ProductName = ProductName;
    settings.CompanyName = CompanyName;
    settings.CountryCode = CompanyCountry;
    settings.LocalAddresses = GetLocalIPAddresses();
    return settings;
}

std::string GetCACertFileName(const TVaultSettings& settings)
{
    return LowerCaseAscii(settings.InternalName) + "_ca.cer";
}

std::string GetCADir(const TVaultSettings& settings)
{
    return settings.DataFolder + "ca/";
}

std::string GetCACertCopyPath(const TVaultSettings& settings)
{
    return GetCADir(settings) + GetCACertFileName(settings);
}

// The authority copy is written before the vault. If the vault write then fails, the copy belongs
// to the discarded authority until the next OpenVault writes it again from the vault on disk. The
// inner messages end up after the general text of the outer handler.
void CreateVault(const TVaultSettings& settings)
{
    try {
        ForceFolder(FolderOf(settings.VaultPath));
        ForceFolder(GetCADir(settings));
        const auto authority = CreateCACertificate(settings);
        try {
            WriteAuthorityCopy(settings, authority.Certificate.get());
        } catch (const std::exception&) {
            throw ELarkError("Could not create the CA certificate copy.");
        }
        try {
            // Replaced whole: an old vault stays until the new one is complete.
            SaveFileAtomic(settings.VaultPath, ToPkcs12(authority, settings.Password));
        } catch (const std::exception&) {
            throw ELarkError("Could not create the certificates vault.");
        }
    } catch (const std::exception& e) {
        throw ELarkError(std::string("Could not create the certificates vault. Try to run the certificates "
                                     "reconfiguration in admin mode. Error:\r\n")
                         + e.what());
    }
}

// A vault at another path is only read: if it is missing or invalid, this throws and leaves the
// file alone. The default vault is made when missing, made again when it does not parse, and
// renewed near its end.
TCertificateWithKey OpenVault(const TVaultSettings& settings)
{
    // The paths are compared as text, so another spelling of the default path counts as a
    // specified file.
    const bool isDefault = settings.VaultPath == settings.DefaultVaultPath;
    if (!FileExists(settings.VaultPath)) {
        if (!isDefault)
            throw ELarkError(Format("The specified Certificate Authority file path `%s` does not exist!",
                                    settings.VaultPath));
        CreateVault(settings);
    }
    std::string bytes;
    try {
        bytes = ReadWholeFile(settings.VaultPath);
    } catch (const std::exception&) {
        throw ELarkError(
            Format("Could not open the Certificate Authority file path `%s`", settings.VaultPath));
    }
    TCertificateWithKey authority;
    if (!FromPkcs12(bytes, settings.Password, authority)) {
        if (!isDefault)
            throw ELarkError(
                Format("The specified Certificate Authority file path `%s` is not valid. Verify the file "
                       "is PFX format and the specified password is correct.",
                       settings.VaultPath));
        // The new vault holds a new authority, so trust installed for the earlier one does not
        // cover it.
        CreateVault(settings);
        try {
            bytes = ReadWholeFile(settings.VaultPath);
        } catch (const std::exception&) {
            // Empty bytes fail the parse below, so a failed read and an invalid file end in the
            // same message.
            bytes.clear();
        }
        if (!FromPkcs12(bytes, settings.Password, authority))
            throw ELarkError(
                Format("Could not create the Certificate Authority file `%s`", settings.VaultPath));
    }
    try {
        WriteAuthorityCopy(settings, authority.Certificate.get());
    } catch (const std::exception&) {
        // The copy is refreshed again at the next opening.
    }
    if (isDefault) {
        // The limit is 15 days, 1,296,000 seconds, from now: an authority with 10 days left is
        // renewed, one with 20 is kept. X509_cmp_time returns 0 on an error, which does not count
        // as expiring.
        const std::time_t limit = settings.Now() + 15 * 24 * 3600;
        if (X509_cmp_time(X509_get0_notAfter(authority.Certificate.get()), const_cast<std::time_t*>(&limit))
            < 0) {
            CreateVault(settings);
            if (settings.OnWarning)
                settings.OnWarning(
                    "The local certificate authority was renewed; the browsers trust it only after the "
                    "certificates are installed again.");
            // Reads the new vault back and checks it like any other; the recursion ends once the
            // authority is valid beyond the limit.
            return OpenVault(settings);
        }
    }
    return authority;
}

std::string GetCANickname(const TVaultSettings& settings)
{
    return settings.ProductName + " CA Root";
}

void InstallSystemTrust(const std::string& pemFile,
                        const TVaultSettings& settings,
                        const TTrustStorePaths& paths)
{
    const std::string anchor = LowerCaseAscii(settings.InternalName) + "_ca.crt";
    // The anchor has to exist first, because the Firefox policy below names its path.
    InstallSystemAnchor(pemFile, anchor, paths);
    // Firefox runs as any user: it gets the world-readable anchor, not the user's private copy.
    EnableFirefoxEnterpriseRoots(paths.AnchorsFolder + anchor, paths);
}

void ReinstallCertificates(const TVaultSettings& settings,
                           const TTrustStorePaths& paths,
                           const std::function<bool(const std::string& pemFile)>& elevated)
{
    const auto authority = OpenVault(settings);
    const std::string pem = GetCACertCopyPath(settings);
    // OpenVault ignores a failed copy, but the installers below read this file, so here a failure
    // throws before any trust store is touched.
    WriteAuthorityCopy(settings, authority.Certificate.get());
    InstallUserTrust(pem, GetCANickname(settings), paths);
    if (IsUserAdmin()) {
        InstallSystemTrust(pem, settings, paths);
    } else if (!elevated || !elevated(pem)) {
        if (settings.OnWarning)
            settings.OnWarning(
                "The system-wide trust in the local certificate authority was not installed: it needs "
                "administrator rights. The browsers that read the user's certificate databases trust it.");
    }
}

} // namespace lark
