// The PKCS#1 PEM writer of RSA public keys.
#include "service/PublicKeyPEM.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/Base64.h"
#include "common/Errors.h"

namespace lark {

std::string RsaPublicKeyToPEM(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        throw ELarkError("The session key is not an RSA key");
    // For RSA keys i2d_PublicKey writes the type-specific form, which is PKCS#1's RSAPublicKey.
    unsigned char* der = nullptr;
    const int size = i2d_PublicKey(key, &der);
    if (size <= 0)
        throw ELarkError("The session key could not be encoded");
    const std::string base64 = EncodeBase64(der, static_cast<std::size_t>(size));
    OPENSSL_free(der);
    std::string pem = "-----BEGIN RSA PUBLIC KEY-----\r\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) {
        if (at)
            pem += "\r\n";
        pem += base64.substr(at, 64);
    }
    return pem + "\r\n-----END RSA PUBLIC KEY-----";
}

} // namespace lark
