// The PEM text of an RSA public key in its PKCS#1 form (RSAPublicKey, RFC 8017 A.1.1), as pages
// receive it beside the session certificate. Any thread.
#pragma once

#include <string>

#include <openssl/types.h>

namespace lark {

// "-----BEGIN RSA PUBLIC KEY-----", CR LF, the Base64 of the DER in lines of 64 characters (the
// last one shorter) separated by CR LF, CR LF, "-----END RSA PUBLIC KEY-----", with no line break
// after it. Throws ELarkError when the key is no RSA key or cannot be encoded.
std::string RsaPublicKeyToPEM(EVP_PKEY* key);

} // namespace lark
