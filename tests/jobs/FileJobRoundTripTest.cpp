// Drawn files sent by a page over TLS in ZIP jobs, printed on the private CUPS server's PDF queue
// LarkPdf, whose device file out/pdf.out receives each job's PDF: what the queue received, and
// what the page was told.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DrawnFileFixtures.h"
#include "JobRoundTrip.h"
#include "jobs/PdfFixtures.h"
#include "platform/ChildProcess.h"
#include "service/PdfInfo.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Registered while globals are set up, so it is in place before the tests run. GoogleTest takes
// ownership of the environment, hence no delete; the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

// The printer part of each job message below: the queue is chosen by its name.
constexpr const char* kPdfQueue = R"({"type":1,"name":"LarkPdf"})";

// A single file for the whole queue, so it has to be read before another job is printed.
fs::path Output()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

// A file that cannot be opened gives an empty text, which then fails in the comparison of the
// caller.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The page heard "Parsing OK", at least one status of its job, "InkwellJob done", then the end.
void ExpectAJobThatEndedWell(const std::vector<std::string>& received, const std::string& id)
{
    // The checks below index from both ends, so four messages are the least they can work with. A
    // failure here leaves this function but not the test that called it.
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received.front(),
              R"({ "id" : ")" + id
                  + R"(", "type" : "message", "data" : { "result" : "Parsing OK. Starting printing" } })");
    // The statuses lie between the first message and the last two: of four messages just number 1
    // is parsed, of six numbers 1 to 3. How many there are depends on the queue, so the count is
    // left open.
    for (std::size_t i = 1; i + 2 < received.size(); ++i)
        EXPECT_TRUE(nlohmann::json::parse(received[i])["data"].contains("state-description")) << received[i];
    EXPECT_EQ(received[received.size() - 2],
              R"({ "id" : ")" + id + R"(", "type" : "message", "data" : { "result" : "InkwellJob done" } })");
    EXPECT_EQ(received.back(), R"({ "id" : ")" + id + R"(", "type" : "message", "last" : true })");
}

// Input files are made in a folder of the test's own; what the queue printed is read from the
// server's state folder.
class FileJobRoundTrip : public ::testing::Test
{
protected:
    FileJobRoundTrip()
    {
        FFolder = fs::path(::testing::TempDir()) / ("lark-file-jobs-" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        // An output left by an earlier test could otherwise pass for this one's. A file that is
        // not there is no error.
        fs::remove(Output());
    }
    ~FileJobRoundTrip() override
    {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    fs::path PathOf(const std::string& name) const { return FFolder / name; }

    // Once the server has ended its connections, nothing of the job is left behind.
    void ExpectNothingLeft()
    {
        // The server has to end first: as long as a connection is open, its job may still have
        // temporary files.
        Page.EndServer();
        EXPECT_EQ(PrivateTempEntries(), std::vector<std::string> {});
    }

    TJobRoundTrip Page;

private:
    fs::path FFolder;
};

TEST_F(FileJobRoundTrip, AHundredPagePdfPrintsItsPagesInOrder)
{
    // Each page carries its number, which PageNumbersOf reads back from the printed PDF.
    WriteNumberedPdf(PathOf("hundred.pdf").string(), 100);
    const TBytes message = JobMessage(
        "",
        MakeZip({ { "metadata.json", R"([{"file_name":"hundred.pdf","copies":1,"file_type":5}])" },
                  { "hundred.pdf", ReadText(PathOf("hundred.pdf")) } }),
        kPdfQueue);
    const auto received = Page.Send(message, "pdfjob01");
    // Checked before the messages, so that a broken connection is reported as such and not as a
    // missing text.
    ASSERT_EQ(Page.Failure, "");
    ExpectAJobThatEndedWell(received, "pdfjob01");

    std::ifstream in(Output(), std::ios::binary);
    // The extra brackets around the first iterator keep this from being read as the declaration of
    // a function.
    const std::vector<std::uint8_t> pdf((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    const auto fields = PdfInfo(pdf);
    // A PDF without the field gives an empty text and a plain failure, where at() alone would
    // throw.
    EXPECT_EQ(fields.count("Pages") ? fields.at("Pages") : "", "100");
    std::vector<int> expected;
    for (int i = 1; i <= 100; ++i)
        expected.push_back(i);
    // The count alone would not notice pages that were swapped or repeated; the list of numbers
    // does.
    EXPECT_EQ(PageNumbersOf(Output().string()), expected);
    ExpectNothingLeft();
}

TEST_F(FileJobRoundTrip, AWordDocumentPrintsItsPagesThroughTheOfficeSuite)
{
    // The script writes the office fixtures into the test's folder. Its output is inherited, so
    // its own messages show up in the test's log.
    const TProgramExit made = lark::RunProgram(
        std::vector<std::string> { "/usr/bin/python3", LARK_OFFICE_FIXTURES, PathOf("").string() },
        TProgramOutput::poInherit);
    ASSERT_TRUE(made.Succeeded()) << DescribeProgramExit({ "make-fixtures.py" }, made);
    // three.docx is packed as letter.docx, so the name in the metadata has to match the entry in
    // the archive and not the file on disk.
    const TBytes message = JobMessage(
        "",
        MakeZip({ { "metadata.json", R"([{"file_name":"letter.docx","copies":1,"file_type":3}])" },
                  { "letter.docx", ReadText(PathOf("three.docx")) } }),
        kPdfQueue);
    const auto received = Page.Send(message, "docjob01");
    ASSERT_EQ(Page.Failure, "");
    ExpectAJobThatEndedWell(received, "docjob01");
    // All three pages in order show that the document was converted as a whole.
    EXPECT_EQ(PageNumbersOf(Output().string()), (std::vector<int> { 1, 2, 3 }));
    ExpectNothingLeft();
}

// The page counts of the PDFs the queue received after the ones in before, by job id.
std::map<int, std::string> JobPdfPagesSince(const std::set<std::string>& before)
{
    // Keyed by number and not by text, so that job 10 comes after job 9 and walking the map
    // follows the order in which the jobs were made.
    std::map<int, std::string> pages;
    const fs::path folder = fs::path(PrivateCups().State) / "out" / "jobs";
    std::error_code ec;
    // With an error code a folder that does not exist gives no entries instead of an exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (before.count(entry.path().filename().string()))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> pdf((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
        const auto fields = PdfInfo(pdf);
        // The file's name without its extension is the job's id; a name that does not start with a
        // number would raise here.
        pages[std::stoi(entry.path().stem().string())] = fields.count("Pages") ? fields.at("Pages") : "";
    }
    return pages;
}

// A snapshot of the names, to be handed to JobPdfPagesSince after the job. It is empty when the
// folder does not exist yet.
std::set<std::string> JobPdfs()
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(PrivateCups().State) / "out" / "jobs", ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Three kinds in one job: each file is a job of its own on the queue, in the order of the files.
TEST_F(FileJobRoundTrip, TextPngAndTiffInOneZipJobPrintTheirPages)
{
    WriteFixturePng(PathOf("photo.png").string(), TFixtureImage {});
    // Three images in one TIFF, which are to become three pages.
    WriteFixtureTiff(PathOf("scan.tif").string(), { TFixtureImage {}, TFixtureImage {}, TFixtureImage {} });
    std::string text;
    // Three short lines fit on one page, so the text counts as one.
    for (int line = 1; line <= 3; ++line)
        text += "Line " + std::to_string(line) + "\r\n";
    const TBytes message = JobMessage("",
                                      MakeZip({ { "metadata.json",
                                                  R"([{"file_name":"note.txt","copies":1,"file_type":6},)"
                                                  R"({"file_name":"photo.png","copies":1,"file_type":0},)"
                                                  R"({"file_name":"scan.tif","copies":1,"file_type":8}])" },
                                                { "note.txt", text },
                                                { "photo.png", ReadText(PathOf("photo.png")) },
                                                { "scan.tif", ReadText(PathOf("scan.tif")) } }),
                                      kPdfQueue);
    // The folder keeps the PDFs of earlier jobs, so the snapshot must be taken before the message
    // is sent.
    const auto before = JobPdfs();
    const auto received = Page.Send(message, "mixjob01");
    ASSERT_EQ(Page.Failure, "");
    ExpectAJobThatEndedWell(received, "mixjob01");

    std::vector<std::string> pages;
    for (const auto& [id, count] : JobPdfPagesSince(before))
        pages.push_back(count);
    // One page of text, one of the PNG, three of the TIFF. The order of the job ids is the order
    // in the metadata, and three entries show that the files were not merged into one job.
    EXPECT_EQ(pages, (std::vector<std::string> { "1", "1", "3" }));
    ExpectNothingLeft();
}

} // namespace
} // namespace lark::test
