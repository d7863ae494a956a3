/*
 * Checks how a site or device address is looked up in the allow and block lists. A site is first
 * turned into an ordered row of candidate strings, from the exact form to the widest wildcard, and
 * the first candidate that stands in a list decides the answer. The table test pins that order
 * without touching the disk; the fixture tests write list files into an emptied data folder and
 * then ask for permissions, add entries or let old file names migrate.
 */
#include "platform/SitePermissions.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

struct TCandidateRow
{
    const char* Site;
    std::vector<std::string> Expected;
};

// GoogleTest finds this function through the namespace of the row type, so it must stay beside it;
// failed rows are then shown by their site instead of as raw bytes.
void PrintTo(const TCandidateRow& row, std::ostream* os)
{
    *os << row.Site;
}

class SiteCandidatesTable : public ::testing::TestWithParam<TCandidateRow>
{
};

TEST_P(SiteCandidatesTable, InOrder)
{
    EXPECT_EQ(SiteCandidates(GetParam().Site), GetParam().Expected);
}

// The order per row is exact, any port, wildcard hosts with the port, wildcard hosts with any
// port, and the scheme is dropped. For a.b.c:8080 each wildcard step removes one leading label:
// *.b.c, then *.c. A host with one label, or with an empty first label as in .x.y, gets no
// wildcards, and a device address stays whole as its one candidate.
INSTANTIATE_TEST_SUITE_P(
    SitePermissions,
    SiteCandidatesTable,
    ::testing::Values(
        TCandidateRow { "https://a.b.c:8080",
                        { "a.b.c:8080", "a.b.c:*", "*.b.c:8080", "*.c:8080", "*.b.c:*", "*.c:*" } },
        TCandidateRow { "https://A.B.C", { "a.b.c", "a.b.c:*", "*.b.c", "*.c", "*.b.c:*", "*.c:*" } },
        TCandidateRow { "a.b.c:8080",
                        { "a.b.c:8080", "a.b.c:*", "*.b.c:8080", "*.c:8080", "*.b.c:*", "*.c:*" } },
        TCandidateRow { "http://localhost:8181", { "localhost:8181", "localhost:*" } },
        TCandidateRow { "localhost", { "localhost", "localhost:*" } },
        TCandidateRow { ".x.y", { ".x.y", ".x.y:*" } },
        TCandidateRow { "10.0.0.5:9100",
                        { "10.0.0.5:9100", "10.0.0.5:*", "*.0.0.5:9100", "*.0.5:9100", "*.5:9100",
                          "*.0.0.5:*", "*.0.5:*", "*.5:*" } },
        TCandidateRow { "00:1A:7D:DA:71:13", { "00:1A:7D:DA:71:13" } },
        // A line break: no list line can equal it, whatever comes around the address.
        TCandidateRow { "00:1A:7D:DA:71:13\r\n", {} },
        // No host: nothing to look up, so a blank line can never be matched.
        TCandidateRow { "file:///etc/passwd", {} }));

class SiteListsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // All content of the data folder is deleted, so the run needs an environment where
        // GetDataFolder() names a scratch folder. Starting empty keeps the lists of an earlier
        // test from deciding this one.
        FFolder = GetDataFolder();
        std::filesystem::remove_all(FFolder);
        ForceFolder(FFolder);
    }

    void Write(const std::string& name, const std::string& content)
    {
        // Binary mode keeps the line ends as given, and the temporary stream closes with the
        // statement, so the content is on disk before the next check.
        std::ofstream(FFolder + name, std::ios::binary) << content;
    }

    std::string Read(const std::string& name) { return ReadWholeFile(FFolder + name); }

    std::string FFolder;
};

TEST_F(SiteListsTest, FirstCandidateFoundDecides)
{
    Write("allow_list",
          "a.b.c:8080\r\nONE.example:*\r\n*.wild.org\r\nspaced.org "
          "\r\n00:1A:7D:DA:71:13\r\naa:bb:cc:dd:ee:0f\r\n");
    // a.b.c:8080 stands in both lists, so the first row also shows that allowed wins when one
    // candidate is found in both.
    Write("block_list", "*.c:*\r\na.b.c:8080\r\nspaced.org:*\r\n00:1a:7d:da:71:14\r\n");
    const struct
    {
        const char* Site;
        int Expected;
    } rows[] = {
        { "https://a.b.c:8080", SiteAllowed }, // allowed exact beats the blocked wildcard
        { "https://x.b.c:8080", SiteBlocked }, // only *.c:* matches
        { "https://a.b.c", SiteBlocked }, // portless: only the any-port forms
        { "http://one.example:1234", SiteAllowed }, // upper case in the file
        { "https://host.wild.org", SiteAllowed }, // *.wild.org, no port
        { "https://host.wild.org:443", SiteNotListed }, // *.wild.org carries no port, the origin does
        { "https://spaced.org", SiteBlocked }, // the allowed line has a trailing blank
        { "https://other.net", SiteNotListed },
        // Devices report their address in upper case; the lists may hold it in either case.
        { "00:1A:7D:DA:71:13", SiteAllowed },
        { "AA:BB:CC:DD:EE:0F", SiteAllowed },
        { "00:1A:7D:DA:71:14", SiteBlocked },
        { "00:1A:7D:DA:71:15", SiteNotListed },
    };
    for (const auto& row : rows)
        EXPECT_EQ(CheckSitePermission(row.Site), row.Expected) << row.Site;
}

TEST_F(SiteListsTest, BlankAndBareLFLines)
{
    Write("allow_list", "\r\n\r\nlf.example\n\nlast.example");
    EXPECT_EQ(CheckSitePermission("file:///etc/passwd"), SiteNotListed);
    EXPECT_EQ(CheckSitePermission(""), SiteNotListed);
    EXPECT_EQ(CheckSitePermission("http://lf.example"), SiteAllowed);
    EXPECT_EQ(CheckSitePermission("http://last.example"), SiteAllowed);
    EXPECT_EQ(LoadTextFileList(FFolder + "allow_list"),
              (std::vector<std::string> { "lf.example", "last.example" }));
}

TEST_F(SiteListsTest, AddSiteToListAppendsAndRefusesLineBreaks)
{
    AddSiteToList("dup.example", true);
    AddSiteToList("dup.example", true);
    AddSiteToList("bad.example:*", false);
    EXPECT_EQ(Read("allow_list"), "dup.example\r\ndup.example\r\n");
    EXPECT_EQ(Read("block_list"), "bad.example:*\r\n");
    EXPECT_EQ(CheckSitePermission("http://bad.example:81"), SiteBlocked);

    // A site with a line break would write a second entry, here *.com:*, that nobody asked for.
    // The check after the loop shows that a refused call leaves the file as it was.
    for (const char* site : { "ok.example\r\n*.com:*", "a\nb", "" })
        EXPECT_THROW(AddSiteToList(site, true), ELarkError) << site;
    EXPECT_EQ(Read("allow_list"), "dup.example\r\ndup.example\r\n");

    struct stat info
    {
    };
    ASSERT_EQ(::stat((FFolder + "allow_list").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SiteListsTest, MigratesOldNamesOnce)
{
    Write("white_list", "old.example\r\n");
    Write("black_list", "bad.example\r\n");
    EXPECT_EQ(CheckSitePermission("http://old.example"), SiteAllowed);
    EXPECT_EQ(Read("allow_list"), "old.example\r\n");
    EXPECT_EQ(Read("block_list"), "bad.example\r\n");

    // The old file stays; later edits of it are not seen.
    Write("white_list", "old.example\r\nnew.example\r\n");
    // allow_list exists by now, so the migration does not run again and new.example, added to the
    // old file alone, is not found.
    EXPECT_EQ(CheckSitePermission("http://new.example"), SiteNotListed);
    EXPECT_EQ(CheckSitePermission("http://bad.example"), SiteBlocked);
}

TEST_F(SiteListsTest, MigrationCreatesEmptyListsInANewFolder)
{
    std::filesystem::remove_all(FFolder);
    EXPECT_EQ(CheckSitePermission("http://a.example"), SiteNotListed);
    EXPECT_EQ(Read("allow_list"), "");
    EXPECT_EQ(Read("block_list"), "");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(FFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

} // namespace
} // namespace lark
