/*
 * Converts fixture documents to PDF with the office suite and checks the page counts, the refusal
 * of bad passwords, a suite that is not on PATH, and a run that passes its time limit. A Python
 * script makes the fixtures once for all the tests, which read them from one shared folder and
 * write their PDFs to the temporary folder. TearDown then looks for a leftover process and a
 * leftover folder, so clean-up is checked after the failing runs as well as the good ones.
 */
#include "platform/OfficeBridge.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/JobFolder.h"
#include "service/PdfInfo.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Pages(const fs::path& pdf)
{
    return test::PdfInfo(ReadBytes(pdf))["Pages"];
}

// True when a process still runs whose command line names a folder of the private temporary
// folder made for the office suite.
bool OfficeProcessLeft()
{
    const std::string marker = GetPrivateTempFolder() + "/office";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries that are not processes, and processes that end during the scan, have no cmdline
        // to open; the stream then gives an empty string, which cannot hold the marker.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(marker) != std::string::npos)
            return true;
    }
    return false;
}

bool OfficeFolderLeft()
{
    // rfind from position 0 is a prefix test. The fixtures folder also starts with "office" and
    // stays between tests, so the check relies on the private folder not being the one that holds
    // the fixtures.
    for (const auto& entry : fs::directory_iterator(GetPrivateTempFolder()))
        if (entry.path().filename().string().rfind("office", 0) == 0)
            return true;
    return false;
}

class OfficeBridgeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Fixtures = fs::temp_directory_path() / "office-fixtures";
        fs::create_directories(Fixtures);
        const TProgramExit made = RunProgram({ "/usr/bin/python3", LARK_OFFICE_FIXTURES, Fixtures.string() });
        ASSERT_TRUE(made.Succeeded()) << DescribeProgramExit({ "make-fixtures.py" }, made);
    }

    void TearDown() override
    {
        EXPECT_FALSE(OfficeProcessLeft());
        EXPECT_FALSE(OfficeFolderLeft());
    }

    fs::path Output(const std::string& name) const { return fs::temp_directory_path() / name; }

    static fs::path Fixtures;
};

fs::path OfficeBridgeTest::Fixtures;

TEST_F(OfficeBridgeTest, DocumentsBecomePdfsWithTheirPages)
{
    struct TCase
    {
        const char* Name;
        const char* Password;
        const char* Pages;
    };
    for (const TCase& c : { TCase { "three.docx", "", "3" }, TCase { "three.odt", "", "3" },
                            TCase { "two.xlsx", "", "2" }, TCase { "locked.odt", "secret", "3" } }) {
        // Keeping the source's extension gives three.docx.pdf and three.odt.pdf, so one case
        // cannot pass on the PDF that another wrote.
        const fs::path pdf = Output(std::string(c.Name) + ".pdf");
        ConvertOfficeDocument((Fixtures / c.Name).string(), pdf.string(), c.Password);
        EXPECT_EQ(Pages(pdf), c.Pages) << c.Name;
    }
}

TEST_F(OfficeBridgeTest, AWrongOrMissingPasswordIsRefusedByTheSuite)
{
    for (const char* password : { "wrong", "" }) {
        const fs::path pdf = Output(std::string("locked-") + password + ".pdf");
        EXPECT_THROW(ConvertOfficeDocument((Fixtures / "locked.odt").string(), pdf.string(), password),
                     EOfficeDocument)
            << password;
        // A refused document must not leave even a partial PDF at the output path.
        EXPECT_FALSE(fs::exists(pdf));
    }
}

TEST_F(OfficeBridgeTest, WithoutTheSuiteOnPathNothingStarts)
{
    TScopedEnv path("PATH", "/nonexistent");
    try {
        ConvertOfficeDocument((Fixtures / "three.odt").string(), Output("none.pdf").string(), "");
        // Without this the test would pass when the conversion throws nothing.
        ADD_FAILURE() << "no exception";
    } catch (const EOfficeSuite& e) {
        EXPECT_STREQ(e.what(), "The office suite (soffice) was not found");
    }
}

// A run that passes its limit is ended with the suite it started, and leaves nothing behind.
TEST_F(OfficeBridgeTest, ARunPastItsLimitIsEndedWithEverythingItStarted)
{
    try {
        // The test counts on the suite needing more than 400 ms; a conversion that finished sooner
        // would reach ADD_FAILURE. The message checked below repeats this limit.
        ConvertOfficeDocument((Fixtures / "three.odt").string(), Output("late.pdf").string(), "",
                              std::chrono::milliseconds(400));
        ADD_FAILURE() << "no exception";
    } catch (const EOfficeSuite& e) {
        EXPECT_STREQ(e.what(), "The office suite did not finish within 400 ms and was ended");
    }
}

} // namespace
} // namespace lark
