// Scan options from a request, and the encoders of scanned pages.
#include "service/ClientScanJobParser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <cairo-pdf.h>
#include <cairo.h>

#include <nlohmann/json.hpp>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Rounding.h"
#include "common/Stream.h"
#include "devices/FreeBitmap.h"
#include "platform/CairoHandles.h"
#include "platform/SaneScanner.h"

namespace lark {

namespace {

// The library's last dithering algorithm (FID_BAYER16x16).
constexpr int MaxDitherAlgorithm = 6;

// Null stands for a missing key as well as for data that is no object, so the readers below need
// one test for both. The pointer is valid as long as data is unchanged.
const Json* Member(const Json& data, const char* key)
{
    if (!data.is_object()) {
        return nullptr;
    }
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

std::string ReadString(const Json& data, const char* key, std::string fallback)
{
    const Json* value = Member(data, key);
    // A value of another type counts as missing: a scanner_name of 5 reads as "" and is then
    // refused as if it had not been sent.
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool ReadBool(const Json& data, const char* key, bool fallback)
{
    const Json* value = Member(data, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// Integers that fit 32 bits; fractions and larger numbers count as another type, so they never
// wrap into a different value.
std::int32_t ReadInt(const Json& data, const char* key, std::int32_t fallback)
{
    const Json* value = Member(data, key);
    if (!value) {
        return fallback;
    }
    // Tested first because the library's is_number_integer is true for unsigned values too, and
    // one above the signed 64-bit range would turn negative there. 4294967297 gives the fallback,
    // not 1.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n <= std::uint64_t(std::numeric_limits<std::int32_t>::max()) ? std::int32_t(n) : fallback;
    }
    // What is left here is the signed kind, which has to be checked against both ends of the
    // range.
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()
            ? std::int32_t(n)
            : fallback;
    }
    // Fractions end up here, even 3.0, as do strings, booleans and null.
    return fallback;
}

} // namespace

// Either all options are read or the constructor throws ELarkError. Optional values that are
// missing or of the wrong type take their defaults without an error.
TClientScanJobParser::TClientScanJobParser(const Json& data)
{
    FScannerName = ReadString(data, "scanner_name", "");
    if (FScannerName.empty()) {
        throw ELarkError("Scanner name is required");
    }
    const std::int32_t mode = ReadInt(data, "pixel_mode", 1);
    if (mode > 2) {
        throw ELarkError("Invalid pixel mode");
    }
    FPixelColorMode = TPixelMode(mode);
    FResolution = ReadInt(data, "resolution", 0);
    // Zero is also the fallback, so a missing resolution, a wrongly typed one and an explicit 0
    // are refused alike.
    if (FResolution == 0) {
        throw ELarkError("Resolution is required");
    }
    // A negative format names no format at all: refused like one beyond the last.
    const std::int32_t format = ReadInt(data, "output_image_format", 0);
    if (format > 3 || format < 0) {
        throw ELarkError("Invalid output image format");
    }
    FImageFormat = TImageFormat(format);
    FEnableDuplex = ReadBool(data, "enable_duplex", false);
    FEnableFeeder = ReadBool(data, "enable_feeder", false);
    FFeederCount = ReadInt(data, "feeder_count", 1);
    FJpgCompressionQuality = ReadInt(data, "jpg_compression_quality", 100);
    // Keeps the low 8 bits and does not clamp: 300 becomes 44.
    FThreshold = std::uint8_t(ReadInt(data, "threshold", 128) & 0xFF);
    FDither = ReadInt(data, "dither", 0);
    FPdfTitle = ReadString(data, "pdf_title", "");
    FShowUI = ReadBool(data, "show_UI", false);
    FShowProgressUI = ReadBool(data, "show_progress_UI", true);
}

// Loads an encoded image, optionally reduces it to black and white, and saves it in the given
// format. Failures come back as an empty vector, not as an exception, so callers must test for it.
// dither picks the reduction: 0 uses the threshold, 1 to 7 a dithering algorithm, and a negative
// number leaves the pixels alone.
std::vector<std::uint8_t> ConvertScannedImage(const std::vector<std::uint8_t>& image,
                                              int format,
                                              std::int32_t dither,
                                              std::uint8_t threshold,
                                              int flags)
{
    TMemoryStream input(image);
    TFreeBitmap bitmap;
    if (image.empty() || !bitmap.LoadFromStream(input)) {
        return {};
    }
    // The library indexes its tables with the algorithm unchecked, so a number it does not know
    // (0 Floyd-Steinberg up to 6, the 16 x 16 Bayer matrix) fails the page here.
    if (dither > MaxDitherAlgorithm + 1 || (dither > 0 && !bitmap.Dither(dither - 1))) {
        return {};
    }
    // Numbers above zero were handled by the condition above, where 1 selects algorithm 0 and 7
    // selects algorithm 6. A plain threshold is left for 0.
    if (dither == 0 && !bitmap.Threshold(threshold)) {
        return {};
    }
    TMemoryStream output;
    if (!bitmap.SaveToStream(format, output, flags)) {
        return {};
    }
    return output.Bytes();
}

namespace {

// A PDF text string: literal when plain ASCII, else UTF-16BE with its byte-order mark.
std::string PdfText(const std::string& text)
{
    bool ascii = true;
    for (unsigned char c : text) {
        // One character outside 0x20 to 0x7E, even a line break, switches the whole text to the
        // hexadecimal form.
        ascii = ascii && c >= 0x20 && c < 0x7F;
    }
    std::string out;
    if (ascii) {
        out = "(";
        for (char c : text) {
            // Brackets end or nest a literal string and the backslash starts an escape, so they
            // are escaped: "a(b" is written as "(a\(b)".
            if (c == '(' || c == ')' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + ")";
    }
    out = "<FEFF";
    auto hex = [&](unsigned unit) {
        char buffer[8];
        // Four digits are needed for each unit, since a reader takes the digits in pairs as bytes:
        // 0xE9 must be written as 00E9.
        std::snprintf(buffer, sizeof buffer, "%04X", unit & 0xFFFF);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = text[i];
        // A byte that starts no sequence, or one with too few bytes left after it, keeps this
        // replacement character and moves on by one byte, so the loop always ends.
        unsigned code = 0xFFFD;
        std::size_t length = 1;
        if (c < 0x80) {
            code = c;
        } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
            // The lead byte gives its low five bits and the next byte six: C3 A9 is (3 << 6) |
            // 0x29, which is 0xE9.
            code = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            length = 2;
        } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
            code = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            length = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
            code = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6)
                | (text[i + 3] & 0x3Fu);
            length = 4;
        }
        // UTF-16 holds such a character as two surrogates of ten bits each. 0x1F600 leaves 0xF600,
        // which gives D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            hex(0xD800 + (code >> 10));
            hex(0xDC00 + (code & 0x3FF));
        } else {
            hex(code);
        }
        i += length;
    }
    return out + ">";
}

// "D:YYYYMMDDHHmmSS+HH'mm'" of a local time.
std::string PdfDate(const std::tm& local)
{
    // tm_gmtoff counts seconds east of UTC. The sign is printed apart from the absolute parts, so
    // -210 minutes becomes -03'30' and not a minus in both places.
    const long offset = local.tm_gmtoff / 60;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return buffer;
}

std::optional<long long> NumberAfter(const std::string& text, std::size_t from, const char* key)
{
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // strtoll skips the blanks or line break after the key and stops at the first character that
    // is no digit, so "/Root 5 0 R" gives 5. Text without a number gives 0, not nullopt.
    return std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// cairo writes its own producer into the document information and offers no way to change it, so
// the information is replaced by an incremental update: a new information dictionary, an xref
// section for it and a trailer that points back to cairo's.
void ReplaceDocumentInfo(std::vector<std::uint8_t>& pdf, const std::string& info)
{
    // A string copy of the bytes, for searching; it has the same length, zero bytes included, so
    // positions found in it are file positions.
    const std::string text(pdf.begin(), pdf.end());
    // Searched from the end, since the last trailer is the one in force and page data could
    // contain the same words.
    const std::size_t startxref = text.rfind("startxref");
    const std::size_t trailer = text.rfind("trailer");
    if (startxref == std::string::npos || trailer == std::string::npos || trailer > startxref) {
        throw ELarkError("The PDF writer gave no trailer");
    }
    const auto previous = NumberAfter(text, startxref, "startxref");
    const auto size = NumberAfter(text, trailer, "/Size");
    const auto root = NumberAfter(text, trailer, "/Root");
    if (!previous || !size || !root) {
        throw ELarkError("The PDF writer gave no trailer");
    }
    // The new object has to start on a line of its own. This byte is part of update, so the offset
    // below counts it.
    std::string update = text.back() == '\n' ? "" : "\n";
    const std::size_t objectAt = pdf.size() + update.size();
    // Object numbers run from 0 to /Size - 1, so the old size is the first free number: with /Size
    // 12 the dictionary becomes object 12 and the new /Size is 13.
    update += std::to_string(*size) + " 0 obj\n" + info + "\nendobj\n";
    const std::size_t xrefAt = pdf.size() + update.size();
    char entry[48];
    // An xref entry must be exactly 20 bytes, as readers find entries by multiplying: ten digits
    // of offset, five of generation, the type letter, the separators and a two-byte line end.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", objectAt);
    update += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(*size) + " 1\n" + entry;
    // /Prev leads to the earlier table for all objects that are not replaced, and /Root has to be
    // repeated because the newest trailer is the one that counts. The final number is the offset
    // of the new xref section.
    update += "trailer\n<< /Size " + std::to_string(*size + 1) + " /Root " + std::to_string(*root)
        + " 0 R /Info " + std::to_string(*size) + " 0 R /Prev " + std::to_string(*previous)
        + " >>\nstartxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
    pdf.insert(pdf.end(), update.begin(), update.end());
}

// cairo calls this many times with pieces of the file; appending them in order gives the whole
// document.
cairo_status_t WriteToVector(void* closure, const unsigned char* data, unsigned int length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

struct TPngReader
{
    // Borrowed: the vector has to outlive the reading.
    const std::vector<std::uint8_t>* Data;
    std::size_t Position = 0;
};

cairo_status_t ReadFromVector(void* closure, unsigned char* data, unsigned int length)
{
    auto* reader = static_cast<TPngReader*>(closure);
    // Position never passes the size, so the subtraction cannot wrap. cairo asks for exact
    // lengths, so a short rest is an error rather than a partial read.
    if (reader->Data->size() - reader->Position < length) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(data, reader->Data->data() + reader->Position, length);
    reader->Position += length;
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

// Makes a one-page PDF in which the image fills the page, then replaces the document information.
// An empty image gives an empty result, while an image that cannot be read throws. now sets both
// the creation date and the title used when none is given.
std::vector<std::uint8_t> ScannedImageToPDF(const std::vector<std::uint8_t>& png,
                                            double resolution,
                                            const std::string& title,
                                            std::time_t now)
{
    if (png.empty()) {
        return {};
    }
    std::tm local {};
    localtime_r(&now, &local);
    std::string pdfTitle = title;
    if (pdfTitle.empty()) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "Scan-%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        pdfTitle = buffer;
    }

    TPngReader reader { &png };
    TCairoSurfaceHandle image(cairo_image_surface_create_from_png_stream(ReadFromVector, &reader));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
        throw ELarkError("The scanned image could not be read");
    }
    const int w = cairo_image_surface_get_width(image.get());
    const int h = cairo_image_surface_get_height(image.get());
    // A resolution that says nothing about the page's size is never divided by.
    const double dpi = resolution > 0 ? resolution : 72.0;
    // The page is at least one point each way: a PDF page cannot be empty.
    const double W = std::max(1, RoundToInt32(w / dpi * 72.0));
    // A point is 1/72 inch: 2550 pixels at 300 dpi are 8.5 inches, or 612 points.
    const double H = std::max(1, RoundToInt32(h / dpi * 72.0));

    std::vector<std::uint8_t> pdf;
    {
        TCairoSurfaceHandle surface(cairo_pdf_surface_create_for_stream(WriteToVector, &pdf, W, H));
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, pdfTitle.c_str());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_AUTHOR, CompanyName.c_str());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, ProductName.c_str());
        TCairoHandle cr(cairo_create(surface.get()));
        // Drawing is in pixels from here on: 612 / 2550 shrinks a pixel to 0.24 points. Taking the
        // rounded page size rather than 72 / dpi makes the image meet the page edges exactly.
        cairo_scale(cr.get(), W / w, H / h);
        cairo_set_source_surface(cr.get(), image.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_show_page(cr.get());
        // The context holds a reference to the surface and is let go before the surface is
        // finished.
        cr.reset();
        // cairo writes the end of the file, trailer included, during this call. The status is read
        // afterwards to catch errors from all the drawing above, and ReplaceDocumentInfo needs the
        // complete bytes.
        cairo_surface_finish(surface.get());
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
            throw ELarkError(std::string("The PDF could not be written: ")
                             + cairo_status_to_string(cairo_surface_status(surface.get())));
        }
    }
    const std::string date = PdfDate(local);
    // A new dictionary replaces the old one as a whole, so title, author and creator are given
    // again here; those handed to cairo would otherwise be lost.
    ReplaceDocumentInfo(pdf,
                        "<< /Title " + PdfText(pdfTitle) + " /Author " + PdfText(CompanyName) + " /Creator "
                            + PdfText(ProductName) + " /Producer "
                            + PdfText(ProductName + " " + GetFileVersionText()) + " /CreationDate "
                            + PdfText(date) + " >>");
    return pdf;
}

std::vector<std::uint8_t>
ScannedImageToPDF(const std::vector<std::uint8_t>& png, double resolution, const std::string& title)
{
    return ScannedImageToPDF(png, resolution, title, std::time(nullptr));
}

namespace {

// BMP fields have their low byte first, whatever the byte order of the machine: 0x1234 is written
// as 34 12.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// The frame as a BMP file, the one format whose header carries the resolution and that the image
// library reads in every depth a scan has.
std::vector<std::uint8_t> FrameToBitmapFile(const TScanFrame& frame)
{
    // The pixel buffer must hold all the rows the header claims, because the copy loop below does
    // not check again. The product is taken in 64 bits so that it cannot wrap before the
    // comparison.
    if (frame.Width == 0 || frame.Height == 0 || frame.Pixels.size() < frame.BytesPerLine() * frame.Height
        || std::uint64_t(frame.Width) * frame.Height > MaxImagePixels) {
        throw ELarkError("The scanner delivered no image");
    }
    const int bits = frame.Depth == 1 ? 1 : frame.Channels == 3 ? 24 : 8;
    // 24-bit pixels carry their colours themselves; the other depths need a palette of 2 or 256
    // entries.
    const std::uint32_t colours = bits == 24 ? 0 : (1u << bits);
    // BMP rows are padded to a multiple of four bytes. A 1-bit row of 2550 pixels needs 319 bytes
    // and takes 320.
    const std::uint32_t stride = ((frame.Width * std::uint32_t(bits) + 31) / 32) * 4;
    // The pixels follow the 14-byte file header, the 40-byte information header and four bytes per
    // palette entry: 1078 for 8 bits, 54 for 24.
    const std::uint32_t offset = 14 + 40 + colours * 4;
    const std::uint32_t size = offset + stride * frame.Height;
    // Dots per metre: the image library turns them back into dots per inch.
    const auto perMetre = std::uint32_t(std::lround(std::max(0.0, frame.Resolution) / 0.0254));

    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.push_back('B');
    out.push_back('M');
    Put32(out, size);
    Put32(out, 0);
    Put32(out, offset);
    Put32(out, 40);
    Put32(out, frame.Width);
    Put32(out, frame.Height); // bottom-up rows
    Put16(out, 1);
    Put16(out, std::uint32_t(bits));
    Put32(out, 0);
    Put32(out, stride * frame.Height);
    // Horizontal and vertical resolution are the same: 300 dpi is 11811 dots per metre. Without a
    // positive resolution it is 0, which means not specified.
    Put32(out, perMetre);
    Put32(out, perMetre);
    Put32(out, colours);
    Put32(out, 0);
    for (std::uint32_t i = 0; i < colours; ++i) {
        // Grey ramp; line art has 1 for black.
        const std::uint8_t v = bits == 1 ? std::uint8_t(i ? 0 : 255) : std::uint8_t(i);
        out.insert(out.end(), { v, v, v, 0 });
    }
    const std::size_t line = frame.BytesPerLine();
    // The last row goes first, as a positive height demands. The decrement sits inside the test
    // because y is unsigned and could not fall below zero.
    for (std::uint32_t y = frame.Height; y-- > 0;) {
        const std::uint8_t* row = frame.Pixels.data() + std::size_t(y) * line;
        const std::size_t start = out.size();
        if (bits == 24) {
            for (std::uint32_t x = 0; x < frame.Width; ++x) {
                // The frame has red first, BMP has blue first.
                out.insert(out.end(), { row[3 * x + 2], row[3 * x + 1], row[3 * x] });
            }
        } else {
            out.insert(out.end(), row, row + line);
        }
        // Fills the row with zeros up to the stride, counted from where this row began.
        out.resize(start + stride, 0);
    }
    return out;
}

} // namespace

// Takes a raw frame through BMP into the image library, encodes it once as JPEG or PNG, and
// derives the requested format from that. It returns a non-empty file or throws ELarkError.
std::vector<std::uint8_t> EncodeScannedPage(const TScanFrame& frame, const TClientScanJobParser& options)
{
    try {
        TMemoryStream input(FrameToBitmapFile(frame));
        TFreeBitmap bitmap;
        if (!bitmap.LoadFromStream(input)) {
            throw ELarkError("The scanned image could not be read");
        }
        TMemoryStream encoded;
        const bool jpeg = options.ImageFormat() == ifJPG;
        // Only the low 8 bits count; the library reads 0 and values above 100 as preset flags, so
        // the quality is held to 1..100.
        const int quality = std::clamp(options.JpgCompressionQuality() & 0xFF, 1, 100);
        // PNG is the intermediate for all formats but JPEG because it loses nothing before the
        // later conversion. A quality of 356 counts as 100, and 256, whose low bits are 0, as 1.
        if (!bitmap.SaveToStream(jpeg ? FreeImageJPEG : FreeImagePNG, encoded, jpeg ? quality : 0)) {
            throw ELarkError("The scanned image could not be encoded");
        }
        const std::vector<std::uint8_t>& buffer = encoded.Bytes();

        std::vector<std::uint8_t> bytes;
        const bool blackAndWhite = options.PixelColorMode() == pmBlackAndWhite;
        switch (options.ImageFormat()) {
        case ifJPG:
            bytes = buffer; // black-and-white JPEG pages stay as scanned
            break;
        case ifPNG:
            // Colour and grey pages are already in their final form here and are not encoded a
            // second time.
            bytes = blackAndWhite
                ? ConvertScannedImage(buffer, FreeImagePNG, options.Dither(), options.Threshold(), 0)
                : buffer;
            break;
        case ifTIFF:
            // The -1 skips both dithering and threshold, so the other pages are merely saved again
            // as TIFF.
            bytes = blackAndWhite
                ? ConvertScannedImage(buffer, FreeImageTIFF, options.Dither(), options.Threshold(), 0)
                : ConvertScannedImage(buffer, FreeImageTIFF, -1, 0, 0);
            break;
        case ifPDF: {
            // Black-and-white pages are reduced to 1 bit before they become the PDF's image.
            const std::vector<std::uint8_t> png = blackAndWhite
                ? ConvertScannedImage(buffer, FreeImagePNG, options.Dither(), options.Threshold(), 0)
                : buffer;
            // What the scanner reported comes before what the page asked for, since it decides the
            // true size of the paper.
            const double resolution = frame.Resolution > 0 ? frame.Resolution : options.Resolution();
            bytes = png.empty() ? png : ScannedImageToPDF(png, resolution, options.PdfTitle());
            break;
        }
        }
        // Failed conversions, including an empty png passed through in the PDF case, are turned
        // into an exception at this one place.
        if (bytes.empty()) {
            throw ELarkError("The scanned image could not be converted");
        }
        return bytes;
    } catch (const std::exception& e) {
        // Errors from any step above, also those of the standard library, reach the caller as one
        // type with the same opening words.
        throw ELarkError(std::string("Could not perform scan job. ") + e.what());
    }
}

} // namespace lark
