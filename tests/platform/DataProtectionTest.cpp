/*
 * Checks that text protected with a key file in the data folder can be read back with that key and
 * with no other. ProtectText makes the key when there is none, UnprotectText throws ELarkError for
 * what it cannot verify, and TidyProtectionKey repairs the file's mode and removes leftovers. The
 * tests share one key file on disk, so those that need a certain state of it set that state up
 * first.
 */
#include "platform/DataProtection.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

TEST(DataProtection, RoundTripWithAPrivateKey)
{
    // The explicit length carries the second text past its zero byte; a plain literal would end
    // after five bytes. The empty text must round-trip too.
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
    // Index 10 lies behind the five characters of "{dp1}", in the encoded part. Choosing between A
    // and B makes sure the character really changes.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad : { std::string("secret"), std::string("{dp1}"), std::string("{dp1}AAAA"),
                                    std::string("{dp1}!!!!"), flipped, stored.substr(0, stored.size() - 4) })
        EXPECT_THROW(UnprotectText(bad), ELarkError) << bad;

    // Without the key the value must be refused, and it stays unreadable after the next
    // ProtectText has made a different key.
    std::filesystem::remove(GetDataFolder() + "protection.key");
    EXPECT_THROW(UnprotectText(stored), ELarkError);
    ProtectText("new key");
    EXPECT_THROW(UnprotectText(stored), ELarkError);
}

// A key file that others may read is narrowed to 0600 wherever it is used; one that is narrower
// already stays as it is.
TEST(DataProtection, AKeyOthersMayReadIsNarrowed)
{
    const std::string key = GetDataFolder() + "protection.key";
    const std::string stored = ProtectText("secret");
    const struct
    {
        unsigned Before;
        unsigned After;
    } rows[] = { { 0644, 0600 }, { 0666, 0600 }, { 0400, 0400 } };
    // Using the key is what narrows it: each row sets a mode, reads a value and looks at the mode
    // afterwards.
    for (const auto& row : rows) {
        ASSERT_EQ(::chmod(key.c_str(), row.Before), 0);
        EXPECT_EQ(UnprotectText(stored), "secret");
        struct stat info
        {
        };
        ASSERT_EQ(::stat(key.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, row.After) << std::oct << row.Before;
    }
    ::chmod(key.c_str(), 0644);
    // Narrows the mode as well, without a value being protected or read.
    TidyProtectionKey();
    struct stat info
    {
    };
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A creation of the key killed before it linked the key into place leaves its temporary copy.
TEST(DataProtection, TidyingRemovesACopyOfAnInterruptedCreation)
{
    ForceFolder(GetDataFolder());
    // Earlier tests of the same run may have made a key.
    std::filesystem::remove(GetDataFolder() + "protection.key");
    const std::string copy = GetDataFolder() + "protection.key.q7R2xZ";
    // As long as a real key, 32 bytes, so the copy looks like one that was fully written but not
    // yet put in place.
    std::ofstream(copy) << std::string(32, 'k');
    ::chmod(copy.c_str(), 0600);
    TidyProtectionKey();
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(GetDataFolder() + "protection.key")) << "tidying makes no key";
}

} // namespace
} // namespace lark
