#include "common/Sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Stream.h"

namespace lark {
namespace {

struct TVector
{
    const char* Name;
    std::string Data;
    const char* Hex;
};

// Known digests, among them the lengths around the padding boundaries (55 bytes fit one block,
// 56 need two, 64 are a full block followed by a padding block).
const std::vector<TVector> Vectors = {
    { "empty", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855" },
    { "abc", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD" },
    { "two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1" },
    { "55 bytes", std::string(55, 'a'), "9F4390F8D30C2DD92EC9F095B65E2B9AE9B0A925A5258E241C9F1E910F734318" },
    { "56 bytes", std::string(56, 'a'), "B35439A4AC6F0948B6D6F9E3C6AF0F5F590CE20F1BDE7090EF7970686EC6738A" },
    { "63 bytes", std::string(63, 'a'), "7D3E74A05D7DB15BCE4AD9EC0658EA98E3F06EEECF16B4C6FFF2DA457DDC2F34" },
    { "64 bytes", std::string(64, 'a'), "FFE054FE7AE0CB6DC65C3AF9B61D5209F439851DB43D0BA5997337DF154668EB" },
    { "a million", std::string(1000000, 'a'),
      "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0" },
    { "bytes kept as they are", std::string("\0\xff\r\n", 4),
      "E9489F37FB3051E9EFA1DC916004D7274E7B63975E3209708947267F2393A9BE" },
};

TEST(Sha256Test, KnownDigestsOfTextsAndStreams)
{
    for (const TVector& v : Vectors) {
        SCOPED_TRACE(v.Name);
        EXPECT_EQ(SHA256DigestToHex(SHA256OfString(v.Data)), v.Hex);
        TMemoryStream stream(std::vector<std::uint8_t>(v.Data.begin(), v.Data.end()));
        EXPECT_EQ(SHA256DigestToHex(SHA256OfStream(stream)), v.Hex);
        EXPECT_EQ(stream.GetPosition(), stream.GetSize());
    }
}

TEST(Sha256Test, StreamIsHashedFromItsPosition)
{
    const std::string data = "skip this:abc";
    TMemoryStream stream(std::vector<std::uint8_t>(data.begin(), data.end()));
    stream.SetPosition(10);
    EXPECT_EQ(SHA256DigestToHex(SHA256OfStream(stream)),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(stream.GetPosition(), 13);
}

TEST(Sha256Test, HexKeepsLeadingZeros)
{
    const TSHA256Digest digest = { 0x1, 0x0, 0xABCDEF, 0xFFFFFFFF, 0x10, 0x0, 0x0, 0x7 };
    EXPECT_EQ(SHA256DigestToHex(digest), "000000010000000000ABCDEFFFFFFFFF00000010000000000000000000000007");
}

} // namespace
} // namespace lark
