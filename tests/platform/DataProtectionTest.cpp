#include "platform/DataProtection.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

TEST(DataProtection, RoundTripWithAPrivateKey)
{
    for (const std::string& plain :
         { std::string(), std::string("p\xC3\xA4ss\0word", 9), std::string(1000, 'x') }) {
        const std::string stored = ProtectText(plain);
        EXPECT_TRUE(IsProtectedText(stored));
        EXPECT_EQ(UnprotectText(stored), plain);
        EXPECT_NE(ProtectText(plain), stored) << "each value gets a nonce of its own";
    }
    struct stat info
    {
    };
    ASSERT_EQ(::stat((GetDataFolder() + "protection.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
}

TEST(DataProtection, DamagedOrForeignValuesAreRefused)
{
    const std::string stored = ProtectText("secret");
    std::string flipped = stored;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad : { std::string("secret"), std::string("{dp1}"), std::string("{dp1}AAAA"),
                                    std::string("{dp1}!!!!"), flipped, stored.substr(0, stored.size() - 4) })
        EXPECT_THROW(UnprotectText(bad), ELarkError) << bad;

    std::filesystem::remove(GetDataFolder() + "protection.key");
    EXPECT_THROW(UnprotectText(stored), ELarkError);
    ProtectText("new key");
    EXPECT_THROW(UnprotectText(stored), ELarkError);
}

} // namespace
} // namespace lark
