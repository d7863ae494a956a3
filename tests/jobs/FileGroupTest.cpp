// File groups on the recording back end, whose canvas paints each page on an image: unpacking
// and its refusals (traversal, links, bombs, broken metadata), and the group's pages mapped onto
// its members' pages in one document. The members are PDFs whose pages each carry a black square
// of their own size, so that every printed page tells which member page it is.
#include "jobs/FileGroup.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/JobMessageBuilder.h"
#include "jobs/PdfFixtures.h"
#include "printers/RecordingPrinter.h"
#include "support/Failure.h"

namespace lark::test {
namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr own a cairo surface: dropping the pointer gives back one reference, and cairo
// frees the surface with the last one.
struct TSurfaceDeleter
{
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
// The same for a drawing context, which holds a reference of its own on the surface it draws on.
struct TCairoDeleter
{
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Paints every page on a white image and keeps, per page, the side of the black square drawn on
// it (the square root of its black pixels). The page numbered FailAtPage (0: none) raises "Out
// of paper" as it begins.
class TMarkCanvas : public TRecordingCanvas
{
public:
    // Marks grows by one entry per finished page and is not cleared here, so a test that prints
    // twice clears it in between.
    explicit TMarkCanvas(TRecordingPrinter& printer) : TRecordingCanvas(printer) { }

    std::vector<int> Marks;
    int FailAtPage = 0;

    // The image and its context are made anew for each page, and the handle is set before the base
    // class begins the page, so whatever is drawn from there on lands on this image.
    void BeginPage() override
    {
        // FPages moves only while FailAtPage is set, so pages begun earlier do not count. With
        // FailAtPage 2 the next page begins and the one after it raises, before any image is made
        // for it.
        if (FailAtPage != 0 && ++FPages >= FailAtPage)
            throw EPrinter("Out of paper");
        // A Letter page at 72 dpi is 612 x 792 pixels, so 700 x 900 holds all of it.
        FSurface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 700, 900));
        FCairo.reset(cairo_create(FSurface.get()));
        // The white ground is needed because a new image surface starts as zeros, which EndPage
        // would count as black.
        cairo_set_source_rgb(FCairo.get(), 1, 1, 1);
        cairo_paint(FCairo.get());
        SetHandle(FCairo.get());
        TRecordingCanvas::BeginPage();
    }
    void EndPage() override
    {
        TRecordingCanvas::EndPage();
        // Without an image there is nothing to measure, as after a BeginPage that raised: the page
        // before it had already released its own. No mark is added then.
        if (!FSurface)
            return;
        // The canvas lets go of the context before it is destroyed, so its handle does not point
        // at freed memory.
        SetHandle(nullptr);
        FCairo.reset();
        // Cairo may still hold back drawing; the flush brings it into memory before the pixels are
        // read directly.
        cairo_surface_flush(FSurface.get());
        const unsigned char* data = cairo_image_surface_get_data(FSurface.get());
        // A row may be padded, so rows are stepped by the stride and not by 700 * 4. The top byte
        // of an RGB24 pixel is unused and is masked off in the comparison.
        const int stride = cairo_image_surface_get_stride(FSurface.get());
        int black = 0;
        for (int y = 0; y < 900; ++y)
            for (int x = 0; x < 700; ++x)
                if ((*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF) == 0)
                    ++black;
        // A 20 x 20 square leaves 400 black pixels and gives the mark 20. Rounding absorbs a few
        // pixels lost at the edges, as a grey pixel is not counted; a blank page gives 0.
        Marks.push_back(int(std::lround(std::sqrt(double(black)))));
        FSurface.reset();
    }

private:
    std::unique_ptr<cairo_surface_t, TSurfaceDeleter> FSurface;
    std::unique_ptr<cairo_t, TCairoDeleter> FCairo;
    // Pages begun since FailAtPage was set; nothing sets it back to 0.
    int FPages = 0;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// Each test gets an empty folder, a recording printer whose canvas measures the pages, and the
// bytes of the two member PDFs, ready to be packed into archives.
class FileGroupTest : public ::testing::Test
{
protected:
    FileGroupTest()
    {
        FRoot = fs::path(::testing::TempDir()) / ("lark-group-" + std::to_string(::getpid()));
        // Tests in one process share this name, so anything that an earlier one left is removed
        // first.
        fs::remove_all(FRoot);
        fs::create_directories(FRoot);
        TRecordingPrinter::TScript script;
        script.Printers = { "Alpha" };
        script.Papers = { { "Letter", 1 } };
        // At 72 dpi a point is a pixel.
        script.XDPI = script.YDPI = 72;
        Printer = std::make_unique<TRecordingPrinter>(script);
        // The printer owns the canvas that this returns; Canvas only borrows it, is null until the
        // printer asks for one, and must not be used once the printer is gone.
        Printer->CanvasClass = [this](TPrinter& printer) {
            auto canvas = std::make_unique<TMarkCanvas>(static_cast<TRecordingPrinter&>(printer));
            Canvas = canvas.get();
            return canvas;
        };
        Printer->SetPrinter("Alpha");
        // Member A: two pages with squares of 10 and 20 points; member B: three with 30, 40, 50.
        WriteFixturePdf((FRoot / "a.pdf").string(), { Marked(10), Marked(20) });
        // No two of the five pages share a square size, so a list of marks shows both which pages
        // were printed and in what order.
        WriteFixturePdf((FRoot / "b.pdf").string(), { Marked(30), Marked(40), Marked(50) });
        // The archives are built from these strings; the two files in FRoot are not read again.
        PdfA = ReadFile(FRoot / "a.pdf");
        PdfB = ReadFile(FRoot / "b.pdf");
    }
    ~FileGroupTest() override
    {
        Printer.reset();
        // With an error code the removal does not throw, which in a destructor would end the whole
        // test run.
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }

    static TPdfFixturePage Marked(double side)
    {
        TPdfFixturePage page;
        page.MarkPt = side;
        return page;
    }

    // Settings for an archive written into a folder of its own under the test's folder.
    std::unique_ptr<TJobFileGroupInfo> Group(const std::vector<TZipEntry>& entries,
                                             const std::string& name = "group.zip")
    {
        // The counter gives each call its own folder, job1, job2 and so on, so archives of the
        // same name do not meet and each unpacks into a new place.
        const fs::path folder = FRoot / ("job" + std::to_string(++FJobs));
        fs::create_directories(folder);
        const TBytes zip = MakeZip(entries);
        // The temporary stream is closed at the end of this statement, so the archive is complete
        // on disk before anyone opens it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), zip.size());
        auto info = std::make_unique<TJobFileGroupInfo>();
        info->Folder = folder.string() + "/";
        info->FileName = name;
        // The callback writes into the fixture, so the settings must not be used after the test
        // object is gone.
        info->OnJobSpooled = [this](std::uint32_t id) { Spooled.push_back(id); };
        return info;
    }
    // The order in the metadata sets the group's numbering: pages 1 and 2 are a.pdf, pages 3 to 5
    // are docs/b.pdf. The metadata comes first because a test replaces it as entries[0].
    std::vector<TZipEntry> TwoPdfs() const
    {
        return { { "metadata.json",
                   R"([{"file_name":"a.pdf","file_type":5},{"file_name":"docs/b.pdf","file_type":5}])" },
                 { "a.pdf", PdfA },
                 { "docs/b.pdf", PdfB } };
    }
    // The whole text must match, so "DoEndDoc" does not count a recorded "DoEndDoc(aborted)".
    int Count(const std::string& call) const
    {
        return int(std::count(Printer->Calls.begin(), Printer->Calls.end(), call));
    }

    std::unique_ptr<TRecordingPrinter> Printer;
    // Borrowed from Printer and set by its CanvasClass hook.
    TMarkCanvas* Canvas = nullptr;
    std::vector<std::uint32_t> Spooled;
    std::string PdfA, PdfB;
    fs::path FRoot;

private:
    int FJobs = 0;
};

TEST_F(FileGroupTest, UnpacksBesideTheArchiveAndLeavesOutWhatIsNoImage)
{
    struct TRow
    {
        const char* Archive;
        const char* Folder;
    };
    // The folder's name is the archive's up to its first dot, so group.final.zip gives
    // group_files. A leading dot does not cut the name down to nothing: .hidden gives
    // .hidden_files.
    for (const TRow row : { TRow { "group.zip", "group_files" }, TRow { "group.final.zip", "group_files" },
                            TRow { ".hidden", ".hidden_files" }, TRow { "plain", "plain_files" } }) {
        SCOPED_TRACE(row.Archive);
        std::vector<TZipEntry> entries = TwoPdfs();
        // The document stands between the two PDFs in the list, so leaving it out must not disturb
        // the member after it.
        entries[0].Data = R"([{"file_name":"a.pdf","file_type":5},{"file_name":"notes.docx","file_type":1},)"
                          R"({"file_name":"docs/b.pdf","file_type":5}])";
        entries.push_back({ "notes.docx", "PK not an image" });
        auto info = Group(entries, row.Archive);
        auto group = info->CreateFile(*Printer);
        // Two pages of A and three of B; notes.docx adds none, though the listing below shows that
        // it is unpacked all the same.
        EXPECT_EQ(group->GetPageCount(), 5);
        EXPECT_EQ(Listing(fs::path(info->Folder) / row.Folder),
                  (std::set<std::string> { "a.pdf", "docs", "docs/b.pdf", "metadata.json", "notes.docx" }));
    }
}

TEST_F(FileGroupTest, GroupPagesMapOntoTheMembersInOneDocument)
{
    struct TRow
    {
        const char* Range;
        bool Reverse;
        // The squares of the printed pages, in order: A's pages are 10 and 20, B's 30, 40, 50.
        std::vector<int> Marks;
    };
    // Group page 4 is B's second page, since A takes up the first two: 4 - 2 = 2, whose square is
    // 40. The lists out of order, such as 1,3,2, go from A to B and back to A within the same
    // document.
    const TRow rows[] = {
        { "4", false, { 40 } },
        { "1-5", false, { 10, 20, 30, 40, 50 } },
        { "1-5", true, { 50, 40, 30, 20, 10 } },
        { "1,3,2", false, { 10, 30, 20 } },
        { "3,1", false, { 30, 10 } },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Range) + (row.Reverse ? " reversed" : ""));
        auto info = Group(TwoPdfs());
        info->Range = row.Range;
        info->Reverse = row.Reverse;
        auto group = info->CreateFile(*Printer);
        // Calls recorded while the group was being prepared are dropped, so the counts below are
        // of the printing alone.
        Printer->Calls.clear();
        Spooled.clear();
        PrintFile(*group);
        // The job is reported once for the whole group, not once per member; 42 is the id that the
        // recording back end gives.
        EXPECT_EQ(Spooled, std::vector<std::uint32_t> { 42 });
        EXPECT_EQ(Count("DoBeginDoc"), 1);
        EXPECT_EQ(Count("DoEndDoc"), 1);
        EXPECT_EQ(Count("DoAbort"), 0);
        ASSERT_NE(Canvas, nullptr);
        EXPECT_EQ(Canvas->Marks, row.Marks);
        EXPECT_EQ(Count("Canvas.BeginPage"), int(row.Marks.size()));
        EXPECT_FALSE(Printer->GetPrinting());
        // The next row compares the full list, so this row's marks must not remain in it.
        Canvas->Marks.clear();
    }
}

TEST_F(FileGroupTest, AnEmptyListAbortsItsDocumentAndAFailureHalfWayAbortsTheGroup)
{
    auto info = Group(TwoPdfs());
    auto group = info->CreateFile(*Printer);
    // The document is begun before the list turns out to hold no page, so it has to be aborted;
    // the result 0 means that no job was made.
    EXPECT_EQ(group->PrintPages({}), 0u);
    EXPECT_EQ(Count("DoBeginDoc"), 1);
    EXPECT_TRUE(Printer->Called("DoAbort"));
    EXPECT_FALSE(Printer->Called("DoEndDoc"));

    Printer->Calls.clear();
    // Makes sure that the canvas exists before Canvas is dereferenced, as the empty list printed
    // no page.
    Printer->GetCanvas();
    // The page break from member A to member B fails.
    Canvas->FailAtPage = 2;
    // Page 1 is A's and page 3 is B's, so the first page begins and the second raises. The
    // printer's own text must come through unchanged.
    EXPECT_EQ(Failure([&] { group->PrintPages({ "1", "3", "2" }); }), "Out of paper");
    EXPECT_TRUE(Printer->Called("DoAbort"));
    // The aborted end is recorded under a text of its own; a plain "DoEndDoc" would mean that half
    // a group went out as a finished job.
    EXPECT_TRUE(Printer->Called("DoEndDoc(aborted)"));
    EXPECT_FALSE(Printer->Called("DoEndDoc"));
    EXPECT_FALSE(Printer->GetPrinting());
}

TEST_F(FileGroupTest, RefusedGroupsWriteNothingOutsideTheirFolder)
{
    const std::string pdfMeta = R"([{"file_name":"a.pdf","file_type":5}])";
    // Nine MiB of one byte: deflate packs it more than a hundred times.
    const std::string bomb(9 << 20, 'z');
    struct TRow
    {
        const char* Name;
        std::vector<TZipEntry> Entries;
        // The text, or its start when it ends with "*"; FOLDER stands for the unpacked folder.
        std::string Error;
    };
    // The rows go from the metadata through the members it names to the archive's entries. The
    // members "../a.pdf" and "/etc/hostname" are not in their archives, yet the error is about the
    // name and not "not found": the name is judged before the file is looked for. For "dir/" the
    // message drops the closing slash.
    const std::vector<TRow> rows = {
        { "no metadata", { { "a.pdf", PdfA } }, "Corrupted File range. Metadata file missing" },
        { "metadata in a sub-folder",
          { { "sub/metadata.json", pdfMeta }, { "a.pdf", PdfA } },
          "Corrupted File range. Metadata file missing" },
        { "metadata that is no JSON", { { "metadata.json", "[{" } }, "[json.exception.parse_error*" },
        { "metadata that is an object",
          { { "metadata.json", R"({"file_name":"a.pdf","file_type":5})" } },
          "Corrupted File range. Metadata corrupt" },
        { "an element without its type",
          { { "metadata.json", R"([{"file_name":"a.pdf"}])" }, { "a.pdf", PdfA } },
          "Corrupted File range. Metadata corrupt" },
        { "a name that is no text",
          { { "metadata.json", R"([{"file_name":5,"file_type":5}])" } },
          "Corrupted File range. Metadata corrupt" },
        { "a member the archive lacks",
          { { "metadata.json", R"([{"file_name":"gone.pdf","file_type":5}])" } },
          "Corrupted file range. FOLDER/gone.pdf not found" },
        { "a member that is a folder",
          { { "metadata.json", R"([{"file_name":"dir/","file_type":5}])" }, { "dir/", "" } },
          "Corrupted file range. FOLDER/dir not found" },
        { "an office file",
          { { "metadata.json", R"([{"file_name":"a.pdf","file_type":3}])" }, { "a.pdf", PdfA } },
          "Invalid File Range. File FOLDER/a.pdf not supported" },
        { "a nested group",
          { { "metadata.json", R"([{"file_name":"a.pdf","file_type":7}])" }, { "a.pdf", PdfA } },
          "Invalid File Range. File FOLDER/a.pdf not supported" },
        { "a member name leading up",
          { { "metadata.json", R"([{"file_name":"../a.pdf","file_type":6}])" } },
          "Unsafe file name \"../a.pdf\"*" },
        { "an absolute member name",
          { { "metadata.json", R"([{"file_name":"/etc/hostname","file_type":6}])" } },
          "Unsafe file name \"/etc/hostname\"*" },
        { "an entry leading up",
          { { "metadata.json", pdfMeta }, { "a.pdf", PdfA }, { "../evil", "x" } },
          "Corrupted File range. Unsafe file name \"../evil\"*" },
        { "an absolute entry",
          { { "metadata.json", pdfMeta }, { "a.pdf", PdfA }, { "/tmp/evil", "x" } },
          "Corrupted File range. Unsafe file name \"/tmp/evil\"*" },
        { "a link entry",
          { { "metadata.json", pdfMeta }, { "a.pdf", PdfA }, { "link", "/etc/hostname", true } },
          "Corrupted File range. the entry \"link\" is a symbolic link" },
        { "a bomb",
          { { "metadata.json", pdfMeta }, { "a.pdf", PdfA }, { "zeros.txt", bomb } },
          "Corrupted File range. the entry \"zeros.txt\" expands more than 100 times" },
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto info = Group(row.Entries);
        // Group names the archive group.zip in each row, so this is the folder that FOLDER stands
        // for.
        const fs::path folder = fs::path(info->Folder) / "group_files";
        std::string expected = row.Error;
        if (const auto at = expected.find("FOLDER"); at != std::string::npos)
            expected.replace(at, 6, folder.string());
        // Creating the file must already fail; printing is not reached.
        const std::string error = Failure([&] { info->CreateFile(*Printer); });
        // With a star the fixed start is compared, as the rest is the parser's or the library's
        // wording. An error shorter than that start still fails the comparison.
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(error.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << error;
        else
            EXPECT_EQ(error, expected);
        // The job's folder holds the archive and the unpacked folder, and nothing else anywhere.
        EXPECT_EQ(Listing(info->Folder).count("evil"), 0u);
        // rfind with position 0 tests for a prefix, so the unpacked folder and all that lies in it
        // pass.
        for (const std::string& name : Listing(info->Folder))
            EXPECT_TRUE(name == "group.zip" || name.rfind("group_files", 0) == 0) << name;
        // From group_files, "../evil" would land in the job's folder, which the listing covers;
        // this looks one level higher, beside the job folders.
        EXPECT_FALSE(fs::exists(FRoot / "evil"));
        EXPECT_FALSE(Printer->Called("DoBeginDoc"));
    }

    // Its folder already there: a second group of the same name in the same folder.
    auto info = Group(TwoPdfs());
    // Both groups unpack into the same group_files. The first is held while the second is tried,
    // and the second is refused instead of mixing its files with those already there.
    auto first = info->CreateFile(*Printer);
    EXPECT_EQ(Failure([&] { info->CreateFile(*Printer); }), "Could not create the group file folder");
}

} // namespace
} // namespace lark::test
