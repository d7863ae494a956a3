// Test PDFs made with cairo, by hand and with qpdf.
#include "jobs/PdfFixtures.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <cairo-pdf.h>
#include <cairo.h>

#include "support/PrivateCups.h"

namespace lark::test {

namespace {

// Writes small PDFs for tests and reads page numbers back out of printed ones. Ordinary pages are
// drawn with cairo, whose surface and context are released through the deleters here. Annotated
// and turned pages are put together as PDF objects in text form, with the offset table worked out
// while appending. WriteNumberedPdf and PageNumbersOf belong together: the first writes the "Page
// n" text that the second looks for.
struct TSurfaceDeleter
{
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct TCairoDeleter
{
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

} // namespace

void WriteFixturePdf(const std::string& path, const std::vector<TPdfFixturePage>& pages)
{
    // The first page's size is needed to create the surface, so an empty list writes no file at
    // all.
    if (pages.empty())
        return;
    std::unique_ptr<cairo_surface_t, TSurfaceDeleter> surface(
        cairo_pdf_surface_create(path.c_str(), pages[0].WidthPt, pages[0].HeightPt));
    std::unique_ptr<cairo_t, TCairoDeleter> cr(cairo_create(surface.get()));
    for (const TPdfFixturePage& page : pages) {
        // The size applies to the page about to be drawn, so it has to be set before any drawing
        // on it.
        cairo_pdf_surface_set_size(surface.get(), page.WidthPt, page.HeightPt);
        if (page.MarkPt > 0) {
            cairo_set_source_rgb(cr.get(), 0, 0, 0);
            cairo_rectangle(cr.get(), 0, 0, page.MarkPt, page.MarkPt);
            cairo_fill(cr.get());
        }
        // Drawn after the black mark, so red covers it where the two overlap.
        if (page.RedWidthPt > 0) {
            cairo_set_source_rgb(cr.get(), 1, 0, 0);
            cairo_rectangle(cr.get(), page.RedLeftPt, page.RedTopPt, page.RedWidthPt, page.RedHeightPt);
            cairo_fill(cr.get());
        }
        if (!page.Text.empty()) {
            cairo_set_source_rgb(cr.get(), 0, 0, 0);
            cairo_select_font_face(cr.get(), "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr.get(), 24);
            // Cairo measures downwards from the top, and this point is on the text's baseline: a
            // 20 pt mark puts it at 68, clear of the mark.
            cairo_move_to(cr.get(), 36, page.MarkPt + 48);
            cairo_show_text(cr.get(), page.Text.c_str());
        }
        cairo_show_page(cr.get());
    }
    // The context still refers to the surface, so it is released before the surface is finished
    // and the file completed.
    cr.reset();
    cairo_surface_finish(surface.get());
}

void WriteNumberedPdf(const std::string& path, int count)
{
    // A count of 3 gives "Page 1" to "Page 3", and 0 writes no file. The count must not be
    // negative, as the cast would turn it into a huge size.
    std::vector<TPdfFixturePage> pages(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        pages[static_cast<std::size_t>(i)].Text = "Page " + std::to_string(i + 1);
    WriteFixturePdf(path, pages);
}

namespace {

// A PDF of the given objects, numbered from 1 (the first is the catalogue), with the
// cross-reference table computed from their offsets.
void WriteObjects(const std::string& path, const std::vector<std::string>& objects)
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's number. The header is
        // 9 bytes long, which puts object 1 at offset 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 is the head of the free list and not an object, hence one more than the objects:
    // four of them give "0 5".
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // A table entry must be exactly 20 bytes, with the space before the newline counted;
        // offset 9 becomes "0000000009 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + std::to_string(xref) + "\n%%EOF\n";
    // Binary mode keeps each newline one byte, on which the offsets depend.
    std::ofstream(path, std::ios::binary) << pdf;
}

std::string Stream(const std::string& dictionary, const std::string& data)
{
    // The length covers the data alone. Data should be empty or end in a newline, so that
    // endstream starts a line.
    return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data
        + "endstream";
}

} // namespace

void WriteAnnotatedPdf(const std::string& path)
{
    // References such as "6 0 R" go by position in this list, so inserting an object shifts those
    // after it. The page's own content is empty: the red square from 50 to 150 appears only if
    // annotations are drawn.
    WriteObjects(
        path,
        {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << >> /Contents 4 0 R "
            "/Annots [5 0 R] >>",
            Stream("", ""),
            // Flag 4: printed.
            "<< /Type /Annot /Subtype /Square /Rect [50 50 150 150] /F 4 /C [1 0 0] /AP << /N 6 0 R >> >>",
            Stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "1 0 0 rg 0 0 100 100 re f\n"),
        });
}

void WriteTurnedMarkPdf(const std::string& path)
{
    // Turned 90 degrees clockwise, the page shows 100 wide and 200 high, and the mark moves to the
    // top-right corner.
    WriteObjects(path,
                 {
                     "<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Rotate 90 /Resources << >> "
                     "/Contents 4 0 R >>",
                     // The mark in the top-left corner of the unturned page (PDF space runs upwards).
                     Stream("", "0 0 0 rg 0 80 20 20 re f\n"),
                 });
}

bool EncryptPdf(const std::string& source, const std::string& target, const std::string& password)
{
    // The first password opens the file and the second is the owner's: "secret" goes with
    // "secret-owner".
    RunProgram({ "qpdf", "--encrypt", password, password + "-owner", "256", "--", source, target });
    return std::ifstream(target).good();
}

std::vector<int> PageNumbersOf(const std::string& path)
{
    std::istringstream text(RunProgram({ "pdftotext", path, "-" }));
    std::vector<int> numbers;
    std::string word;
    while (text >> word) {
        if (word != "Page")
            continue;
        int n = 0;
        // Numbers keep the order of the text, so a reversed print gives 3, 2, 1. A "Page" with no
        // number after it fails the stream and ends the loop, keeping what was found.
        if (text >> n)
            numbers.push_back(n);
    }
    return numbers;
}

} // namespace lark::test
