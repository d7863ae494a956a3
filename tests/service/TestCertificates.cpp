/*
 * Builds three P-256 certificates in memory with OpenSSL and hands them out as PEM text: a
 * self-signed authority, a localhost server certificate signed by it, and a second self-signed
 * authority with a key of its own. Make generates the keys first, then the certificates, because
 * the server's needs the finished authority as its issuer, and encodes them last. The work runs on
 * the first call of GetTestCertificates, and later calls return the same object. A failed Check
 * throws std::runtime_error out of that call, which leaves the static unset, so the next call
 * starts over.
 */
#include "TestCertificates.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lark::test {

namespace {

struct TKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TCertFree
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names issuer and subject because "hash" is computed from the certificate's public
// key and "keyid" is read from the issuer, so the key must be set before this runs. X509_add_ext
// stores a copy, which is why the extension is freed here; -1 appends it.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

TCert MakeCertificate(
    EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority)
{
    TCert certificate(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the number below 2^127, so its signed DER form fits in 16 bytes:
    // a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Starting an hour back tolerates a clock that lags a little; the end is 2,592,000 seconds, or
    // 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // Without an issuer the certificate is its own signer, so its subject name has to be filled in
    // before it is copied as the issuer name below.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
        AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(certificate.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // The signature covers all fields and extensions, so it comes last. X509_sign returns the
    // signature's size, or 0 on failure.
    Check(X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return certificate;
}

std::string ToPem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by size before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string ToPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

TTestCertificates Make()
{
    TKey authorityKey(EVP_EC_gen("P-256"));
    TKey serverKey(EVP_EC_gen("P-256"));
    TKey strangerKey(EVP_EC_gen("P-256"));
    Check(authorityKey && serverKey && strangerKey, "key");
    TCert authority = MakeCertificate(authorityKey.get(), "Lark Test Authority", nullptr, nullptr, true);
    TCert server = MakeCertificate(serverKey.get(), "localhost", authority.get(), authorityKey.get(), false);
    // Has the same common name as the authority but another key, so the name alone does not tell
    // the two apart.
    TCert stranger = MakeCertificate(strangerKey.get(), "Lark Test Authority", nullptr, nullptr, true);
    TTestCertificates result;
    result.AuthorityPem = ToPem(authority.get());
    result.ServerChainPem = ToPem(server.get()) + result.AuthorityPem;
    result.ServerKeyPem = ToPem(serverKey.get());
    result.StrangerPem = ToPem(stranger.get());
    return result;
}

} // namespace

const TTestCertificates& GetTestCertificates()
{
    static const TTestCertificates certificates = Make();
    return certificates;
}

} // namespace lark::test
