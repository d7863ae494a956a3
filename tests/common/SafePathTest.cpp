#include "common/SafePath.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace lark {
namespace {

namespace fs = std::filesystem;

class SafePath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FRoot = fs::path(::testing::TempDir()) / ("safepath-" + std::to_string(::getpid()));
        fs::remove_all(FRoot);
        FJob = FRoot / "job";
        fs::create_directories(FJob / "sub");
        fs::create_directories(FRoot / "outside");
        std::ofstream(FRoot / "outside" / "secret.txt") << "secret";
        fs::create_directory_symlink(FRoot / "outside", FJob / "out");
        fs::create_directory_symlink(FJob / "sub", FJob / "inner");
        fs::create_symlink(FRoot / "outside" / "not-yet.txt", FJob / "dangling.txt");
    }
    void TearDown() override { fs::remove_all(FRoot); }

    std::string Folder() const { return FJob.string() + "/"; }

    fs::path FRoot, FJob;
};

TEST_F(SafePath, NamesStayInsideTheirFolderOrAreRefused)
{
    struct TCase
    {
        const char* Name;
        const char* Joined; // nullptr: refused
    };
    const TCase cases[] = {
        { "a.pdf", "a.pdf" },
        { "sub/a.pdf", "sub/a.pdf" },
        { "sub\\a.pdf", "sub/a.pdf" },
        { "./sub//a.pdf", "sub/a.pdf" },
        { "new/deeper/a.pdf", "new/deeper/a.pdf" },
        { "inner/a.pdf", "inner/a.pdf" },
        { "..a.pdf", "..a.pdf" },
        { "../x", nullptr },
        { "/etc/passwd", nullptr },
        { "\\etc\\passwd", nullptr },
        { "a/../../x", nullptr },
        { "a\\..\\..\\x", nullptr },
        { "sub/../a.pdf", nullptr },
        { "..", nullptr },
        { "", nullptr },
        { ".", nullptr },
        { "out/secret.txt", nullptr },
        { "out", nullptr },
        { "dangling.txt", nullptr },
    };
    for (const auto& c : cases) {
        if (c.Joined) {
            EXPECT_EQ(JoinSafePath(Folder(), c.Name), Folder() + c.Joined) << c.Name;
        } else {
            EXPECT_THROW(JoinSafePath(Folder(), c.Name), EUnsafePath) << c.Name;
        }
    }
}

TEST_F(SafePath, TheErrorNamesTheFileAndAFolderWithoutSeparatorWorks)
{
    try {
        JoinSafePath(Folder(), "../x");
        FAIL() << "not refused";
    } catch (const EUnsafePath& e) {
        EXPECT_EQ(std::string(e.what()), "Unsafe file name \"../x\": \"..\" is not allowed");
    }
    EXPECT_EQ(JoinSafePath(FJob.string(), "sub\\a.pdf"), FJob.string() + "/sub/a.pdf");
    EXPECT_THROW(JoinSafePath(FJob.string(), std::string("a\0b", 3)), EUnsafePath);
}

} // namespace
} // namespace lark
