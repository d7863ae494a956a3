/*
 * Checks job folders on the real file system: how they are created, when creation is refused, and
 * what their removal leaves alone. All tests work below TMPDIR and share one per-user base folder,
 * so a test that alters the base has to put it back for the others. The two helpers look at a path
 * itself and not at what it links to, which the link checks depend on.
 */
#include "platform/JobFolder.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

// Gives only the permission bits, and 0 when the path is missing, so a missing folder fails a
// comparison with 0700.
unsigned ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// With lstat a dangling link still counts as existing; stat would report it as gone.
bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(JobFolderTest, FoldersArePrivateAndUnderTheUsersOwnTemporaryFolder)
{
    const std::string base = std::string(std::getenv("TMPDIR")) + "/lark-" + std::to_string(::geteuid());
    const std::string first = MakeJobFolder("job-");
    const std::string second = MakeJobFolder("job-");
    EXPECT_NE(first, second);
    for (const auto& folder : { first, second }) {
        // Searching from position 0 backwards can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(folder.rfind(base + "/job-", 0), 0u) << folder;
        EXPECT_EQ(ModeOf(folder), 0700u);
    }
    EXPECT_EQ(ModeOf(base), 0700u);
    RemoveJobFolder(first);
    RemoveJobFolder(second);
}

TEST(JobFolderTest, PrivateTemporaryFolderThatOthersCanReachIsRefused)
{
    const std::string base = GetPrivateTempFolder();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    EXPECT_THROW(MakeJobFolder("job-"), ELarkError);
    // The mode is restored first, so that the next refusal can come only from the link.
    ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
    // A link in its place is refused too: it could point anywhere.
    const std::string elsewhere = std::string(std::getenv("TMPDIR")) + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    // The real folder is moved aside, not deleted, and renamed back at the end for the tests that
    // follow.
    ASSERT_EQ(::rename(base.c_str(), (base + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), base.c_str()), 0);
    EXPECT_THROW(MakeJobFolder("job-"), ELarkError);
    ::unlink(base.c_str());
    ASSERT_EQ(::rename((base + ".moved").c_str(), base.c_str()), 0);
}

TEST(JobFolderTest, RemovalNeverFollowsALink)
{
    // Outside: a folder with a file, which links inside the job folder point at.
    const std::string outside = std::string(std::getenv("TMPDIR")) + "/outside";
    ::mkdir(outside.c_str(), 0700);
    std::ofstream(outside + "/keep.txt") << "keep";

    const std::string job = MakeJobFolder("job-");
    ::mkdir((job + "/sub").c_str(), 0700);
    ::mkdir((job + "/sub/deeper").c_str(), 0700);
    std::ofstream(job + "/data.bin") << "data";
    std::ofstream(job + "/sub/deeper/page.txt") << "page";
    // Three kinds of link: to a folder, one level down so that the recursion meets it, to a file,
    // and to nothing. Following the first would delete keep.txt.
    ASSERT_EQ(::symlink(outside.c_str(), (job + "/sub/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (job + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (job + "/dangling").c_str()), 0);

    RemoveJobFolder(job);
    EXPECT_FALSE(Exists(job));
    EXPECT_TRUE(Exists(outside + "/keep.txt"));

    // A link given as the folder itself goes alone.
    const std::string link = std::string(std::getenv("TMPDIR")) + "/job-link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    // Here the argument itself is the link: it must disappear while the folder behind it keeps its
    // file.
    RemoveJobFolder(link);
    EXPECT_FALSE(Exists(link));
    EXPECT_TRUE(Exists(outside + "/keep.txt"));

    // Gone already is no error.
    EXPECT_NO_THROW(RemoveJobFolder(job));
}

} // namespace
} // namespace lark
