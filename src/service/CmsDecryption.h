// DecryptCms: the content of a CMS EnvelopedData (RFC 5652, key transport) for one certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Errors.h"

namespace lark {

struct TCertificateWithKey;

class ECMSDecryptError : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "ECMSDecryptError"; }
};

// The content bytes of the DER message, decrypted with the certificate's private key. Throws
// ECMSDecryptError with OpenSSL's reason (or ours, where OpenSSL gives none) when the bytes are not
// enveloped data, not encrypted for this certificate, or do not decrypt. The certificate must hold
// both a certificate and a key. OpenSSL's own copy of the plain text is wiped. Any thread.
std::string DecryptCms(const std::vector<std::uint8_t>& der, const TCertificateWithKey& certificate);

} // namespace lark
