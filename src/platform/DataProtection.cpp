// AES-256-GCM over OpenSSL's EVP interface.
#include "platform/DataProtection.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "common/Base64.h"
#include "common/Errors.h"
#include "platform/PrivateFiles.h"

namespace lark {

namespace {

constexpr std::string_view Marker = "{dp1}";
constexpr std::size_t KeySize = 32;
// OpenSSL's GCM expects a 12-byte nonce by default, so neither function sets a length; another
// value would need EVP_CTRL_GCM_SET_IVLEN before the nonce is passed.
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;

const char* const KeyFileName = "protection.key";
const char* const UnreadableText = "The protected value cannot be read";

// The key, wiped when it goes out of scope.
struct TKey
{
    unsigned char Bytes[KeySize] {};
    ~TKey() { OPENSSL_cleanse(Bytes, sizeof Bytes); }
};

struct TCipherDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using TCipher = std::unique_ptr<EVP_CIPHER_CTX, TCipherDeleter>;

std::string KeyPath()
{
    return GetDataFolder() + KeyFileName;
}

// False means only that no key file exists, which lets LoadKey decide whether to make one. A file
// of the wrong length throws, so a damaged key is not silently replaced.
bool ReadKey(const std::string& path, TKey& key)
{
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return false;
    // A key that others may read protects nothing: take their access away first.
    NarrowPermissions(path, 0600);
    std::string bytes = ReadWholeFile(path);
    const bool ok = bytes.size() == KeySize;
    if (ok)
        std::memcpy(key.Bytes, bytes.data(), KeySize);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok)
        throw ELarkError("The key file " + path + " is damaged");
    return true;
}

// Writes a new key only when there is none yet, so a second process starting at the same time
// keeps the first one's key.
void CreateKey(const std::string& path)
{
    TKey key;
    if (RAND_bytes(key.Bytes, int(KeySize)) != 1)
        throw ELarkError("Cannot make a key for the protected values");
    SaveFileExclusive(path, std::string_view(reinterpret_cast<const char*>(key.Bytes), KeySize));
}

// ProtectText passes create as true; UnprotectText passes false, because a fresh key could not
// open a value sealed with a lost one.
void LoadKey(TKey& key, bool create)
{
    const std::string folder = GetDataFolder();
    const std::string path = KeyPath();
    if (ReadKey(path, key))
        return;
    if (!create)
        throw ELarkError(UnreadableText);
    ForceFolder(folder);
    CreateKey(path);
    // The key is read back from disk rather than handed over by CreateKey: if another process made
    // one first, both go on with the key in the file.
    if (!ReadKey(path, key))
        throw ELarkError(UnreadableText);
}

} // namespace

void TidyProtectionKey()
{
    const std::string path = KeyPath();
    RemoveStaleCopies(path);
    NarrowPermissions(path, 0600);
}

bool IsProtectedText(std::string_view stored)
{
    return stored.substr(0, Marker.size()) == Marker;
}

std::string ProtectText(std::string_view plain)
{
    TKey key;
    LoadKey(key, true);
    // Ten bytes of text take 12 + 10 + 16 = 38 bytes, with body at offset 12 and tag at 22.
    std::vector<unsigned char> sealed(NonceSize + plain.size() + TagSize);
    unsigned char* nonce = sealed.data();
    unsigned char* body = nonce + NonceSize;
    unsigned char* tag = body + plain.size();
    // Each call needs a new nonce, as GCM loses its protection when one repeats under the same
    // key.
    if (RAND_bytes(nonce, int(NonceSize)) != 1)
        throw ELarkError("Cannot protect the value");
    TCipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // GCM cipher text is as long as the plain text and the final step adds no bytes, but it
    // completes the tag, which can be fetched only afterwards.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Bytes, nonce) != 1
        || EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                             int(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), body + n, &n) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(TagSize), tag) != 1)
        throw ELarkError("Cannot protect the value");
    return std::string(Marker) + EncodeBase64(sealed.data(), sealed.size());
}

std::string UnprotectText(std::string_view stored)
{
    if (!IsProtectedText(stored))
        throw ELarkError(UnreadableText);
    const auto decoded = DecodeBase64(stored.substr(Marker.size()));
    // 28 bytes is the form of an empty text; anything shorter would make the subtraction for size
    // below wrap round.
    if (!decoded || decoded->size() < NonceSize + TagSize)
        throw ELarkError(UnreadableText);
    const std::vector<std::uint8_t>& sealed = *decoded;
    TKey key;
    LoadKey(key, false);
    const std::size_t size = sealed.size() - NonceSize - TagSize;
    const unsigned char* nonce = sealed.data();
    const unsigned char* body = nonce + NonceSize;
    std::string plain(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    TCipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // EVP_DecryptUpdate writes text before anything is authenticated. The tag must be set before
    // EVP_DecryptFinal_ex, whose result alone tells whether key, nonce and cipher text belong
    // together.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Bytes, nonce) == 1
        && EVP_DecryptUpdate(ctx.get(), out, &n, body, int(size)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(TagSize),
                               const_cast<unsigned char*>(body + size))
            == 1
        && EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
    if (!ok) {
        // After a failed tag check the buffer may hold unauthenticated text, so it is wiped before
        // the throw.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw ELarkError(UnreadableText);
    }
    return plain;
}

} // namespace lark
