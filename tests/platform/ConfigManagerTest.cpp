/*
 * Exercises the XML settings store through its static calls and through the file it leaves on
 * disk. The fixture deletes the data folder before a test, which then puts a file in place if it
 * needs one and calls Initialize itself. Since the store's state is static, a second Initialize
 * within a test plays the part of a restart: values read after it come from the file. Writes are
 * detected by a changed inode, refusals by ELarkError.
 */
#include "platform/ConfigManager.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/DataProtection.h"
#include "platform/EventLog.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

// SetUp deletes the whole folder that GetDataFolder names, so it must be a disposable one, and two
// processes running these tests must not share it.
class ConfigManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FFolder = GetDataFolder();
        std::filesystem::remove_all(FFolder);
        // No separator is added here or where the key file's path is built, so the folder's name
        // has to end with one.
        FPath = FFolder + TConfigManager::GetConfigFileName();
    }

    // One test hands the store a pointer to a log on its own stack; without this reset the static
    // store would keep pointing at it after the test.
    void TearDown() override { TConfigManager::SetLogger(nullptr); }

    // Goes round the store, so the content counts only after the next Initialize. The folder has
    // to be made first because SetUp removed it.
    void WriteFile(const std::string& content)
    {
        ForceFolder(FFolder);
        std::ofstream(FPath, std::ios::binary) << content;
    }

    std::string FileText() { return ReadWholeFile(FPath); }

    // Uses lstat, so a link is examined itself and not its target. The mask keeps the set-id and
    // sticky bits, so a comparison with 0700 also fails on those.
    static unsigned Mode(const std::string& path)
    {
        struct stat info
        {
        };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // The store has a loaded document, so a failed load must not leave that one to be written.
    void StartWithADocument()
    {
        TConfigManager::Initialize();
        // The value stays in the store's memory while its file is removed below, which leaves the
        // path free for the caller to put something else there.
        TConfigManager::SetString("Port", "1");
        std::filesystem::remove(FPath);
    }

    // Call it after StartWithADocument and after placing the unreadable thing. Each change would
    // be a real one for the earlier document: two keys it lacks and the Port it holds, so none can
    // pass as a needless write. The caller checks what stands at the path afterwards.
    void ExpectNothingIsWritten()
    {
        EXPECT_THROW(TConfigManager::Initialize(), ELarkError);
        EXPECT_THROW(TConfigManager::SetString("ProxyHost", "new.example"), ELarkError);
        EXPECT_THROW(TConfigManager::SetBoolean("AutoRestart", true), ELarkError);
        EXPECT_THROW(TConfigManager::DeleteKey("Port"), ELarkError);
    }

    // A write replaces the file, so the inode tells whether one happened.
    ino_t Inode()
    {
        struct stat info
        {
        };
        // A missing file gives 0. Compare across a single write: a file system may hand out a
        // freed inode number again after a second replacement.
        return ::stat(FPath.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::string FFolder;
    std::string FPath;
};

TEST_F(ConfigManagerTest, FirstRunAndWritesOnlyOnChange)
{
    // No file is a normal first run: the folder is created, the file waits for the first change,
    // and reads give the caller's default.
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
    // Reloading shows that both the deletion and the boolean reached the disk; the defaults differ
    // from what a stale document or a lost value would give.
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("Port", "gone"), "gone");
    EXPECT_TRUE(TConfigManager::GetBoolean("AutoRestart", false));
}

TEST_F(ConfigManagerTest, IntegersAndBooleansAreParsedStrictly)
{
    // I5 is one above the largest 32-bit integer and falls back to the default, while I7 is
    // exactly the smallest and is accepted. A leading plus sign passes; a leading space, a
    // trailing letter or a hex prefix does not.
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
    // No row holds 99 as its text, so that result can only be the default.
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
            // The default is the opposite of the expected value, so returning it cannot pass: B3
            // is read with default true and must give false.
            EXPECT_EQ(TConfigManager::GetBoolean(row.Key, !row.Value), row.Value) << row.Key;
        } else {
            // Both defaults are tried, since with one alone a fixed answer could match by chance.
            EXPECT_TRUE(TConfigManager::GetBoolean(row.Key, true)) << row.Key;
            EXPECT_FALSE(TConfigManager::GetBoolean(row.Key, false)) << row.Key;
        }
    }
}

TEST_F(ConfigManagerTest, TextsSurviveAReload)
{
    TConfigManager::Initialize();
    // The values are stored as XML attributes, where a parser turns a literal line break or tab
    // into a space, so these must be written as character references to survive. The others cover
    // markup characters, multi-byte UTF-8 and outer spaces.
    const std::string values[]
        = { "\"&<>'", "line\nbreak\r\nand\ttab", "\xC3\xBC\xE2\x82\xAC", "  spaced  " };
    int i = 0;
    for (const std::string& value : values)
        TConfigManager::SetString("Key" + std::to_string(i++), value);
    TConfigManager::Initialize();
    // The counter restarts so that the keys Key0 to Key3 meet the values in the order they were
    // stored.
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
    // An equal value normally causes no write; here it must, because the file still holds the
    // secret in plain form.
    TConfigManager::SetString("ProxyPass", "plain-secret");
    EXPECT_NE(Inode(), before) << "the plain value gets its protected form";
    EXPECT_EQ(FileText().find("plain-secret"), std::string::npos) << FileText();

    TConfigManager::SetString("ProxyPass", "n\xC3\xBC-secret");
    TConfigManager::SetString("VaultPassword", "vault-secret");
    const ino_t protectedOnce = Inode();
    TConfigManager::SetString("ProxyPass", "n\xC3\xBC-secret");
    EXPECT_EQ(Inode(), protectedOnce);
    const std::string text = FileText();
    // Neither word occurs in the key names or in the user name, so a hit means that part of a
    // secret is in the file.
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
    // This secret is protected after the key file is gone, so it still opens below while the
    // earlier one does not.
    TConfigManager::SetString("VaultPassword", "other");
    TMemoryEventLog log;
    TConfigManager::SetLogger(&log);
    TConfigManager::Initialize();
    // The caller's default is for an absent key; a secret that is present but cannot be opened
    // gives an empty text instead.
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
    // By default SIGXFSZ ends the process; when it is ignored, the oversized write fails with an
    // error the store can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Lowering just the soft limit lets an ordinary user raise it again. It is restored before the
    // signal's disposition, so no later write can meet the limit with the signal active.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(TConfigManager::SetString("ProxyHost", std::string(200, 'x')), ELarkError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(FileText(), before);
    // The value in memory must not run ahead of the file when the write fails.
    EXPECT_EQ(TConfigManager::GetString("ProxyHost", ""), "old.example");
    // No secret was stored, so the settings file is the one entry expected.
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
    // Each value repeats one letter, so a mixture or a shortened copy equals neither.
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
    // Starting from the first value, i = 0 stores the second and the two then alternate, so each
    // call is a real change. The last, i = 199, is odd and stores the first value, which the
    // reload below expects.
    for (int i = 0; i < 200; ++i)
        TConfigManager::SetString("ProxyHost", i % 2 ? a : b);
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    TConfigManager::Initialize();
    EXPECT_EQ(TConfigManager::GetString("ProxyHost", ""), a);
}

// The user cannot read the file (mode 000): it is refused, not taken for a first run, and keeps
// its settings. Root reads any file; ConfigManagerAsOrdinaryUser runs this as an ordinary user.
TEST_F(ConfigManagerTest, AFileItsUserCannotReadKeepsItsBytes)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000";
    const std::string settings = "<CONFIG ProxyHost=\"proxy.example\" Port=\"27443\"/>";
    StartWithADocument();
    WriteFile(settings);
    ASSERT_EQ(::chmod(FPath.c_str(), 0), 0);
    ExpectNothingIsWritten();
    // The refusal must not repair the permissions either. They are opened up afterwards so that
    // the test itself can compare the bytes.
    EXPECT_EQ(Mode(FPath), 0u);
    ASSERT_EQ(::chmod(FPath.c_str(), 0600), 0);
    EXPECT_EQ(FileText(), settings);
}

// What stands at the file's place cannot be read as a file, whoever runs the test: each is
// refused and left as it was.
TEST_F(ConfigManagerTest, WhatCannotBeReadAsTheFileIsRefusedAndKept)
{
    namespace fs = std::filesystem;
    const struct
    {
        const char* Name;
        std::function<void(const std::string&)> Make;
        std::function<bool(const std::string&)> Kept;
    } cases[] = {
        { "a folder holding a file",
          [](const std::string& path) {
              fs::create_directory(path);
              std::ofstream(path + "/inside") << "settings";
          },
          [](const std::string& path) { return ReadWholeFile(path + "/inside") == "settings"; } },
        { "a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
          [](const std::string& path) { return fs::is_fifo(path); } },
        { "a link to itself", [](const std::string& path) { fs::create_symlink(path, path); },
          [](const std::string& path) { return fs::is_symlink(path) && fs::read_symlink(path) == path; } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        // A fresh folder per row keeps the previous obstacle from blocking StartWithADocument,
        // which needs a path it can write and must therefore run before Make.
        fs::remove_all(FFolder);
        StartWithADocument();
        row.Make(FPath);
        // A plain open of a pipe for reading waits for a writer, and there is none, so that row
        // would hang if the store opened it that way.
        ExpectNothingIsWritten();
        EXPECT_TRUE(row.Kept(FPath));
    }
}

// Writers killed in mid-write leave their temporary copies; the next start removes them, but not
// a live writer's copy or files that only look alike, and narrows what others may reach.
TEST_F(ConfigManagerTest, StartRemovesStaleCopiesAndNarrowsPermissions)
{
    TConfigManager::Initialize();
    // Storing a secret brings the key file into being, which the permission check below needs.
    TConfigManager::SetString("ProxyPass", "secret");
    const std::string key = FFolder + "protection.key";
    // Both names are a store file's name, a dot and six letters or digits, with mode 0600 and no
    // lock. Each kept file misses one of these: "backup" has six letters but mode 0644, "old" is
    // too short, and "Held42" is locked.
    const std::string stale[] = { FPath + ".a1B2c3", key + ".Zz9Yy8" };
    // The user's own copy (mode 0644), a name of another length, and a writer that is alive.
    const std::string kept[] = { FPath + ".backup", FPath + ".old", FPath + ".Held42" };
    for (const std::string& path : stale) {
        std::ofstream(path) << "<CONFIG";
        ::chmod(path.c_str(), 0600);
    }
    for (const std::string& path : kept) {
        std::ofstream(path) << "<CONFIG";
        ::chmod(path.c_str(), path == kept[0] ? 0644 : 0600);
    }
    // The lock belongs to this open file, so it also conflicts with another open made by the same
    // process. It must be held until Initialize has returned, as closing the descriptor releases
    // it.
    const int held = ::open(kept[2].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ::chmod(FFolder.c_str(), 0755);
    ::chmod(key.c_str(), 0644);

    TConfigManager::Initialize();
    ::close(held);
    for (const std::string& path : stale)
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(Mode(FFolder), 0700u);
    EXPECT_EQ(Mode(key), 0600u);
    // The secret still opens, so the key file was narrowed in place of being made anew.
    EXPECT_EQ(TConfigManager::GetString("ProxyPass", ""), "secret");
}

TEST_F(ConfigManagerTest, ABrokenFileIsReported)
{
    // The element is never closed. Unlike a missing file, a damaged one is an error and not a
    // first run.
    WriteFile("<CONFIG Port=\"1\"");
    EXPECT_THROW(TConfigManager::Initialize(), ELarkError);
}

} // namespace
} // namespace lark
