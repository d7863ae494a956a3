#include "app/CertVault.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/VaultDefaults.h"
#include "common/Base64.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"
#include "service/ServerThread.h"

namespace lark {

namespace {

std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void Check(bool ok, const char* what)
{
    if (!ok)
        throw ELarkError(std::string(what) + ": " + OpenSslError());
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool FileExists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

bool IsPrintableString(const std::string& text)
{
    for (unsigned char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::strchr(" '()+,-./:=?", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

// countryName, organizationName, commonName, each a PrintableString where its characters allow it.
void SetName(X509_NAME* name, const TVaultSettings& settings, const std::string& commonName)
{
    const std::pair<int, const std::string*> entries[] = {
        { NID_countryName, &settings.CountryCode },
        { NID_organizationName, &settings.CompanyName },
        { NID_commonName, &commonName },
    };
    for (const auto& [nid, value] : entries) {
        const int type = IsPrintableString(*value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
        Check(X509_NAME_add_entry_by_NID(name, nid, type,
                                         reinterpret_cast<const unsigned char*>(value->data()),
                                         static_cast<int>(value->size()), -1, 0)
                  == 1,
              "certificate name");
    }
}

// A random positive serial of 16 octets: every certificate gets its own, so that a new server
// certificate never repeats the issuer and serial of an earlier one.
void SetRandomSerial(X509* certificate)
{
    unsigned char bytes[16];
    Check(RAND_bytes(bytes, sizeof bytes) == 1, "serial number");
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    Check(number != nullptr, "serial number");
    const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    Check(ok, "serial number");
}

// From the start of the previous day (local time) to now plus the given days.
void SetValidity(X509* certificate, std::time_t now, long days)
{
    std::time_t yesterday = now - 24 * 3600;
    std::tm local {};
    ::localtime_r(&yesterday, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    Check(ASN1_TIME_set(X509_getm_notBefore(certificate), start) != nullptr, "validity");
    Check(ASN1_TIME_set(X509_getm_notAfter(certificate), now + days * 24 * 3600) != nullptr, "validity");
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, "certificate extension");
    const bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    Check(ok, "certificate extension");
}

TEvpPkeyPtr MakeRsaKey(int bits)
{
    TEvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    Check(key != nullptr, "RSA key");
    return key;
}

TCertificateWithKey MakeCertificate(const TVaultSettings& settings,
                                    const TCertificateWithKey* authority,
                                    const std::string& commonName,
                                    int keyBits,
                                    long days)
{
    TCertificateWithKey result;
    result.PrivateKey = MakeRsaKey(keyBits);
    result.Certificate.reset(X509_new());
    X509* certificate = result.Certificate.get();
    Check(certificate != nullptr, "certificate");
    Check(X509_set_version(certificate, 2) == 1, "certificate version");
    SetRandomSerial(certificate);
    SetValidity(certificate, settings.Now(), days);
    SetName(X509_get_subject_name(certificate), settings, commonName);
    X509* issuer = authority ? authority->Certificate.get() : certificate;
    Check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "issuer");
    Check(X509_set_pubkey(certificate, result.PrivateKey.get()) == 1, "public key");
    return result;
}

void Sign(TCertificateWithKey& certificate, EVP_PKEY* key)
{
    Check(X509_sign(certificate.Certificate.get(), key, EVP_sha256()) > 0, "signature");
}

// The "san" file: one name or IPv4 address a line; made empty when missing.
std::vector<std::string> ReadSanFile(const TVaultSettings& settings)
{
    const std::string path = settings.DataFolder + "san";
    if (!FileExists(path)) {
        ForceFolder(settings.DataFolder);
        SaveFileAtomic(path, "");
        return {};
    }
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = TrimWhiteSpace(line);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::string ToPkcs12(const TCertificateWithKey& authority, const std::string& password)
{
    PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, authority.PrivateKey.get(),
                                authority.Certificate.get(), nullptr, NID_aes_256_cbc, NID_aes_256_cbc,
                                PKCS12_DEFAULT_ITER, PKCS12_DEFAULT_ITER, 0);
    Check(p12 != nullptr, "PKCS#12");
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    Check(size > 0, "PKCS#12");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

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
    ERR_clear_error();
    result.PrivateKey.reset(key);
    result.Certificate.reset(certificate);
    return ok && key && certificate;
}

std::string Format(const char* format, const std::string& value)
{
    std::vector<char> text(std::strlen(format) + value.size() + 1);
    std::snprintf(text.data(), text.size(), format, value.c_str());
    return text.data();
}

void WriteAuthorityCopy(const TVaultSettings& settings, X509* certificate)
{
    ForceFolder(GetCADir(settings));
    SaveFileAtomic(GetCACertCopyPath(settings), CertificateToPEM(certificate));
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
    settings.DefaultVaultPath = settings.DataFolder + "vault.db";
    const bool mainBrand = IsLarkspurProduct() || IsQuillonProduct();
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

std::string GetServerCertFileName(const TVaultSettings& settings)
{
    return LowerCaseAscii(settings.InternalName) + "_server.cer";
}

std::string GetCADir(const TVaultSettings& settings)
{
    return settings.DataFolder + "ca/";
}

std::string GetCertTempDir(const TVaultSettings& settings)
{
    return settings.DataFolder + "tmp/";
}

std::string GetCACertCopyPath(const TVaultSettings& settings)
{
    return GetCADir(settings) + GetCACertFileName(settings);
}

std::string GetServerCertCopyPath(const TVaultSettings& settings)
{
    return GetCertTempDir(settings) + GetServerCertFileName(settings);
}

std::string MakeCACommonName(const std::string& productName)
{
    static std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr))
                                  ^ std::random_device {}());
    std::uniform_int_distribution<int> code(48, 121);
    std::string suffix;
    while (suffix.size() < 8) {
        const int c = code(generator);
        if ((c >= 58 && c <= 64) || (c >= 91 && c <= 96))
            continue;
        suffix += static_cast<char>(c);
    }
    return productName + " CA Root - " + suffix;
}

std::string CertificateToPEM(X509* certificate)
{
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    Check(size > 0, "certificate encoding");
    const std::string base64 = EncodeBase64(der, static_cast<std::size_t>(size));
    OPENSSL_free(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < base64.size(); i += 64)
        pem += base64.substr(i, 64) + "\r\n";
    return pem + "-----END CERTIFICATE-----\r\n";
}

TCertificateWithKey CreateCACertificate(const TVaultSettings& settings)
{
    auto authority = MakeCertificate(settings, nullptr, MakeCACommonName(settings.ProductName),
                                     settings.AuthorityKeyBits, 390);
    X509* certificate = authority.Certificate.get();
    // Key identifiers: strict verifiers refuse chains without them.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
    AddExtension(certificate, certificate, NID_key_usage, "keyCertSign,cRLSign");
    Sign(authority, authority.PrivateKey.get());
    return authority;
}

TCertificateWithKey CreateServerCertificate(const TCertificateWithKey& authority,
                                            const TVaultSettings& settings)
{
    auto server = MakeCertificate(settings, &authority, "localhost", 2048, 390);
    X509* certificate = server.Certificate.get();
    AddExtension(certificate, authority.Certificate.get(), NID_ext_key_usage,
                 "critical,serverAuth,clientAuth");
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& address : settings.LocalAddresses) {
        const std::string trimmed = TrimWhiteSpace(address);
        if (!trimmed.empty())
            names += ",IP:" + trimmed;
    }
    for (const auto& line : ReadSanFile(settings)) {
        // A line with a separator would add names of its own choosing: take it as one DNS name.
        if (line.find_first_of(",:") != std::string::npos && !IsIPv4Address(line))
            continue;
        names += (IsIPv4Address(line) ? ",IP:" : ",DNS:") + line;
    }
    AddExtension(certificate, authority.Certificate.get(), NID_subject_alt_name, names);
    AddExtension(certificate, authority.Certificate.get(), NID_subject_key_identifier, "hash");
    AddExtension(certificate, authority.Certificate.get(), NID_authority_key_identifier, "keyid");
    Sign(server, authority.PrivateKey.get());
    ForceFolder(GetCertTempDir(settings));
    SaveFileAtomic(GetServerCertCopyPath(settings), CertificateToPEM(certificate));
    return server;
}

TCertificateWithKey CreateSessionCertificate(const TCertificateWithKey& authority,
                                             const TVaultSettings& settings)
{
    auto session = MakeCertificate(settings, &authority, settings.ProductName, 2048, 1);
    // A positive serial from 1557 to 2^63 - 2.
    std::uint64_t random = 0;
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) == 1, "serial number");
    const std::uint64_t span = (std::uint64_t(1) << 63) - 2 - 1557 + 1;
    const std::uint64_t serial = 1557 + random % span;
    Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(session.Certificate.get()), serial) == 1,
          "serial number");
    Sign(session, authority.PrivateKey.get());
    return session;
}

TServerCertStorage MakeServerCertStorage(const TCertificateWithKey& server,
                                         const TCertificateWithKey& authority)
{
    TServerCertStorage storage;
    storage.CertificateChainPem
        = CertificateToPEM(server.Certificate.get()) + CertificateToPEM(authority.Certificate.get());
    TBioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio
              && PEM_write_bio_PrivateKey(bio.get(), server.PrivateKey.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)
                  == 1,
          "private key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    storage.PrivateKeyPem.assign(data, static_cast<std::size_t>(size));
    return storage;
}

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

TCertificateWithKey OpenVault(const TVaultSettings& settings)
{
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
        CreateVault(settings);
        try {
            bytes = ReadWholeFile(settings.VaultPath);
        } catch (const std::exception&) {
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
        const std::time_t limit = settings.Now() + 15 * 24 * 3600;
        if (X509_cmp_time(X509_get0_notAfter(authority.Certificate.get()), const_cast<std::time_t*>(&limit))
            < 0) {
            CreateVault(settings);
            if (settings.OnWarning)
                settings.OnWarning(
                    "The local certificate authority was renewed; the browsers trust it only after the "
                    "certificates are installed again.");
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
