// Private files: narrowing permissions, exclusive creation, and removing the copies that killed
// writers left behind without disturbing live ones.
#include "platform/PrivateFiles.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace lark {
namespace {

namespace fs = std::filesystem;

class PrivateFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FFolder = std::string(std::getenv("TMPDIR")) + "/private-files/";
        fs::remove_all(FFolder);
        ForceFolder(FFolder);
    }
    void TearDown() override { fs::remove_all(FFolder); }

    static unsigned Mode(const std::string& path)
    {
        struct stat info
        {
        };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::size_t FileCount() const
    {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(FFolder))
            ++files;
        return files;
    }

    std::string FFolder;
};

TEST_F(PrivateFilesTest, NarrowPermissionsNeverWidens)
{
    const struct
    {
        bool Folder;
        unsigned Before;
        unsigned Limit;
        unsigned After;
    } rows[] = {
        { false, 0644, 0600, 0600 }, { false, 0666, 0600, 0600 }, { false, 0400, 0600, 0400 },
        { false, 0600, 0600, 0600 }, { true, 0755, 0700, 0700 },  { true, 0711, 0700, 0700 },
        { true, 0500, 0700, 0500 },
    };
    int i = 0;
    for (const auto& row : rows) {
        const std::string path = FFolder + "item" + std::to_string(i++);
        if (row.Folder)
            fs::create_directory(path);
        else
            std::ofstream(path) << "x";
        ASSERT_EQ(::chmod(path.c_str(), row.Before), 0);
        NarrowPermissions(path, row.Limit);
        EXPECT_EQ(Mode(path), row.After) << path << " from " << std::oct << row.Before;
    }

    // A link is not ours to change, nor what it points at; a missing path is nothing to narrow.
    const std::string target = FFolder + "target";
    std::ofstream(target) << "x";
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, FFolder + "link");
    NarrowPermissions(FFolder + "link", 0600);
    EXPECT_EQ(Mode(target), 0644u);
    EXPECT_NO_THROW(NarrowPermissions(FFolder + "missing", 0600));
}

TEST_F(PrivateFilesTest, SaveFileExclusiveKeepsTheFirstFile)
{
    const std::string path = FFolder + "key";
    EXPECT_TRUE(SaveFileExclusive(path, "first"));
    EXPECT_FALSE(SaveFileExclusive(path, "second"));
    EXPECT_EQ(ReadWholeFile(path), "first");
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(FileCount(), 1u) << "no temporary file is left behind";
}

// A start that tidies up while another process writes: the cleaner never takes a live writer's
// copy for a stale one, so every write lands.
TEST_F(PrivateFilesTest, RemovingStaleCopiesNeverBreaksALiveWrite)
{
    const std::string path = FFolder + "settings.config";
    std::atomic<bool> stop { false };
    std::thread cleaner([&] {
        while (!stop)
            RemoveStaleCopies(path);
    });
    int failures = 0;
    for (int i = 0; i < 150; ++i) {
        try {
            SaveFileAtomic(path, "version " + std::to_string(i));
        } catch (const std::exception& e) {
            ++failures;
            ADD_FAILURE() << e.what();
        }
    }
    stop = true;
    cleaner.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ReadWholeFile(path), "version 149");
    EXPECT_EQ(FileCount(), 1u);
}

} // namespace
} // namespace lark
