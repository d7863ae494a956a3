// SHA-256 over OpenSSL's EVP interface.
#include "common/Sha256.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "common/Errors.h"
#include "common/Stream.h"

namespace lark {

namespace {

struct TMdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;

// Holds one hash computation: Update may be called repeatedly with consecutive pieces, then Final
// once. Final finishes the context, so each digest needs a new object.
class TSha256
{
public:
    TSha256() : FCtx(EVP_MD_CTX_new())
    {
        if (!FCtx || EVP_DigestInit_ex(FCtx.get(), EVP_sha256(), nullptr) != 1)
            throw ELarkError("SHA-256 is not available");
    }

    void Update(const void* data, std::size_t count)
    {
        // An empty string_view may carry a null data pointer, so a zero count never reaches
        // OpenSSL; the digest is then simply that of no bytes.
        if (count > 0 && EVP_DigestUpdate(FCtx.get(), data, count) != 1)
            throw ELarkError("SHA-256 computation failed");
    }

    TSHA256Digest Final()
    {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(FCtx.get(), bytes, &length) != 1 || length != 32)
            throw ELarkError("SHA-256 computation failed");
        TSHA256Digest digest {};
        // Each word is assembled with its first byte highest, whatever the byte order of the
        // machine: the bytes 01 02 03 04 become 0x01020304. Printing the words in order therefore
        // gives back the digest bytes in order.
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = (std::uint32_t(bytes[4 * i]) << 24) | (std::uint32_t(bytes[4 * i + 1]) << 16)
                | (std::uint32_t(bytes[4 * i + 2]) << 8) | std::uint32_t(bytes[4 * i + 3]);
        return digest;
    }

private:
    TMdCtx FCtx;
};

} // namespace

TSHA256Digest SHA256OfString(std::string_view text)
{
    TSha256 sha;
    sha.Update(text.data(), text.size());
    return sha.Final();
}

TSHA256Digest SHA256OfStream(TStream& stream)
{
    TSha256 sha;
    unsigned char block[64 * 1024];
    // Reads until the first empty read, so a stream that returns short reads before its end
    // (a pipe, a window at a buffer edge) is still hashed whole.
    for (;;) {
        const std::size_t count = stream.Read(block, sizeof block);
        if (count == 0)
            break;
        sha.Update(block, count);
    }
    return sha.Final();
}

std::string SHA256DigestToHex(const TSHA256Digest& digest)
{
    std::string text;
    text.reserve(64);
    char word[9];
    for (std::uint32_t h : digest) {
        // The zero padding keeps each word at eight digits, so 0xAB becomes "000000AB"; the ninth
        // character of the buffer is for the terminating NUL.
        std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(h));
        text += word;
    }
    return text;
}

} // namespace lark
