// File groups printed through the private CUPS server's queue LarkPdf, whose device file
// out/pdf.out receives the one PDF document the group draws, read back with poppler's tools. The
// members are made at test time: PDFs with cairo, images with FreeImage.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/DrawnFileFixtures.h"
#include "jobs/FileGroup.h"
#include "jobs/JobMessageBuilder.h"
#include "jobs/PdfFixtures.h"
#include "printers/OSPrinters.h"
#include "service/PdfInfo.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Registered during static initialisation, so it is in place before the tests run; GoogleTest
// takes ownership of the pointer. The variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

fs::path Output()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

// Binary mode keeps PDF and image bytes unchanged. A file that cannot be opened yields an empty
// string, not an error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The number in the text is what PageNumbersOf later finds in the printed output, so distinct
// numbers tell which member a page came from.
TPdfFixturePage Numbered(int number)
{
    TPdfFixturePage page;
    page.Text = "Page " + std::to_string(number);
    return page;
}

// Gives each test an empty folder for its members and archive, a printer set to the queue, and a
// list of the ids reported. Group builds the settings, and PrintAndWait must finish before the
// output is read.
class FileGroupOnCups : public ::testing::Test
{
protected:
    FileGroupOnCups()
    {
        FFolder = fs::path(::testing::TempDir()) / ("lark-group-cups-" + std::to_string(::getpid()));
        fs::remove_all(FFolder);
        fs::create_directories(FFolder);
        // Output from an earlier test is deleted, so pages found later can come from this test
        // alone.
        fs::remove(Output());
        Printer.SetPrinter("LarkPdf");
    }
    ~FileGroupOnCups() override
    {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    std::string PathOf(const std::string& name) const { return (FFolder / name).string(); }

    // Settings for the archive of the entries, written as group.zip.
    std::unique_ptr<TJobFileGroupInfo> Group(const std::vector<TZipEntry>& entries)
    {
        const TBytes zip = MakeZip(entries);
        // The temporary stream closes at the end of this statement, so the archive is complete on
        // disk before anything opens it.
        std::ofstream(FFolder / "group.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
        auto info = std::make_unique<TJobFileGroupInfo>();
        info->Folder = FFolder.string() + "/";
        info->FileName = "group.zip";
        info->DocName = "Larkspur group";
        // The handler captures the fixture, so the settings must not be used after the test object
        // is gone.
        info->OnJobSpooled = [this](std::uint32_t id) { Spooled.push_back(id); };
        return info;
    }

    // Prints the group as the job handlers do: one spooled job, which the server completes.
    void PrintAndWait(TFileBase& group)
    {
        PrintFile(group);
        // Exactly one id is required: a group printed as one job per member would fail here. The
        // size check also guards the indexing that follows.
        ASSERT_EQ(Spooled.size(), 1u);
        ASSERT_GT(Spooled[0], 0u);
        EXPECT_EQ(FinalJobState(Spooled[0]), "completed");
    }

    TWinPrinter Printer;
    std::vector<std::uint32_t> Spooled;

private:
    fs::path FFolder;
};

TEST_F(FileGroupOnCups, ARangeAcrossTwoPdfMembersArrivesAsOneDocument)
{
    WriteFixturePdf(PathOf("a.pdf"), { Numbered(11), Numbered(12) });
    WriteFixturePdf(PathOf("b.pdf"), { Numbered(21), Numbered(22), Numbered(23) });
    auto info = Group(
        { { "metadata.json", R"([{"file_name":"a.pdf","file_type":5},{"file_name":"b.pdf","file_type":5}])" },
          { "a.pdf", ReadFile(PathOf("a.pdf")) },
          { "b.pdf", ReadFile(PathOf("b.pdf")) } });
    // Range positions count through the group, not within a member. The five pages are 11, 12, 21,
    // 22, 23, so positions 2 to 4 are 12, 21 and 22.
    info->Range = "2-4";
    auto group = info->CreateFile(Printer);
    PrintAndWait(*group);
    EXPECT_EQ(PageNumbersOf(Output().string()), (std::vector<int> { 12, 21, 22 }));
}

TEST_F(FileGroupOnCups, APdfATextAnImageAndATiffAsOneDocument)
{
    WriteFixturePdf(PathOf("a.pdf"), { Numbered(1), Numbered(2) });
    WriteFixturePng(PathOf("picture.png"), TFixtureImage {});
    TFixtureImage green;
    green.Color = 0x00FF00;
    WriteFixtureTiff(PathOf("scan.tif"), { TFixtureImage {}, green });
    // The metadata order sets the printing order. The TIFF is written flat in the test folder but
    // stored under scans/, so a member in a subfolder is covered too.
    auto info
        = Group({ { "metadata.json",
                    R"([{"file_name":"a.pdf","file_type":5},)"
                    R"({"file_name":"notes.txt","file_type":6},)"
                    R"({"file_name":"picture.png","file_type":0},)"
                    R"({"file_name":"scans/scan.tif","file_type":8}])" },
                  { "a.pdf", ReadFile(PathOf("a.pdf")) },
                  { "notes.txt", "A short note of two lines\nto print between the PDF and the picture.\n" },
                  { "picture.png", ReadFile(PathOf("picture.png")) },
                  { "scans/scan.tif", ReadFile(PathOf("scan.tif")) } });
    auto group = info->CreateFile(Printer);
    // Two PDF pages, one of text, one picture and two TIFF pages make six.
    ASSERT_EQ(group->GetPageCount(), 6);
    PrintAndWait(*group);
    const std::string output = ReadFile(Output());
    const auto fields = PdfInfo(std::vector<std::uint8_t>(output.begin(), output.end()));
    // The count test avoids the exception at() would throw if the field were absent, so the
    // comparison fails with a readable message.
    EXPECT_EQ(fields.count("Pages") ? fields.at("Pages") : "", "6");
    // The PDF's own pages come first.
    const std::vector<int> numbers = PageNumbersOf(Output().string());
    // Stops the test before begin() + 2 could run past the end of a shorter list.
    ASSERT_GE(numbers.size(), 2u);
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 2), (std::vector<int> { 1, 2 }));
}

} // namespace
} // namespace lark::test
