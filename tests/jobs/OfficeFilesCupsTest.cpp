// Word and Excel files printed through the private CUPS server's PDF queue (LarkPdf, whose device
// file out/pdf.out receives each job's PDF), from documents the test makes with the office suite.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/FileWDOC.h"
#include "jobs/FileWXLS.h"
#include "jobs/PdfFixtures.h"
#include "platform/ChildProcess.h"
#include "printers/OSPrinters.h"
#include "support/Failure.h"
#include "support/PrivateCups.h"
#include "support/ScopedEnv.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Prints office documents on a CUPS queue that writes PDF and checks which pages came out, by the
// "Page n" text in the result. The environment is registered during static initialisation, so it
// is in place before the tests run, and the framework owns it. The suite makes its documents once;
// each test then starts with no old output and with the queue selected. Info fills in a job, and
// PrintAndRead prints it, checks its final state and reads the pages back.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

fs::path Output()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

class OfficeFilesOnCups : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Fixtures = fs::path(::testing::TempDir()) / "office-fixtures";
        fs::create_directories(Fixtures);
        const TProgramExit made = lark::RunProgram(
            std::vector<std::string> { "/usr/bin/python3", LARK_OFFICE_FIXTURES, Fixtures.string() },
            TProgramOutput::poInherit);
        ASSERT_TRUE(made.Succeeded()) << DescribeProgramExit({ "make-fixtures.py" }, made);
    }

    // A leftover PDF from an earlier test would read as this test's result, so it goes first;
    // removing a file that is not there is no error.
    OfficeFilesOnCups()
    {
        fs::remove(Output());
        Printer.SetPrinter("LarkPdf");
    }

    // TInfo is the Word or the Excel job type; PrintAndRead takes either through their common
    // base. The callback captures the fixture, so the returned job must not print after the test
    // ends.
    template<class TInfo>
    std::unique_ptr<TInfo> Info(const std::string& name)
    {
        auto info = std::make_unique<TInfo>();
        info->Folder = Fixtures.string() + "/";
        info->FileName = name;
        info->DocName = "Larkspur office " + name;
        info->Copies = 1;
        info->OnJobSpooled = [this](std::uint32_t id) { Spooled.push_back(id); };
        // Stands in for decryption by cutting the 7 characters of the prefix: "sealed:secret"
        // gives "secret". A text shorter than the prefix makes substr throw.
        info->OnDecrypt = [](const std::string& text) { return text.substr(std::string("sealed:").size()); };
        return info;
    }

    // Prints the file as the job handlers do; the page numbers of what the queue received.
    std::vector<int> PrintAndRead(TJobFileInfo& info)
    {
        Printer.Title = info.DocName;
        auto file = info.CreateFile(Printer);
        PrintFile(*file);
        EXPECT_EQ(Spooled.size(), 1u);
        // Without exactly one job with a nonzero id there is no state to ask for, and the empty
        // list fails the caller's comparison too.
        if (Spooled.size() != 1 || Spooled[0] == 0)
            return {};
        EXPECT_EQ(FinalJobState(Spooled[0]), "completed");
        // Lets one test print several times, since the count must be 1 again after the next print.
        Spooled.clear();
        return PageNumbersOf(Output().string());
    }

    TWinPrinter Printer;
    std::vector<std::uint32_t> Spooled;
    // Static because the suite's setup fills it before any test object exists.
    static fs::path Fixtures;
};

fs::path OfficeFilesOnCups::Fixtures;

TEST_F(OfficeFilesOnCups, WordDocumentsPrintTheirPagesAndRanges)
{
    auto whole = Info<TJobFileDOCInfo>("three.docx");
    EXPECT_EQ(PrintAndRead(*whole), (std::vector<int> { 1, 2, 3 }));

    // Each job must replace the previous PDF: after three pages were printed, the range 2-3 has to
    // read back as 2 and 3 alone.
    auto range = Info<TJobFileDOCInfo>("three.odt");
    range->Range = "2-3";
    EXPECT_EQ(PrintAndRead(*range), (std::vector<int> { 2, 3 }));

    auto reversed = Info<TJobFileDOCInfo>("three.docx");
    reversed->Reverse = true;
    EXPECT_EQ(PrintAndRead(*reversed), (std::vector<int> { 3, 2, 1 }));
}

TEST_F(OfficeFilesOnCups, AProtectedDocumentNeedsItsPassword)
{
    auto right = Info<TJobFileDOCInfo>("locked.odt");
    right->Password = "sealed:secret";
    EXPECT_EQ(PrintAndRead(*right), (std::vector<int> { 1, 2, 3 }));

    // The print with the right password left a PDF. It is removed so that the last check shows the
    // refused job printed nothing.
    fs::remove(Output());
    auto wrong = Info<TJobFileDOCInfo>("locked.odt");
    wrong->Password = "sealed:guess";
    // A result of 0 from rfind at position 0 means the text starts with this prefix; what follows
    // it is not compared.
    EXPECT_EQ(Failure([&] { wrong->CreateFile(Printer); }).rfind("Error on printing Word doc: ", 0), 0u);
    EXPECT_FALSE(Printer.GetPrinting());
    EXPECT_FALSE(fs::exists(Output()));
}

TEST_F(OfficeFilesOnCups, WorkbooksPrintFromAndToTheirPages)
{
    struct TCase
    {
        std::int32_t From, To;
        std::vector<int> Pages;
    };
    // A 0 leaves that end open: 2 to 0 prints page 2 onwards, 0 to 1 prints up to page 1. Ends
    // outside the workbook are drawn in, so -1 to 5 prints both pages.
    for (const TCase& c : { TCase { 0, 0, { 1, 2 } }, TCase { 2, 0, { 2 } }, TCase { 0, 1, { 1 } },
                            TCase { -1, 5, { 1, 2 } } }) {
        auto info = Info<TJobFileXLSInfo>("two.xlsx");
        info->FromPage = c.From;
        info->ToPage = c.To;
        EXPECT_EQ(PrintAndRead(*info), c.Pages) << c.From << " to " << c.To;
    }
    // Only the start is set, so the end becomes the last page, 2, and 3 to 2 is empty. CreateFile
    // stands outside the Failure check because the error is expected from PrintFile.
    auto past = Info<TJobFileXLSInfo>("two.xlsx");
    past->FromPage = 3;
    auto file = past->CreateFile(Printer);
    EXPECT_EQ(Failure([&] { PrintFile(*file); }),
              "Error on printing Excel sheet: the pages 3 to 2 are not in the workbook of 2 pages");
    EXPECT_FALSE(Printer.GetPrinting());
}

TEST_F(OfficeFilesOnCups, WithoutTheOfficeSuiteTheTextSaysSo)
{
    // With this PATH the suite cannot be found, and both job types must report it from CreateFile,
    // before any printing.
    TScopedEnv path("PATH", "/nonexistent");
    auto word = Info<TJobFileDOCInfo>("three.docx");
    EXPECT_EQ(Failure([&] { word->CreateFile(Printer); }),
              "Microsoft Word seems not to be installed in this machine. \r\n EOfficeSuite: The office suite "
              "(soffice) was not found");
    auto excel = Info<TJobFileXLSInfo>("two.xlsx");
    EXPECT_EQ(
        Failure([&] { excel->CreateFile(Printer); }),
        "Microsoft Excel seems not to be installed in this machine. \r\n EOfficeSuite: The office suite "
        "(soffice) was not found");
}

} // namespace
} // namespace lark::test
