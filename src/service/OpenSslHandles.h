// Owners of the OpenSSL handles the service uses, and a certificate with its private key.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace lark {

struct TBioFree
{
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct TCmsFree
{
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct TEvpPkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TX509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct TX509StackFree
{
    // Frees the stack and the certificates in it.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

using TBioPtr = std::unique_ptr<BIO, TBioFree>;
using TCmsPtr = std::unique_ptr<CMS_ContentInfo, TCmsFree>;
using TEvpPkeyPtr = std::unique_ptr<EVP_PKEY, TEvpPkeyFree>;
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TX509StackPtr = std::unique_ptr<STACK_OF(X509), TX509StackFree>;

// A certificate with its private key: a connection's session certificate, or the local authority.
struct TCertificateWithKey
{
    TX509Ptr Certificate;
    TEvpPkeyPtr PrivateKey;
};

} // namespace lark
