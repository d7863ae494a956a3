/*
 * Checks the lock by which the first TSingleInstance to ask about a name holds that channel, while
 * others with the same name learn that an instance is running. Asking is what claims the channel;
 * construction alone does not, and destroying the holder frees it. The lock lies in
 * XDG_RUNTIME_DIR, or in an owner-only folder below TMPDIR when the former is of no use.
 */
#include "platform/SingleInstance.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstanceTest, TheFirstHoldsTheChannelUntilItEnds)
{
    const std::string name = NewTempName("tuniqueinstance_");
    // Built before first but not asked yet, so first can still take the channel.
    TSingleInstance other(name);
    {
        TSingleInstance first(name);
        EXPECT_FALSE(first.IsAnotherInstanceRunning());
        EXPECT_TRUE(first.Serving());
        EXPECT_FALSE(first.IsAnotherInstanceRunning()) << "asking again does not see itself";
        EXPECT_EQ(fs::path(first.LockPath()).parent_path(), fs::path(std::getenv("XDG_RUNTIME_DIR")));

        EXPECT_TRUE(other.IsAnotherInstanceRunning());
        EXPECT_FALSE(other.Serving());
        EXPECT_FALSE(TSingleInstance(NewTempName("tuniqueinstance_")).IsAnotherInstanceRunning())
            << "another channel is free";
    }
    // The same object answered true a moment ago; it asks afresh, finds the channel free and takes
    // it.
    EXPECT_FALSE(other.IsAnotherInstanceRunning());
    EXPECT_TRUE(other.Serving());
}

TEST(SingleInstanceTest, WithoutRuntimeDirTheLockIsInAPrivateFolder)
{
    const fs::path temp = fs::path(std::getenv("TMPDIR")) / NewTempName("lock");
    fs::create_directories(temp);
    TScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    // A temporary folder of its own keeps the permission changes and the link below away from any
    // lock folder in real use.
    TScopedEnv tmp("TMPDIR", temp.c_str());

    const std::string name = NewTempName("tuniqueinstance_");
    TSingleInstance first(name);
    EXPECT_FALSE(first.IsAnotherInstanceRunning());
    const fs::path folder = fs::path(first.LockPath()).parent_path();
    EXPECT_EQ(folder.parent_path(), temp);
    struct stat info = {};
    // lstat looks at the entry itself, so a link here would show its own mode, 0777 on Linux, and
    // fail the 0700 check.
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(TSingleInstance(name).IsAnotherInstanceRunning());
    {
        // A runtime folder that does not exist is no place for the lock either.
        TScopedEnv missing("XDG_RUNTIME_DIR", (temp / "missing").c_str());
        EXPECT_EQ(fs::path(TSingleInstance::LockFolder()), folder);
    }

    // A folder that others may enter, or a link in its place, is refused rather than used.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The folder is now 0711. first still holds the lock, yet the result is an exception and not
    // true.
    EXPECT_THROW(TSingleInstance(name).IsAnotherInstanceRunning(), ELarkError);
    fs::permissions(folder, fs::perms::owner_all);

    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere);
    // Owner-only like the real folder, so that being reached through a link is the one thing left
    // to refuse.
    fs::permissions(elsewhere, fs::perms::owner_all);
    const fs::path moved = temp / "moved";
    // Moved aside, not deleted, since it holds the lock of first; it returns once the link is
    // removed.
    fs::rename(folder, moved);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_THROW(TSingleInstance::LockFolder(), ELarkError);
    fs::remove(folder);
    fs::rename(moved, folder);

    std::error_code ec;
    fs::remove_all(temp, ec);
}

} // namespace
} // namespace lark
