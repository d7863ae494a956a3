#include "platform/ConfigManager.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/EventLog.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

class ConfigManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FFolder = GetDataFolder();
        std::filesystem::remove_all(FFolder);
        FPath = FFolder + TConfigManager::GetConfigFileName();
    }

    void TearDown() override { TConfigManager::SetLogger(nullptr); }

    void WriteFile(const std::string& content)
    {
        ForceFolder(FFolder);
        std::ofstream(FPath, std::ios::binary) << content;
    }

    std::string FileText() { return ReadWholeFile(FPath); }

    // A write replaces the file, so the inode tells whether one happened.
    ino_t Inode()
    {
        struct stat info
        {
        };
        return ::stat(FPath.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::string FFolder;
    std::string FPath;
};

TEST_F(ConfigManagerTest, FirstRunAndWritesOnlyOnChange)
{
    TConfigManager::Initialize();
    EXPECT_TRUE(std::filesystem::is_directory(FFolder));
    EXPECT_FALSE(std::filesystem::exists(FPath));
    EXPECT_EQ(TConfigManager::GetString("Port", "none"), "none");

    TConfigManager::SetString("Port", "27443");
    EXPECT_NE(FileText().find("<CONFIG Port=\"27443\" />"), std::string::npos) << FileText();
    struct stat info
    {
    };
    ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ino_t written = Inode();
    TConfigManager::SetString("Port", "27443");
    TConfigManager::DeleteKey("ProxyHost");
    TConfigManager::SetBoolean("AutoRestart", true);
    const ino_t withBoolean = Inode();
    EXPECT_NE(withBoolean, written);
    TConfigManager::SetBoolean("AutoRestart", true);
    EXPECT_EQ(Inode(), withBoolean);
    EXPECT_NE(FileText().find("AutoRestart=\"True\""), std::string::npos);

    TConfigManager::DeleteKey("Port");
    EXPECT_NE(Inode(), withBoolean);
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("Port", "gone"), "gone");
    EXPECT_TRUE(TConfigManager::GetBoolean("AutoRestart", false));
}

TEST_F(ConfigManagerTest, IntegersAndBooleansAreParsedStrictly)
{
    WriteFile("<?xml version=\"1.0\"?>\n<CONFIG I1=\"abc\" I2=\"\" I3=\"12a\" I4=\" 12\" I5=\"2147483648\" "
              "I6=\"-5\" I7=\"-2147483648\" I8=\"0x10\" I9=\"+7\" I10=\"-\" "
              "B1=\"true\" B2=\"TRUE\" B3=\"False\" B4=\"yes\" B5=\"1\" B6=\"\" B7=\"true \"/>\n");
    TConfigManager::Initialize();
    const struct
    {
        const char* Key;
        std::int32_t Expected;
    } integers[]
        = { { "I1", 99 },        { "I2", 99 }, { "I3", 99 }, { "I4", 99 },  { "I5", 99 },    { "I6", -5 },
            { "I7", INT32_MIN }, { "I8", 99 }, { "I9", 7 },  { "I10", 99 }, { "Absent", 99 } };
    for (const auto& row : integers)
        EXPECT_EQ(TConfigManager::GetInteger(row.Key, 99), row.Expected) << row.Key;

    const struct
    {
        const char* Key;
        bool Parsed; // the result whatever the default
        bool Value;
    } booleans[] = { { "B1", true, true },   { "B2", true, true },      { "B3", true, false },
                     { "B4", false, false }, { "B5", false, false },    { "B6", false, false },
                     { "B7", false, false }, { "Absent", false, false } };
    for (const auto& row : booleans) {
        if (row.Parsed) {
            EXPECT_EQ(TConfigManager::GetBoolean(row.Key, !row.Value), row.Value) << row.Key;
        } else {
            EXPECT_TRUE(TConfigManager::GetBoolean(row.Key, true)) << row.Key;
            EXPECT_FALSE(TConfigManager::GetBoolean(row.Key, false)) << row.Key;
        }
    }
}

TEST_F(ConfigManagerTest, TextsSurviveAReload)
{
    TConfigManager::Initialize();
    const std::string values[]
        = { "\"&<>'", "line\nbreak\r\nand\ttab", "\xC3\xBC\xE2\x82\xAC", "  spaced  " };
    int i = 0;
    for (const std::string& value : values)
        TConfigManager::SetString("Key" + std::to_string(i++), value);
    TConfigManager::Initialize();
    i = 0;
    for (const std::string& value : values)
        EXPECT_EQ(TConfigManager::GetString("Key" + std::to_string(i++), ""), value);
}

TEST_F(ConfigManagerTest, SecretsAreStoredProtected)
{
    WriteFile("<CONFIG ProxyPass=\"plain-secret\" ProxyUser=\"user\"/>");
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("ProxyPass", ""), "plain-secret");

    const ino_t before = Inode();
    TConfigManager::SetString("ProxyPass", "plain-secret");
    EXPECT_NE(Inode(), before) << "the plain value gets its protected form";
    EXPECT_EQ(FileText().find("plain-secret"), std::string::npos) << FileText();

    TConfigManager::SetString("ProxyPass", "n\xC3\xBC-secret");
    TConfigManager::SetString("VaultPassword", "vault-secret");
    const ino_t protectedOnce = Inode();
    TConfigManager::SetString("ProxyPass", "n\xC3\xBC-secret");
    EXPECT_EQ(Inode(), protectedOnce);
    const std::string text = FileText();
    for (const char* secret : { "secret", "plain" })
        EXPECT_EQ(text.find(secret), std::string::npos) << text;

    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("ProxyPass", ""), "n\xC3\xBC-secret");
    EXPECT_EQ(TConfigManager::GetString("VaultPassword", ""), "vault-secret");
    EXPECT_EQ(TConfigManager::GetString("ProxyUser", ""), "user");
}

TEST_F(ConfigManagerTest, AnUnreadableSecretReadsEmptyAndIsLogged)
{
    TConfigManager::Initialize();
    TConfigManager::SetString("ProxyPass", "first-secret");
    const std::string stored = FileText();
    // Another key: the stored form no longer opens.
    std::filesystem::remove(FFolder + "protection.key");
    TConfigManager::SetString("VaultPassword", "other");
    TMemoryEventLog log;
    TConfigManager::SetLogger(&log);
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("ProxyPass", "default"), "");
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_NE(log.Entries()[0].Message.find("ProxyPass"), std::string::npos);
    EXPECT_EQ(log.Entries()[0].Message.find("{dp1}"), std::string::npos);
    EXPECT_EQ(TConfigManager::GetString("VaultPassword", ""), "other");
}

TEST_F(ConfigManagerTest, AFailedWriteKeepsTheOldFile)
{
    TConfigManager::Initialize();
    TConfigManager::SetString("ProxyHost", "old.example");
    const std::string before = FileText();

    // Files may not grow beyond 64 bytes: the new document cannot be written.
    struct sigaction ignore
    {
    }, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(TConfigManager::SetString("ProxyHost", std::string(200, 'x')), ELarkError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(TConfigManager::GetString("ProxyHost", ""), "old.example");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(FFolder))
        ++files;
    EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

// The listening thread reads the proxy keys while the GUI thread changes them: every read sees one
// whole value.
TEST_F(ConfigManagerTest, ReadsDuringWritesSeeWholeValues)
{
    TConfigManager::Initialize();
    const std::string a(300, 'a'), b(300, 'b');
    TConfigManager::SetString("ProxyHost", a);
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (!stop) {
            const std::string value = TConfigManager::GetString("ProxyHost", "");
            if (value != a && value != b)
                ++torn;
        }
    });
    for (int i = 0; i < 200; ++i)
        TConfigManager::SetString("ProxyHost", i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("ProxyHost", ""), a);
}

TEST_F(ConfigManagerTest, ABrokenFileIsReported)
{
    WriteFile("<CONFIG Port=\"1\"");
    EXPECT_THROW(TConfigManager::Initialize(), ELarkError);
}

} // namespace
} // namespace lark
