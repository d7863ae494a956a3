// Text, image, TIFF and shell-printed files through the private CUPS server: the drawn kinds on
// the queue LarkPdf (A4, 300 dpi), whose device file out/pdf.out receives the PDF of the last job,
// read back with poppler's tools; files handed to the spooler as they are on LarkPdf (a PDF,
// which the queue takes as it is) and on the raw queue LarkRaw (PostScript, captured byte for
// byte).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/DrawnFileFixtures.h"
#include "jobs/FileDocumentGeneric.h"
#include "jobs/FileGeneric.h"
#include "jobs/FileImage.h"
#include "jobs/FileWTIF.h"
#include "jobs/FileWTXT.h"
#include "jobs/PdfFixtures.h"
#include "printers/OSPrinters.h"
#include "service/PdfInfo.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// The variable exists for its initializer, which registers the environment before main runs.
// googletest owns the object from then on, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

fs::path Output()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string PagesOfOutput()
{
    const std::string bytes = ReadText(Output());
    const auto fields = PdfInfo(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return fields.count("Pages") ? fields.at("Pages") : "";
}

// The text of one page of the output, as pdftotext reads it.
std::string TextOfOutputPage(int page)
{
    return RunProgram({ "pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), "-layout",
                        Output().string(), "-" });
}

class FileKindsOnCups : public ::testing::Test
{
protected:
    FileKindsOnCups() : Folder("lark-kinds-cups")
    {
        // A PDF left by an earlier test could satisfy this one's page checks. The error_code
        // overload keeps a failed removal from throwing out of the constructor.
        std::error_code ec;
        fs::remove(Output(), ec);
        Printer.SetPrinter("LarkPdf");
    }

    void Prepare(TJobFileInfo& info, const std::string& name)
    {
        info.Folder = Folder.Path();
        info.FileName = name;
        info.DocName = "Larkspur " + name;
        // The handler holds a pointer to the fixture, so an info prepared here must not report
        // jobs after the test object is gone.
        info.OnJobSpooled = [this](std::uint32_t id) { Spooled.push_back(id); };
    }
    // Prints the file as the job handlers do and waits for the server to finish with the job.
    void PrintAndWait(TJobFileInfo& info)
    {
        Printer.Title = info.DocName;
        Printer.SetOrientation(0);
        auto file = info.CreateFile(Printer);
        // Taken before printing, so it is the count the layout promises; tests compare it with the
        // pages of the finished PDF.
        PageCount = file->GetPageCount();
        PrintFile(*file);
        // A failed ASSERT leaves only this helper, not the calling test, and skips the clear
        // below. The wait for the final state has to come before any test reads pdf.out, because
        // the server writes that file while it works on the job. Clearing the ids lets a second
        // call in the same test expect exactly one id again.
        ASSERT_EQ(Spooled.size(), 1u);
        ASSERT_GT(Spooled[0], 0u);
        EXPECT_EQ(FinalJobState(Spooled[0]), "completed");
        Spooled.clear();
    }

    TTestFolder Folder;
    TWinPrinter Printer;
    std::vector<std::uint32_t> Spooled;
    std::int32_t PageCount = 0;
};

TEST_F(FileKindsOnCups, ATextFileArrivesWithItsLinesOnTheLaidOutPages)
{
    std::ofstream out(Folder.File("notes.txt"), std::ios::binary);
    out << "Larkspur text first line\r\nsecond line\n";
    for (int i = 3; i <= 150; ++i)
        out << "line number " << i << "\n";
    out << "the very last line";
    out.close();
    TJobFileTXTInfo info;
    Prepare(info, "notes.txt");
    info.FontName = "DejaVu Sans";
    info.FontSize = 12;
    PrintAndWait(info);

    // With a single page, the check that page 1 lacks the last line would contradict the one that
    // finds it on the last page.
    ASSERT_GT(PageCount, 1);
    EXPECT_EQ(PagesOfOutput(), std::to_string(PageCount));
    const std::string first = TextOfOutputPage(1);
    EXPECT_NE(first.find("Larkspur text first line"), std::string::npos) << first;
    EXPECT_NE(first.find("second line"), std::string::npos) << first;
    EXPECT_NE(TextOfOutputPage(PageCount).find("the very last line"), std::string::npos);
    EXPECT_EQ(first.find("the very last line"), std::string::npos);
}

TEST_F(FileKindsOnCups, APngIsOnePageAndAFivePageTiffFivePages)
{
    WriteFixturePng(Folder.File("photo.png"), { 600, 400, 150, 0x3366CC });
    TJobFileImageInfo image;
    Prepare(image, "photo.png");
    PrintAndWait(image);
    EXPECT_EQ(PagesOfOutput(), "1");

    std::vector<TFixtureImage> pages;
    // The first values run 300, 340, 380, 420, 460 and the last ones from 0x202020 to 0xA0A0A0, so
    // no two pages are alike.
    for (unsigned i = 0; i < 5; ++i)
        pages.push_back({ 300 + 40 * i, 400, 100, 0x202020u * (i + 1) });
    WriteFixtureTiff(Folder.File("scan.tif"), pages);
    TJobFileTIFInfo tiff;
    Prepare(tiff, "scan.tif");
    tiff.Sizing = 1;
    PrintAndWait(tiff);
    EXPECT_EQ(PageCount, 5);
    EXPECT_EQ(PagesOfOutput(), "5");
}

TEST_F(FileKindsOnCups, AGenericPdfIsTypedByTheSpoolerAndNamedAfterTheFile)
{
    WriteNumberedPdf(Folder.File("handout.pdf"), 3);
    TJobFileGenericInfo info;
    Prepare(info, "handout.pdf");
    Printer.SetCopies(1);
    auto file = info.CreateFile(Printer);
    // Print is called directly here, and the job is then looked up in the queue's own list instead
    // of being taken from OnJobSpooled.
    EXPECT_EQ(file->Print(), 0u);
    file.reset();

    // The newest job of the queue is ours.
    const std::string jobs = RunProgram({ "lpstat", "-W", "all", "-o", "LarkPdf" });
    const auto dash = jobs.rfind("LarkPdf-");
    ASSERT_NE(dash, std::string::npos) << jobs;
    // The prefix "LarkPdf-" is 8 characters long and stoll stops at the first character that is
    // not a digit, so "LarkPdf-12 user" gives 12.
    const std::int64_t id = std::stoll(jobs.substr(dash + 8));
    EXPECT_EQ(FinalJobState(id), "completed");
    auto attrs = JobAttributes(id);
    // Prepare set the document name to "Larkspur handout.pdf"; a job on this path carries the bare
    // file name instead.
    EXPECT_EQ(attrs["job-name"], "handout.pdf");
    EXPECT_EQ(PagesOfOutput(), "3");
}

TEST_F(FileKindsOnCups, EachCopyOfAShellPrintedDocumentIsAJobOfItsOwnWithTheFileUnchanged)
{
    const std::string postscript = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
                                   "/Helvetica findfont 24 scalefont setfont 72 720 moveto (Larkspur) show\n"
                                   "showpage\n%%EOF\n";
    std::ofstream(Folder.File("leaflet.ps"), std::ios::binary) << postscript;
    TJobFileDocumentGenericInfo info;
    Prepare(info, "leaflet.ps");
    Printer.SetPrinter("LarkRaw");
    Printer.SetCopies(2);
    // The snapshot must precede Print, so that only captures made by this test count as new. Two
    // copies have to give two captures holding the document once each, not one capture holding it
    // twice.
    const auto before = Captures();
    auto file = info.CreateFile(Printer);
    EXPECT_EQ(file->Print(), 0u);

    const std::set<fs::path> added = CapturesSince(before, 2);
    ASSERT_EQ(added.size(), 2u);
    for (const fs::path& capture : added)
        EXPECT_EQ(ReadText(capture), postscript) << capture;
}

} // namespace
} // namespace lark::test
