// PDF files: loaded with poppler, drawn page by page into the printer canvas's cairo context.
#include "jobs/FileWPDF.h"

#include <cmath>
#include <limits>

#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>
#include <poppler.h>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Stream.h"
#include "jobs/PdfPlacement.h"
#include "printers/CorPrinters.h"

namespace lark {

namespace {

struct TGObjectDeleter
{
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// poppler_document_new_* → g_object_unref.
using TPopplerDocumentHandle = std::unique_ptr<PopplerDocument, TGObjectDeleter>;
// poppler_document_get_page → g_object_unref.
using TPopplerPageHandle = std::unique_ptr<PopplerPage, TGObjectDeleter>;

struct TGBytesDeleter
{
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
// g_bytes_new_take → g_bytes_unref.
using TGBytesHandle = std::unique_ptr<GBytes, TGBytesDeleter>;

const char* const PageError = "Page does not exist or data error";

// The whole file in one buffer that the document reads in place, never copied again.
TGBytesHandle ReadWholeFile(const std::string& path)
{
    TFileStream file(path, TFileStream::TMode::fmOpenRead);
    const std::int64_t size = file.GetSize();
    if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<gsize>::max() / 2)
        throw EStreamError("Out of memory while expanding memory stream");
    const auto count = static_cast<gsize>(size);
    auto* data = static_cast<char*>(g_try_malloc(count > 0 ? count : 1));
    if (!data)
        throw EStreamError("Out of memory while expanding memory stream");
    try {
        gsize done = 0;
        while (done < count) {
            const std::size_t n = file.Read(data + done, count - done);
            if (n == 0)
                throw EStreamError("Stream read error");
            done += n;
        }
    } catch (...) {
        g_free(data);
        throw;
    }
    return TGBytesHandle(g_bytes_new_take(data, count));
}

std::string LoadErrorText(const GError* error)
{
    if (!error || error->domain != POPPLER_ERROR)
        return "Unknown error";
    switch (error->code) {
    case POPPLER_ERROR_ENCRYPTED:
        return "Password required or invalid password";
    case POPPLER_ERROR_INVALID:
    case POPPLER_ERROR_BAD_CATALOG:
    case POPPLER_ERROR_DAMAGED:
        return "File is not a PDF document or is corrupted";
    case POPPLER_ERROR_OPEN_FILE:
        return "File not found or can't be opened";
    default:
        return "Unknown error";
    }
}

// Maps the page's own space (points, origin at its top-left) onto the box, turned by the given
// quarter turns clockwise: with 1 the page's top edge runs down the box's right side, with 3 up
// its left side. The page fills the box on both axes.
void MapPageToBox(cairo_t* cr, double widthPt, double heightPt, const TPdfPlacement& place)
{
    const double x = place.X, y = place.Y, w = place.Width, h = place.Height;
    switch (place.Rotation) {
    case 1:
        cairo_translate(cr, x + w, y);
        cairo_rotate(cr, M_PI / 2);
        cairo_scale(cr, h / widthPt, w / heightPt);
        break;
    case 2:
        cairo_translate(cr, x + w, y + h);
        cairo_rotate(cr, M_PI);
        cairo_scale(cr, w / widthPt, h / heightPt);
        break;
    case 3:
        cairo_translate(cr, x, y + h);
        cairo_rotate(cr, -M_PI / 2);
        cairo_scale(cr, h / widthPt, w / heightPt);
        break;
    default:
        cairo_translate(cr, x, y);
        cairo_scale(cr, w / widthPt, h / heightPt);
        break;
    }
}

// Grey levels come from a group that holds the page on white and is then painted over with a
// grey of the same lightness under the saturation blend mode. That keeps the page vector and
// costs no memory; rasterising the box at the printer's resolution instead would take some
// 130 MB per Letter page at 600 dpi.
void DrawPage(cairo_t* cr,
              PopplerPage* page,
              double widthPt,
              double heightPt,
              const TPdfPlacement& place,
              bool grayscale,
              bool annotations)
{
    cairo_save(cr);
    cairo_rectangle(cr, place.X, place.Y, place.Width, place.Height);
    cairo_clip(cr);
    if (grayscale) {
        cairo_push_group(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    cairo_save(cr);
    MapPageToBox(cr, widthPt, heightPt, place);
    poppler_page_render_for_printing_with_options(page, cr,
                                                  annotations ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT);
    cairo_restore(cr);
    if (grayscale) {
        cairo_set_operator(cr, CAIRO_OPERATOR_HSL_SATURATION);
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        cairo_paint(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
    cairo_restore(cr);
}

} // namespace

struct TFileWPDF::TDocument
{
    // Declared first, so that it outlives the document that reads it.
    TGBytesHandle Bytes;
    TPopplerDocumentHandle Document;
    std::int32_t PageCount = 0;
};

std::unique_ptr<TFileBase> TJobFilePDFInfo::CreateFile(TPrinter& printer)
{
    return std::make_unique<TFileWPDF>(FilePath(), printer, *this);
}

TFileWPDF::TFileWPDF(std::string path, TPrinter& printer, TJobFilePDFInfo& info)
    : TFileBase(std::move(path), printer, info), PDFInfo(&info), FDocument(std::make_unique<TDocument>())
{
    if (info.Scale < 1 || info.Scale > kMaxPdfScale)
        throw ELarkError("FileInfo invalid. Scale out of range");
    FDocument->Bytes = ReadWholeFile(FileName);
    const auto size = static_cast<goffset>(g_bytes_get_size(FDocument->Bytes.get()));
    if (size == 0)
        throw ELarkError("File is not a PDF document or is corrupted");
    const std::string password = info.GetPassword();
    // Through a stream over the bytes rather than poppler_document_new_from_bytes, which crashes
    // on a wrong password for an encrypted file. The stream reads the bytes in place.
    const std::unique_ptr<GInputStream, TGObjectDeleter> stream(
        g_memory_input_stream_new_from_bytes(FDocument->Bytes.get()));
    GError* error = nullptr;
    FDocument->Document.reset(
        poppler_document_new_from_stream(stream.get(), size, password.c_str(), nullptr, &error));
    if (!FDocument->Document) {
        const std::string text = LoadErrorText(error);
        g_clear_error(&error);
        throw ELarkError(text);
    }
    FDocument->PageCount = poppler_document_get_n_pages(FDocument->Document.get());
}

TFileWPDF::~TFileWPDF() = default;

std::int32_t TFileWPDF::GetPageCount()
{
    return FDocument && FDocument->Document ? FDocument->PageCount : 0;
}

void TFileWPDF::PrintPage(const std::string& item)
{
    std::int64_t number = 0;
    if (!ParseDecimalDigits(item, number))
        throw EConvertError("'" + item + "' is not a valid integer value");
    if (number < 1 || number > GetPageCount())
        throw ELarkError(PageError);
    TPopplerPageHandle page(
        poppler_document_get_page(FDocument->Document.get(), static_cast<int>(number - 1)));
    if (!page)
        throw ELarkError(PageError);
    double widthPt = 0, heightPt = 0;
    poppler_page_get_size(page.get(), &widthPt, &heightPt);

    const int xdpi = Printer->GetXDPI(), ydpi = Printer->GetYDPI();
    TPdfPrintArea area;
    if (HasCustomPaperSize()) {
        area = CustomPdfPrintArea(CustomPaperSize->Width, CustomPaperSize->Height, xdpi, ydpi);
    } else {
        area.Paper = Printer->GetPaperSize().GetPaperRect();
        const TRect& work = area.Paper.WorkRect;
        area.Width = double(work.Right) - work.Left;
        area.Height = double(work.Bottom) - work.Top;
    }
    TPdfPageOptions options;
    options.PageRotation = PDFInfo->PageRotation;
    options.Sizing = PDFInfo->Sizing;
    options.Scale = PDFInfo->Scale;
    options.AutoRotate = PDFInfo->AutoRotate;
    options.AutoCenter = PDFInfo->AutoCenter;
    options.AutoCenterH = PDFInfo->AutoCenterH;
    options.AutoCenterV = PDFInfo->AutoCenterV;
    const TPdfPlacement place = PlacePdfPage(widthPt, heightPt, xdpi, ydpi, area, options);
    if (place.Orientation != TPdfOrientation::Keep)
        Printer->SetOrientation(static_cast<int>(place.Orientation));

    cairo_t* cr = Printer->GetCanvas().Handle();
    if (!cr)
        throw EPrinter("Printer is not printing");
    DrawPage(cr, page.get(), widthPt, heightPt, place, PDFInfo->Grayscale, PDFInfo->Annotations);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        throw EPrinter(cairo_status_to_string(cairo_status(cr)));
}

std::uint32_t TFileWPDF::PrintPages(const std::vector<std::string>& pages)
{
    if (HasCustomPaperSize())
        CustomPaperSize->ConvertTo(TPaperUnit::puInch);
    const bool began = !Printer->GetPrinting();
    if (began)
        Printer->BeginDoc();
    std::uint32_t id = 0;
    try {
        for (std::size_t i = 0; i < pages.size(); ++i) {
            PrintPage(pages[i]);
            if (i + 1 < pages.size())
                Printer->NewPage();
        }
        if (began) {
            if (pages.empty())
                Printer->Abort();
            else
                id = static_cast<std::uint32_t>(Printer->EndDoc());
        }
    } catch (...) {
        // A job that failed half-way reaches no paper.
        if (began) {
            try {
                if (Printer->GetPrinting())
                    Printer->Abort();
            } catch (...) {
                // The first failure is the one to report.
            }
            try {
                Printer->SetOrientation(0);
            } catch (...) {
                // As above.
            }
        }
        throw;
    }
    if (began)
        Printer->SetOrientation(0);
    return id;
}

} // namespace lark
