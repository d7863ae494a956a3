// CMS decryption over OpenSSL.
#include "service/CmsDecryption.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "service/OpenSslHandles.h"

namespace lark {

namespace {

// The first error of the thread's OpenSSL error queue, which is then cleared.
std::string TakeOpenSslError(const char* fallback)
{
    // ERR_get_error returns the oldest entry, usually closest to the cause, or 0 when the queue is
    // empty; the fallback text then stands.
    unsigned long code = ERR_get_error();
    std::string text = fallback;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

} // namespace

std::string DecryptCms(const std::vector<std::uint8_t>& der, const TCertificateWithKey& certificate)
{
    // The BIO below takes its length as an int, so a larger size would be changed by the cast.
    if (der.size() > static_cast<std::size_t>(INT_MAX)) {
        throw ECMSDecryptError("The message is too large");
    }
    // Errors left by earlier calls on this thread would otherwise come out first and be reported
    // as the reason here.
    ERR_clear_error();
    // The BIO reads der in place without copying it, so der must stay unchanged while input is in
    // use.
    TBioPtr input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!input) {
        throw ECMSDecryptError(TakeOpenSslError("Out of memory"));
    }
    TCmsPtr cms(d2i_CMS_bio(input.get(), nullptr));
    if (!cms) {
        throw ECMSDecryptError(TakeOpenSslError("Not a CMS message"));
    }
    // OpenSSL reports a message for someone else without a reason; say it.
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms.get());
    if (recipients == nullptr) {
        throw ECMSDecryptError(TakeOpenSslError("The message is not enveloped data"));
    }
    bool forUs = false;
    for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients) && !forUs; ++i) {
        CMS_RecipientInfo* recipient = sk_CMS_RecipientInfo_value(recipients, i);
        // The type test must come first, because the certificate comparison only works on key
        // transport recipients; a result of 0 means a match.
        forUs = CMS_RecipientInfo_type(recipient) == CMS_RECIPINFO_TRANS
            && CMS_RecipientInfo_ktri_cert_cmp(recipient, certificate.Certificate.get()) == 0;
    }
    if (!forUs) {
        ERR_clear_error();
        throw ECMSDecryptError("The message is not encrypted for the session certificate");
    }
    TBioPtr output(BIO_new(BIO_s_mem()));
    if (!output) {
        throw ECMSDecryptError(TakeOpenSslError("Out of memory"));
    }
    // Passing the certificate makes OpenSSL pick the matching recipient.
    if (CMS_decrypt(cms.get(), certificate.PrivateKey.get(), certificate.Certificate.get(), nullptr,
                    output.get(), CMS_BINARY)
        != 1) {
        throw ECMSDecryptError(TakeOpenSslError("Decryption failed"));
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(output.get(), &data);
    // Empty content gives an empty string, not an error. The copy is made here because data points
    // into memory that output owns and frees.
    std::string plain(data != nullptr && size > 0 ? std::string(data, static_cast<std::size_t>(size))
                                                  : std::string());
    if (data != nullptr && size > 0) {
        // The wipe has to follow the copy into plain, since it overwrites the very bytes that were
        // copied.
        OPENSSL_cleanse(data, static_cast<std::size_t>(size)); // the plain text is a password
    }
    return plain;
}

} // namespace lark
