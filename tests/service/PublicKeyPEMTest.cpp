// The PKCS#1 PEM text of RSA public keys: the line layout at every length of the Base64 text
// (shorter than a line, a last line cut short, a last line exactly full) and the key it holds.
#include "service/PublicKeyPEM.h"

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "CrLfLines.h"
#include "common/Base64.h"
#include "service/OpenSslHandles.h"
#include "support/Failure.h"

namespace lark {
namespace {

// A public-only RSA key of the given modulus and exponent, both odd numbers of the given byte
// lengths with their top bit set, so that their DER lengths are fixed.
TEvpPkeyPtr PublicKey(int modulusBytes, int exponentBytes)
{
    std::vector<unsigned char> n(static_cast<std::size_t>(modulusBytes), 0xA5);
    std::vector<unsigned char> e(static_cast<std::size_t>(exponentBytes), 0x81);
    n.back() |= 1;
    e.back() |= 1;
    BIGNUM* bn = BN_bin2bn(n.data(), modulusBytes, nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), exponentBytes, nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1
        || EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(bn);
    BN_free(be);
    return TEvpPkeyPtr(key);
}

TEST(RsaPublicKeyToPEM, LinesOfSixtyFourCharactersAtEveryLength)
{
    // DER: SEQUENCE (4 octets for bodies of 256 and more, else 2 or 3) of two INTEGERs, each with
    // a leading 0 octet because the top bit is set.
    const struct
    {
        const char* Name;
        int ModulusBytes, ExponentBytes;
        std::size_t DerBytes;
        std::vector<std::size_t> LineLengths;
    } rows[] = {
        { "one short line", 16, 3, 2 + 2 + 17 + 2 + 4, { 36 } },
        { "2048 bits, a short last line", 256, 3, 4 + 4 + 257 + 2 + 4, { 64, 64, 64, 64, 64, 44 } },
        // 288 octets are 384 Base64 characters: six full lines and no empty one after them.
        { "the last line exactly full", 256, 20, 4 + 4 + 257 + 2 + 21, { 64, 64, 64, 64, 64, 64 } },
        { "one full line", 37, 3, 2 + 2 + 38 + 2 + 4, { 64 } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEvpPkeyPtr key = PublicKey(row.ModulusBytes, row.ExponentBytes);
        ASSERT_TRUE(key);
        const std::string pem = RsaPublicKeyToPEM(key.get());
        const std::vector<std::string> lines = test::SplitCrLf(pem);
        ASSERT_EQ(lines.size(), row.LineLengths.size() + 2) << pem;
        EXPECT_EQ(lines.front(), "-----BEGIN RSA PUBLIC KEY-----");
        EXPECT_EQ(lines.back(), "-----END RSA PUBLIC KEY-----"); // and nothing after it
        std::string base64;
        for (std::size_t i = 0; i < row.LineLengths.size(); ++i) {
            EXPECT_EQ(lines[i + 1].size(), row.LineLengths[i]) << "line " << i + 1;
            base64 += lines[i + 1];
        }
        EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1); // every line break is CR LF

        // The DER is PKCS#1's RSAPublicKey of the same key.
        const std::vector<std::uint8_t> der = DecodeBase64(base64).value_or(std::vector<std::uint8_t> {});
        EXPECT_EQ(der.size(), row.DerBytes);
        const unsigned char* cursor = der.data();
        TEvpPkeyPtr back(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
        ASSERT_TRUE(back);
        EXPECT_EQ(cursor, der.data() + der.size());
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    }
}

TEST(RsaPublicKeyToPEM, RefusesKeysThatAreNoRsaKeys)
{
    TEvpPkeyPtr ec(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ec);
    EXPECT_EQ(Failure([&] { RsaPublicKeyToPEM(ec.get()); }), "The session key is not an RSA key");
    EXPECT_EQ(Failure([] { RsaPublicKeyToPEM(nullptr); }), "The session key is not an RSA key");
}

} // namespace
} // namespace lark
