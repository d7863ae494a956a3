/*
 * Checks the encoder and both decoders against known pairs. The strict decoder gives no value for
 * malformed text, while the lenient one returns its bytes directly.
 */
#include "common/Base64.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace lark;

namespace {

std::string AsText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(Base64, Rfc4648VectorsBothWays)
{
    // The last row gives its length, 3, because its leading zero byte would otherwise end the
    // string at once.
    const std::pair<std::string, const char*> cases[] = {
        { "", "" },        { "f", "Zg==" },          { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" }, { std::string("\0\xff\xfe", 3), "AP/+" },
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(EncodeBase64(bytes), text);
        const auto decoded = DecodeBase64(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(AsText(*decoded), bytes);
        EXPECT_EQ(AsText(DecodeBase64Lenient(text)), bytes);
    }
    // Exactly count bytes, in one line however long.
    EXPECT_EQ(EncodeBase64("foobar", 4), "Zm9vYg==");
    EXPECT_EQ(EncodeBase64(std::string(200, 'a')).find('\n'), std::string::npos);
}

TEST(Base64, StrictFormRefusesWhatItNeverWrites)
{
    // Refused are wrong lengths or padding, text after the padding, white space, and "-" from the
    // URL alphabet.
    for (const char* text : { "Zg=", "Zg", "Zm9v\n", "Z===", "Zg==Zg==", "Zm9v YmFy", "Zm-v" })
        EXPECT_FALSE(DecodeBase64(text)) << text;
}
