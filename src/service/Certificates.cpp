/*
 * Builds X.509 certificates with OpenSSL for a local authority, a localhost server and a session,
 * and turns them into PEM text. MakeCertificate fills in the parts they share and leaves the
 * result unsigned; the creators then add what sets theirs apart and call Sign last, because the
 * signature covers all that was set before it. The authority has to exist first: its certificate
 * gives the other two their issuer name and its key signs them. Failed OpenSSL calls go through
 * Check, which turns the queued error into an ELarkError. The server path also reads or creates
 * the "san" file and leaves a PEM copy in the temp folder.
 */
#include "service/Certificates.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/Base64.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/EventLog.h"
#include "platform/PrivateFiles.h"
#include "service/ServerThread.h"

namespace lark {

namespace {

// GENERAL_NAMES_free releases the list together with the names in it, so a name that was pushed
// must not be freed on its own.
struct TGeneralNamesFree
{
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using TGeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, TGeneralNamesFree>;

std::string OpenSslError()
{
    // Takes the earliest queued error, usually the root cause, and drops the rest, so that a later
    // failure is not blamed on a stale entry.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The condition is evaluated before the call, so the error queue still holds its reason when the
// message is built. Callers that own a raw OpenSSL object store the result, free the object and
// then call this, since the throw would leak it.
void Check(bool ok, const char* what)
{
    if (!ok)
        throw ELarkError(std::string(what) + ": " + OpenSslError());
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
        // strchr also finds the terminating zero of its list, so a zero byte would count as
        // allowed without the separate test below.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::strchr(" '()+,-./:=?", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

// countryName, organizationName, commonName, each a PrintableString where its characters allow it.
void SetName(X509_NAME* name, const TCertificateSettings& settings, const std::string& commonName)
{
    const std::pair<int, const std::string*> entries[] = {
        { NID_countryName, &settings.CountryCode },
        { NID_organizationName, &settings.CompanyName },
        { NID_commonName, &commonName },
    };
    for (const auto& [nid, value] : entries) {
        // A company name such as "A & B" becomes a UTF8String, because '&' is not in the
        // PrintableString set.
        const int type = IsPrintableString(*value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
        // The -1 appends the entry and the 0 gives it a name component of its own, so the order of
        // the list above is the order in the certificate.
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
    // Clearing the top bit keeps the number positive, as DER integers are signed; setting the
    // lowest bit of this first byte keeps it from being zero, so the serial has its full 16
    // octets. 0x80 becomes 0x01 and 0xFF becomes 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    Check(number != nullptr, "serial number");
    // BN_to_ASN1_INTEGER writes into the certificate's own serial field; the number is a separate
    // object and is freed before the check can throw.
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
    // Lets mktime work out whether daylight saving applies at that midnight rather than at the
    // present hour. On a Tuesday at 15:30 the start is Monday 00:00.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    Check(ASN1_TIME_set(X509_getm_notBefore(certificate), start) != nullptr, "validity");
    // The end counts from now and not from the start above, so 390 days is now plus 33,696,000
    // seconds.
    Check(ASN1_TIME_set(X509_getm_notAfter(certificate), now + days * 24 * 3600) != nullptr, "validity");
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells "hash" whose public key to digest and "keyid" which issuer to take the
    // identifier from, so the certificate must already have its public key.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Check(extension != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the extension made here is freed whether or not the call
    // worked.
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

// Fills in all but the extensions and the signature. A null authority makes the certificate its
// own issuer; a null key makes a new RSA key of keyBits, and a given key is taken over with
// keyBits unused.
TCertificateWithKey MakeCertificate(const TCertificateSettings& settings,
                                    const TCertificateWithKey* authority,
                                    const std::string& commonName,
                                    int keyBits,
                                    long days,
                                    TEvpPkeyPtr key = nullptr)
{
    TCertificateWithKey result;
    result.PrivateKey = key ? std::move(key) : MakeRsaKey(keyBits);
    result.Certificate.reset(X509_new());
    X509* certificate = result.Certificate.get();
    Check(certificate != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    Check(X509_set_version(certificate, 2) == 1, "certificate version");
    SetRandomSerial(certificate);
    SetValidity(certificate, settings.Now(), days);
    SetName(X509_get_subject_name(certificate), settings, commonName);
    // For the authority this is the certificate itself, so its subject name must be set before the
    // issuer name is copied from it.
    X509* issuer = authority ? authority->Certificate.get() : certificate;
    Check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1, "issuer");
    Check(X509_set_pubkey(certificate, result.PrivateKey.get()) == 1, "public key");
    return result;
}

void Sign(TCertificateWithKey& certificate, EVP_PKEY* key)
{
    // X509_sign returns the size of the signature, or 0 on failure. Changing the certificate after
    // this would make the signature invalid.
    Check(X509_sign(certificate.Certificate.get(), key, EVP_sha256()) > 0, "signature");
}

// The "san" file: one name or IPv4 address a line; made empty when missing.
std::vector<std::string> ReadSanFile(const TCertificateSettings& settings)
{
    const std::string path = settings.DataFolder + "san";
    // A new file has no names to offer, so the empty list is returned without reading it back.
    if (!FileExists(path)) {
        ForceFolder(settings.DataFolder);
        SaveFileAtomic(path, "");
        return {};
    }
    std::vector<std::string> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // Trimming comes before the test for empty, so a line of blanks alone adds no name.
        line = TrimWhiteSpace(line);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The dotted quad of an IPv4 address that people wrote with blanks around its parts or with
// leading zeros ("1 .2.3.4", "010.1.1.1"), each part read as decimal (as OpenSSL has always read
// the san lines); "" when text is no IPv4 address.
std::string NormalisedIPv4Address(const std::string& text)
{
    // The loop below relies on this check: it expects four parts made of digits and tests nothing
    // itself.
    if (!IsIPv4Address(text))
        return {};
    std::string rest = text;
    std::string address;
    for (int part = 0; part < 4; ++part) {
        // The first three parts are cut off at their dots and the fourth is what remains. A part
        // "010" runs through 0, 1 and 10 and is written back as "10".
        const std::string digits = part < 3 ? CutFirstTokenTrimmed(rest, ".") : TrimSpaces(rest);
        unsigned value = 0;
        for (char c : digits)
            value = value * 10 + static_cast<unsigned>(c - '0'); // at most 255 throughout: IsByteNumber
        address += (part ? "." : "") + std::to_string(value);
    }
    return address;
}

// A name that a browser can compare with a host: printable ASCII without blanks; no "," or ":"
// (they would separate names of the line's own choosing); not made of digits and dots alone,
// which a browser reads as an address, never as a host name.
bool IsUsableHostName(const std::string& text)
{
    // Stays true while only digits and dots have been seen: "1.2.3" is refused, "1.2.3a" is
    // accepted.
    bool numeric = true;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7F || c == ',' || c == ':')
            return false;
        numeric = numeric && ((c >= '0' && c <= '9') || c == '.');
    }
    // The test for empty is needed because an empty text never enters the loop.
    return !text.empty() && !numeric;
}

// Adds text as an IP or DNS name; a text that is neither, or that OpenSSL refuses, is left out
// with a warning, so that one bad line never stops the server certificate.
void AddAltName(GENERAL_NAMES* names, const std::string& text, const TCertificateSettings& settings)
{
    const auto warn = [&](const std::string& reason) {
        if (settings.Logger)
            settings.Logger->Warning("The name \"" + text
                                     + "\" was left out of the server certificate: " + reason);
    };
    const std::string address = NormalisedIPv4Address(text);
    // The address form is tried first; a text is judged as a host name only when it is no IPv4
    // address.
    if (address.empty() && !IsUsableHostName(text)) {
        warn("it is no IPv4 address or host name.");
        return;
    }
    // A DNS name goes in as written, an address in its normalised form, which OpenSSL then packs
    // into four bytes.
    GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, address.empty() ? GEN_DNS : GEN_IPADD,
                                          address.empty() ? text.c_str() : address.c_str(), 0);
    if (!name) {
        warn(OpenSslError());
        return;
    }
    // The list owns the name only after a successful push; on failure it is still ours to free
    // before the throw.
    if (!sk_GENERAL_NAME_push(names, name)) {
        GENERAL_NAME_free(name);
        Check(false, "certificate names");
    }
}

} // namespace

std::string GetServerCertFileName(const TCertificateSettings& settings)
{
    // The internal name "Lark" gives "lark_server.cer".
    return LowerCaseAscii(settings.InternalName) + "_server.cer";
}

std::string GetCertTempDir(const TCertificateSettings& settings)
{
    // The folder setting is joined as it stands, so it must end with "/".
    return settings.DataFolder + "tmp/";
}

std::string GetServerCertCopyPath(const TCertificateSettings& settings)
{
    return GetCertTempDir(settings) + GetServerCertFileName(settings);
}

std::string MakeCACommonName(const std::string& productName)
{
    // One generator per thread needs no lock; it is seeded at the first call on that thread.
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr))
                                        ^ std::random_device {}());
    // The range runs from '0' to 'y'. The 13 punctuation codes inside it are drawn again rather
    // than mapped to others, which leaves 61 equally likely characters.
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
    // With a null pointer going in, i2d_X509 allocates the buffer itself, and it has to be
    // released with OPENSSL_free.
    const int size = i2d_X509(certificate, &der);
    Check(size > 0, "certificate encoding");
    const std::string base64 = EncodeBase64(der, static_cast<std::size_t>(size));
    OPENSSL_free(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
    // PEM lines hold 64 characters; substr makes the last one shorter when the text runs out.
    for (std::size_t i = 0; i < base64.size(); i += 64)
        pem += base64.substr(i, 64) + "\r\n";
    return pem + "-----END CERTIFICATE-----\r\n";
}

TCertificateWithKey CreateCACertificate(const TCertificateSettings& settings)
{
    auto authority = MakeCertificate(settings, nullptr, MakeCACommonName(settings.ProductName),
                                     settings.AuthorityKeyBits, 390);
    X509* certificate = authority.Certificate.get();
    // Key identifiers: strict verifiers refuse chains without them.
    AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    // pathlen:1 allows at most one further authority between this one and an end certificate;
    // critical makes a verifier that does not know the extension refuse the certificate.
    AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
    AddExtension(certificate, certificate, NID_key_usage, "keyCertSign,cRLSign");
    Sign(authority, authority.PrivateKey.get());
    return authority;
}

TCertificateWithKey CreateServerCertificate(const TCertificateWithKey& authority,
                                            const TCertificateSettings& settings,
                                            TEvpPkeyPtr key)
{
    auto server = MakeCertificate(settings, &authority, "localhost", ServerKeyBits, 390, std::move(key));
    X509* certificate = server.Certificate.get();
    AddExtension(certificate, authority.Certificate.get(), NID_ext_key_usage,
                 "critical,serverAuth,clientAuth");
    // Built name by name rather than from one configuration text, so that no line can add names
    // of its own choosing and one that OpenSSL refuses leaves the others in place.
    TGeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    Check(names != nullptr, "certificate names");
    AddAltName(names.get(), "localhost", settings);
    AddAltName(names.get(), "127.0.0.1", settings);
    for (const auto& address : settings.LocalAddresses) {
        const std::string trimmed = TrimWhiteSpace(address);
        if (!trimmed.empty())
            AddAltName(names.get(), trimmed, settings);
    }
    for (const auto& line : ReadSanFile(settings))
        AddAltName(names.get(), line, settings);
    // The list is encoded into the certificate here and still belongs to names, so names added
    // later would have no effect.
    Check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "certificate extension");
    AddExtension(certificate, authority.Certificate.get(), NID_subject_key_identifier, "hash");
    // Copies the subject key identifier of the authority, which CreateCACertificate therefore has
    // to have set.
    AddExtension(certificate, authority.Certificate.get(), NID_authority_key_identifier, "keyid");
    Sign(server, authority.PrivateKey.get());
    ForceFolder(GetCertTempDir(settings));
    // Written after signing, so the copy is the finished certificate; the private key is not part
    // of it.
    SaveFileAtomic(GetServerCertCopyPath(settings), CertificateToPEM(certificate));
    return server;
}

TCertificateWithKey CreateSessionCertificate(const TCertificateWithKey& authority,
                                             const TCertificateSettings& settings)
{
    // Ends one day from now. The 16-octet serial it comes with is replaced below by one that fits
    // 64 bits.
    auto session = MakeCertificate(settings, &authority, settings.ProductName, 2048, 1);
    // A positive serial from 1557 to 2^63 - 2.
    std::uint64_t random = 0;
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) == 1, "serial number");
    const std::uint64_t span = (std::uint64_t(1) << 63) - 2 - 1557 + 1;
    // A remainder of 0 gives 1557 and the largest, span - 1, gives 2^63 - 2.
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
    // The server's own certificate must come first, followed by its issuer: TLS expects the chain
    // in that order.
    storage.CertificateChainPem
        = CertificateToPEM(server.Certificate.get()) + CertificateToPEM(authority.Certificate.get());
    TBioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio
              && PEM_write_bio_PrivateKey(bio.get(), server.PrivateKey.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)
                  == 1,
          "private key");
    char* data = nullptr;
    // data points into the memory of the BIO, so the text is copied out before bio goes out of
    // scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    storage.PrivateKeyPem.assign(data, static_cast<std::size_t>(size));
    return storage;
}

} // namespace lark
