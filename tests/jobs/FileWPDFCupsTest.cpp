// PDF files printed through the private CUPS server's queue LarkPdf (A4, 300 dpi), whose device
// file out/pdf.out receives the PDF that the printer object draws: page ranges, many pages in
// order, passwords, annotations and grey levels, read back with poppler's tools and library.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <poppler.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/FileWPDF.h"
#include "jobs/PdfFixtures.h"
#include "printers/OSPrinters.h"
#include "service/PdfInfo.h"
#include "support/Failure.h"
#include "support/PrivateCups.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const CupsEnvironment
    = ::testing::AddGlobalTestEnvironment(new TPrivateCupsEnvironment(LARK_CUPS_ENV_FILE));

fs::path Output()
{
    return fs::path(PrivateCups().State) / "out" / "pdf.out";
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    // A file that cannot be opened gives an empty vector, not an exception.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Width and height in points of each page, as pdfinfo reads them.
std::vector<std::pair<double, double>> PageSizes(const fs::path& pdf)
{
    std::istringstream lines(RunProgram({ "pdfinfo", "-f", "1", "-l", "1000", pdf.string() }));
    std::vector<std::pair<double, double>> sizes;
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" size: ");
        double width = 0, height = 0;
        // pdfinfo prints lines such as "Page    1 size: 595.3 x 841.9 pts". The test for "Page "
        // at the start skips the "Pages:" line, and the search for " size: " skips the rotation
        // lines. That marker is 7 characters long, so at + 7 is where the width begins.
        if (line.rfind("Page ", 0) == 0 && at != std::string::npos
            && std::sscanf(line.c_str() + at + 7, "%lf x %lf", &width, &height) == 2)
            sizes.emplace_back(width, height);
    }
    return sizes;
}

// The colour (0xRRGGBB) at a point, in points from the top-left, of the first page of a PDF
// rendered on white at 72 dpi; 0xFFFFFFFF when it cannot be read.
std::uint32_t PixelOfFirstPage(const fs::path& pdf, int x, int y)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return 0xFFFFFFFF;
    }
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!document) {
        g_clear_error(&error);
        return 0xFFFFFFFF;
    }
    std::uint32_t pixel = 0xFFFFFFFF;
    if (PopplerPage* page = poppler_document_get_page(document, 0)) {
        // One point maps to one pixel, and 600 x 850 is enough for an A4 page of about 595 x 842
        // points. The coordinates are not checked, so callers must keep x below 600 and y below
        // 850.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 600, 850);
        cairo_t* cr = cairo_create(surface);
        // Poppler does not paint the paper itself. Without this white fill, empty areas would read
        // as black, the initial content of the surface.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        poppler_page_render(page, cr);
        cairo_destroy(cr);
        // Cairo requires a flush before the pixel memory is read directly.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        // Each RGB24 pixel is a 32-bit word whose top byte is unused, and rows are stride bytes
        // apart. The mask clears that byte, so a pixel that was read can never equal the failure
        // value 0xFFFFFFFF.
        pixel = *reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface)
                                                        + x * 4)
            & 0xFFFFFF;
        cairo_surface_destroy(surface);
        g_object_unref(page);
    }
    g_object_unref(document);
    return pixel;
}

class FileWPDFOnCups : public ::testing::Test
{
protected:
    FileWPDFOnCups()
    {
        FFolder = fs::path(::testing::TempDir()) / ("lark-pdf-cups-" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        // Removes the PDF of an earlier job, so that a file found later comes from this test. A
        // file that is already absent is no error here.
        fs::remove(Output());
        Printer.SetPrinter("LarkPdf");
    }
    ~FileWPDFOnCups() override
    {
        // An exception leaving a destructor would end the whole test program, so removal errors go
        // into ec and are ignored.
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    std::unique_ptr<TJobFilePDFInfo> Info(const std::string& name)
    {
        auto info = std::make_unique<TJobFilePDFInfo>();
        info->Folder = FFolder.string() + "/";
        info->FileName = name;
        info->DocName = "Larkspur PDF " + name;
        info->OnJobSpooled = [this](std::uint32_t id) { Spooled.push_back(id); };
        // Stands in for decryption by cutting off the first 7 characters: "sealed:open sesame"
        // becomes "open sesame". A text shorter than the prefix makes substr throw
        // std::out_of_range.
        info->OnDecrypt = [](const std::string& text) { return text.substr(std::string("sealed:").size()); };
        return info;
    }
    std::string PathOf(const std::string& name) const { return (FFolder / name).string(); }

    // Prints the file as the job handlers do and waits for the server to finish with the job.
    void PrintAndWait(TJobFilePDFInfo& info)
    {
        Printer.Title = info.DocName;
        auto file = info.CreateFile(Printer);
        PrintFile(*file);
        // Exactly one job per print is expected, whatever the number of pages. The output may be
        // read only after FinalJobState has returned, and the ids are cleared so that a loop can
        // call this helper repeatedly.
        ASSERT_EQ(Spooled.size(), 1u);
        ASSERT_GT(Spooled[0], 0u);
        EXPECT_EQ(FinalJobState(Spooled[0]), "completed");
        Spooled.clear();
    }

    TWinPrinter Printer;
    std::vector<std::uint32_t> Spooled;

private:
    fs::path FFolder;
};

TEST_F(FileWPDFOnCups, RangeOneAndThreeArrivesAsTwoSheetsOfTheQueuesPaper)
{
    WriteNumberedPdf(PathOf("three.pdf"), 3);
    auto info = Info("three.pdf");
    info->Range = "1,3";
    PrintAndWait(*info);

    const auto fields = PdfInfo(ReadBytes(Output()));
    EXPECT_EQ(fields.count("Pages") ? fields.at("Pages") : "", "2");
    const auto sizes = PageSizes(Output());
    ASSERT_EQ(sizes.size(), 2u);
    for (const auto& [width, height] : sizes) {
        // A4 is 210 x 297 mm, which is 595.28 x 841.89 points. The tolerance of 0.5 leaves room
        // for rounding to whole pixels, since one pixel at 300 dpi is 0.24 points.
        EXPECT_NEAR(width, 595.3, 0.5);
        EXPECT_NEAR(height, 841.9, 0.5);
    }
    // The numbers come from the fixture's own pages, so this shows which source pages were
    // printed, where the count of 2 alone would not.
    EXPECT_EQ(PageNumbersOf(Output().string()), (std::vector<int> { 1, 3 }));
}

TEST_F(FileWPDFOnCups, AHundredPagesArriveInOrderAsVectorPages)
{
    WriteNumberedPdf(PathOf("hundred.pdf"), 100);
    auto info = Info("hundred.pdf");
    PrintAndWait(*info);

    const std::vector<std::uint8_t> output = ReadBytes(Output());
    const auto fields = PdfInfo(output);
    EXPECT_EQ(fields.count("Pages") ? fields.at("Pages") : "", "100");
    std::vector<int> expected;
    for (int i = 1; i <= 100; ++i)
        expected.push_back(i);
    EXPECT_EQ(PageNumbersOf(Output().string()), expected);
    // Drawn as text and paths, not as pictures of pages.
    EXPECT_TRUE(PdfImageBits(output).empty());
}

TEST_F(FileWPDFOnCups, ProtectedFilePrintsWithItsPasswordOnlyAndStartsNoJobWithout)
{
    WriteNumberedPdf(PathOf("plain.pdf"), 2);
    ASSERT_TRUE(EncryptPdf(PathOf("plain.pdf"), PathOf("locked.pdf"), "open sesame"));

    auto without = Info("locked.pdf");
    // The password is already checked in CreateFile, before a document is begun. That is why the
    // printer stays idle, its job id stays 0 and the output removed by the constructor does not
    // reappear.
    EXPECT_EQ(Failure([&] { without->CreateFile(Printer); }), "Password required or invalid password");
    EXPECT_FALSE(Printer.GetPrinting());
    EXPECT_EQ(Printer.JobId(), 0);
    EXPECT_FALSE(fs::exists(Output()));

    auto with = Info("locked.pdf");
    with->Password = "sealed:open sesame";
    PrintAndWait(*with);
    EXPECT_EQ(PageNumbersOf(Output().string()), (std::vector<int> { 1, 2 }));
}

TEST_F(FileWPDFOnCups, AnnotationsAndGreyLevelsReachThePrintedSheet)
{
    WriteAnnotatedPdf(PathOf("annotated.pdf"));
    TPdfFixturePage red;
    red.WidthPt = red.HeightPt = 200;
    // The red square covers 50 to 150 points on both axes of the 200-point page, so its centre
    // lies well away from any edge.
    red.RedLeftPt = red.RedTopPt = 50;
    red.RedWidthPt = red.RedHeightPt = 100;
    WriteFixturePdf(PathOf("red.pdf"), { red });
    // Both pages have their centre at (100, 100); at actual size it lands at the printable area's
    // offset on A4, 18 x 36 points.
    const int x = 18 + 100, y = 36 + 100;
    struct TCase
    {
        const char* Name;
        const char* File;
        bool Annotations, Grayscale;
        std::uint32_t Expected;
    };
    // The first two cases read the same point of the same file: white without annotations, red
    // with them, so the colour there can come only from the annotation.
    const std::vector<TCase> cases = {
        { "annotations off", "annotated.pdf", false, false, 0xFFFFFF },
        { "annotations on", "annotated.pdf", true, false, 0xFF0000 },
        { "colour", "red.pdf", false, false, 0xFF0000 },
        { "grey levels", "red.pdf", false, true, 0x4C4C4C },
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case needs its own output; a PDF left from the case before could otherwise be
        // measured again.
        fs::remove(Output());
        auto info = Info(c.File);
        info->Annotations = c.Annotations;
        info->Grayscale = c.Grayscale;
        PrintAndWait(*info);
        const std::uint32_t pixel = PixelOfFirstPage(Output(), x, y);
        if (c.Grayscale) {
            // Pure red has a luminance of 0.299 x 255, about 76 or 0x4C. The channels must match
            // exactly, while the level may differ by up to 8.
            const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
            EXPECT_TRUE(r == g && g == b) << std::hex << pixel;
            EXPECT_NEAR(r, 0x4C, 8) << std::hex << pixel;
            // Grey conversion must not turn the page into a picture, so the output may contain no
            // images.
            EXPECT_TRUE(PdfImageBits(ReadBytes(Output())).empty());
        } else {
            EXPECT_EQ(pixel, c.Expected) << std::hex << pixel;
        }
    }
}

} // namespace
} // namespace lark::test
