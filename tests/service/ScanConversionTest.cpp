// The scan options of a request and the encoding of scanned pages: formats, black-and-white
// reduction, resolution, and the one-page PDF as pdfinfo reads it.
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <FreeImage.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PdfInfo.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "platform/SaneScanner.h"
#include "service/ClientScanJobParser.h"

namespace lark::test {
namespace {

// Follows a scan from the request's JSON to the finished page: options are parsed, a small made-up
// frame is encoded with them, and the bytes are read back with FreeImage or, for a PDF, with
// pdfinfo. Most checks are tables whose row name goes into the failure trace. Helpers build the
// frame, the options and a blank PNG, so that a row holds just the values that matter to it. The
// last test replaces the shared branding values and puts them back at its end.
struct TParserCase
{
    const char* Name;
    const char* Data;
    const char* Error; // nullptr: parses
    std::function<void(const TClientScanJobParser&)> Check;
};

// Rows with two faults settle the order of the checks: the name comes before the pixel mode, and
// the pixel mode before the resolution. The resolution 4294967296 is 2^32, which would become 0 if
// it were cut to 32 bits instead of being refused. The threshold, in contrast, is cut to its low
// eight bits: 300 - 256 = 44.
TEST(ScanOptions, ReadsKeysWithDefaultsAndChecksInOrder)
{
    // clang-format off
    const TParserCase cases[] = {
        {"OnlyNameAndResolution", R"({"scanner_name":"test:0","resolution":300})", nullptr,
         [](const TClientScanJobParser& o) {
             // The request gives just a name and a resolution, so the values checked here are the
             // defaults.
             EXPECT_EQ(o.PixelColorMode(), pmColor);
             EXPECT_EQ(o.ImageFormat(), ifJPG);
             EXPECT_EQ(o.JpgCompressionQuality(), 100);
             EXPECT_EQ(o.Threshold(), 128);
             EXPECT_EQ(o.Dither(), 0);
             EXPECT_EQ(o.FeederCount(), 1);
             EXPECT_FALSE(o.EnableFeeder());
             EXPECT_FALSE(o.ShowUI());
             EXPECT_TRUE(o.ShowProgressUI());
         }},
        {"NameMissingComesFirst", R"({"pixel_mode":9,"resolution":0})", "Scanner name is required", nullptr},
        {"NameOfOtherType", R"({"scanner_name":5,"resolution":300})", "Scanner name is required", nullptr},
        {"ResolutionAsText", R"({"scanner_name":"s","resolution":"300"})", "Resolution is required", nullptr},
        {"ResolutionFraction", R"({"scanner_name":"s","resolution":300.5})", "Resolution is required", nullptr},
        {"ResolutionBeyond32Bits", R"({"scanner_name":"s","resolution":4294967296})", "Resolution is required", nullptr},
        {"PixelMode3", R"({"scanner_name":"s","pixel_mode":3,"resolution":300})", "Invalid pixel mode", nullptr},
        {"PixelModeBeforeResolution", R"({"scanner_name":"s","pixel_mode":3})", "Invalid pixel mode", nullptr},
        {"PixelModeMinus1IsColour", R"({"scanner_name":"s","pixel_mode":-1,"resolution":300})", nullptr,
         [](const TClientScanJobParser& o) { EXPECT_NE(o.PixelColorMode(), pmGrayscale); }},
        {"Format4", R"({"scanner_name":"s","resolution":300,"output_image_format":4})", "Invalid output image format", nullptr},
        {"FormatMinus1", R"({"scanner_name":"s","resolution":300,"output_image_format":-1})", "Invalid output image format", nullptr},
        {"Format3", R"({"scanner_name":"s","resolution":300,"output_image_format":3})", nullptr,
         [](const TClientScanJobParser& o) { EXPECT_EQ(o.ImageFormat(), ifPDF); }},
        {"Threshold300Is44", R"({"scanner_name":"s","resolution":300,"threshold":300})", nullptr,
         [](const TClientScanJobParser& o) { EXPECT_EQ(o.Threshold(), 44); }},
        {"AllKeys", R"({"scanner_name":"s","pixel_mode":0,"resolution":150,"output_image_format":2,
                        "enable_duplex":true,"enable_feeder":true,"feeder_count":0,"jpg_compression_quality":50,
                        "dither":-1,"pdf_title":"T","show_UI":true,"show_progress_UI":false})", nullptr,
         [](const TClientScanJobParser& o) {
             // Options that the first row also checks have other values here than their defaults,
             // so a key that was ignored would be noticed.
             EXPECT_EQ(o.PixelColorMode(), pmGrayscale);
             EXPECT_EQ(o.Resolution(), 150);
             EXPECT_EQ(o.ImageFormat(), ifTIFF);
             EXPECT_TRUE(o.EnableDuplex());
             EXPECT_TRUE(o.EnableFeeder());
             EXPECT_EQ(o.FeederCount(), 0);
             EXPECT_EQ(o.JpgCompressionQuality(), 50);
             EXPECT_EQ(o.Dither(), -1);
             EXPECT_EQ(o.PdfTitle(), "T");
             EXPECT_TRUE(o.ShowUI());
             EXPECT_FALSE(o.ShowProgressUI());
         }},
        {"BooleanOfOtherTypeIsDefault", R"({"scanner_name":"s","resolution":300,"show_progress_UI":0})", nullptr,
         [](const TClientScanJobParser& o) { EXPECT_TRUE(o.ShowProgressUI()); }},
    };
    // clang-format on
    for (const TParserCase& row : cases) {
        SCOPED_TRACE(row.Name);
        // Parsed outside the try block, so that a mistyped row is not taken for an error of the
        // options parser.
        const Json data = Json::parse(row.Data);
        if (row.Error) {
            try {
                TClientScanJobParser options(data);
                ADD_FAILURE() << "parsed";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), row.Error);
            }
        } else {
            const TClientScanJobParser options(data);
            // A row without an Error needs a Check, because calling an empty std::function throws.
            row.Check(options);
        }
    }
}

// An 8 x 8 frame: RGB with a red left half, or grey.
TScanFrame MakeFrame(int channels, double resolution = 300)
{
    TScanFrame frame;
    frame.Width = 8;
    frame.Height = 8;
    frame.Channels = channels;
    frame.Resolution = resolution;
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            if (channels == 3) {
                // Three bytes per pixel with no padding between rows: the left four pixels are
                // 255, 20, 20 and the right four 20, 20, 20.
                frame.Pixels.insert(frame.Pixels.end(), { std::uint8_t(x < 4 ? 255 : 20), 20, 20 });
            } else {
                // A ramp from 0 to 7 * 32 = 224, which still fits in a byte.
                frame.Pixels.push_back(std::uint8_t(x * 32));
            }
        }
    }
    return frame;
}

// Goes through the JSON parser, so the numbers pass the same checks as those of a real request. An
// invalid mode or format throws here, before anything is encoded.
TClientScanJobParser Options(int mode, int format, int dither = 0, int threshold = 128)
{
    return TClientScanJobParser(Json { { "scanner_name", "s" },
                                       { "resolution", 300 },
                                       { "pixel_mode", mode },
                                       { "output_image_format", format },
                                       { "dither", dither },
                                       { "threshold", threshold } });
}

struct TDecoded
{
    FREE_IMAGE_FORMAT Format = FIF_UNKNOWN;
    unsigned Bpp = 0;
    unsigned Width = 0;
    double Dpi = 0;
    std::vector<int> GreyRow; // the first row as 8-bit grey
};

// Gives nothing when the type is unknown or the image does not load. The bytes are taken by value
// because FreeImage wants a pointer to non-const data, and they have to stay in place while the
// memory stream is open.
std::optional<TDecoded> Decode(std::vector<std::uint8_t> bytes)
{
    FIMEMORY* memory = FreeImage_OpenMemory(bytes.data(), DWORD(bytes.size()));
    TDecoded decoded;
    decoded.Format = FreeImage_GetFileTypeFromMemory(memory, 0);
    FIBITMAP* dib
        = decoded.Format == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromMemory(decoded.Format, memory, 0);
    FreeImage_CloseMemory(memory);
    if (!dib) {
        return std::nullopt;
    }
    // Read from the image as loaded, since the grey copy made below has 8 bits whatever the
    // original had.
    decoded.Bpp = FreeImage_GetBPP(dib);
    decoded.Width = FreeImage_GetWidth(dib);
    // FreeImage counts dots per metre in whole numbers, and an inch is 0.0254 m. 300 dpi is 11811
    // dots per metre, which comes back as 299.9994, so the tests compare with a tolerance.
    decoded.Dpi = FreeImage_GetDotsPerMeterX(dib) * 0.0254;
    // FreeImage_GetPixelIndex reads images with a palette, not 24-bit ones. The conversion also
    // brings 1-bit pixels to 0 and 255. It returns a new bitmap, so both have to be unloaded.
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(dib);
    const unsigned top = FreeImage_GetHeight(grey) - 1; // rows are stored bottom-up
    for (unsigned x = 0; x < FreeImage_GetWidth(grey); ++x) {
        BYTE value = 0;
        FreeImage_GetPixelIndex(grey, x, top, &value);
        decoded.GreyRow.push_back(value);
    }
    FreeImage_Unload(grey);
    FreeImage_Unload(dib);
    return decoded;
}

bool IsPdf(const std::vector<std::uint8_t>& bytes)
{
    // The size is tested first, because begin() + 5 would run past the end of a shorter vector.
    return bytes.size() > 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

struct TEncodeCase
{
    const char* Name;
    int Channels;
    int Mode;
    int Format;
    FREE_IMAGE_FORMAT Expected; // FIF_UNKNOWN: a PDF
    unsigned Bpp; // of the image, or of the PDF's image's components
};

// A colour page counts 24 bits per pixel as PNG but 8 in the PDF rows, which count the bits of one
// component. Black-and-white leaves a JPEG at 24 bits, as JPEG has no 1-bit form.
TEST(ScanEncoding, ModeAndFormatGiveTheFormatAndDepth)
{
    // clang-format off
    const TEncodeCase cases[] = {
        {"ColourJpeg", 3, pmColor, ifJPG, FIF_JPEG, 24},
        {"ColourPng", 3, pmColor, ifPNG, FIF_PNG, 24},
        {"ColourTiff", 3, pmColor, ifTIFF, FIF_TIFF, 24},
        {"GreyTiffIsNotReduced", 1, pmGrayscale, ifTIFF, FIF_TIFF, 8},
        {"GreyPng", 1, pmGrayscale, ifPNG, FIF_PNG, 8},
        {"BlackAndWhitePng", 3, pmBlackAndWhite, ifPNG, FIF_PNG, 1},
        {"BlackAndWhiteTiff", 3, pmBlackAndWhite, ifTIFF, FIF_TIFF, 1},
        {"BlackAndWhiteJpegStaysAsScanned", 3, pmBlackAndWhite, ifJPG, FIF_JPEG, 24},
        {"ColourPdf", 3, pmColor, ifPDF, FIF_UNKNOWN, 8},
        {"BlackAndWhitePdfHoldsOneBit", 3, pmBlackAndWhite, ifPDF, FIF_UNKNOWN, 1},
    };
    // clang-format on
    for (const TEncodeCase& row : cases) {
        SCOPED_TRACE(row.Name);
        const std::vector<std::uint8_t> bytes
            = EncodeScannedPage(MakeFrame(row.Channels), Options(row.Mode, row.Format));
        if (row.Expected == FIF_UNKNOWN) {
            ASSERT_TRUE(IsPdf(bytes));
            EXPECT_EQ(PdfInfo(bytes)["Pages"], "1");
            // The list has a single entry, so the page must hold exactly one image.
            EXPECT_EQ(PdfImageBits(bytes), (std::vector<int> { int(row.Bpp) }));
            continue;
        }
        const auto decoded = Decode(bytes);
        // An ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->Format, row.Expected);
        EXPECT_EQ(decoded->Bpp, row.Bpp);
        EXPECT_EQ(decoded->Width, 8u);
        // The page keeps the resolution it was scanned at.
        EXPECT_NEAR(decoded->Dpi, 300, 1);
    }
}

TEST(ScanEncoding, BlackAndWhiteReduction)
{
    // Threshold at 128: 127 is black, 128 white.
    TScanFrame frame;
    frame.Width = 2;
    frame.Height = 1;
    // The two values lie on either side of the threshold, so an error of one in the comparison
    // would change the result.
    frame.Pixels = { 127, 128 };
    frame.Resolution = 300;
    auto thresholded = Decode(EncodeScannedPage(frame, Options(pmBlackAndWhite, ifPNG, 0, 128)));
    ASSERT_TRUE(thresholded);
    EXPECT_EQ(thresholded->Bpp, 1u);
    EXPECT_EQ(thresholded->GreyRow, (std::vector<int> { 0, 255 }));

    // Dithering (Floyd-Steinberg) also leaves 1 bit; none leaves the colours.
    auto dithered = Decode(EncodeScannedPage(MakeFrame(3), Options(pmBlackAndWhite, ifPNG, 1)));
    ASSERT_TRUE(dithered);
    EXPECT_EQ(dithered->Bpp, 1u);
    auto kept = Decode(EncodeScannedPage(MakeFrame(3), Options(pmBlackAndWhite, ifPNG, -1)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Bpp, 24u);

    // A dithering number the library does not know fails the page instead of sending it unreduced.
    try {
        EncodeScannedPage(MakeFrame(3), Options(pmBlackAndWhite, ifPNG, 99));
        ADD_FAILURE() << "encoded";
    } catch (const std::exception& e) {
        // rfind with position 0 matches at the start of the text or not at all. The message must
        // begin with these words and may go on with details.
        EXPECT_EQ(std::string(e.what()).rfind("Could not perform scan job. ", 0), 0u) << e.what();
    }
    // Bytes that are no image, and no bytes at all, give an empty result here instead of an
    // exception.
    EXPECT_TRUE(ConvertScannedImage({ 1, 2, 3, 4 }, FreeImagePNG, 0, 128, 0).empty());
    EXPECT_TRUE(ConvertScannedImage({}, FreeImagePNG, -1, 0, 0).empty());
}

TEST(ScanEncoding, JpegQualityUsesItsLowEightBitsWithinOneToHundred)
{
    // Returns the length of the encoded page as a measure of the quality used. The options name no
    // format, so the default JPEG applies.
    auto size = [](int quality) {
        TClientScanJobParser options(
            Json { { "scanner_name", "s" }, { "resolution", 300 }, { "jpg_compression_quality", quality } });
        TScanFrame frame = MakeFrame(3);
        for (std::size_t i = 0; i < frame.Pixels.size(); ++i) {
            // The product is cut to a byte. Because 37 is odd, values repeat after 256 steps at
            // the earliest, so the 8 * 8 * 3 = 192 bytes of the frame all differ.
            frame.Pixels[i] = std::uint8_t(i * 37); // detail that quality shows in the size
        }
        return EncodeScannedPage(frame, options).size();
    };
    EXPECT_EQ(size(356), size(100)); // 356 & 0xFF = 100
    EXPECT_EQ(size(255), size(100)); // held to 100, not read as a preset flag
    EXPECT_EQ(size(256), size(1)); // 0 is held to 1
    // Shows that quality does change the size; otherwise the equalities above would hold for any
    // handling of the number.
    EXPECT_LT(size(1), size(100));
}

std::vector<std::uint8_t> BlankPng(unsigned width, unsigned height)
{
    FIBITMAP* dib = FreeImage_Allocate(int(width), int(height), 24);
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(FIF_PNG, dib, memory, 0);
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    // The pointer from FreeImage_AcquireMemory belongs to the memory stream, so the bytes are
    // copied before the stream is closed.
    std::vector<std::uint8_t> bytes(data, data + size);
    FreeImage_CloseMemory(memory);
    FreeImage_Unload(dib);
    return bytes;
}

struct TPageCase
{
    const char* Name;
    unsigned Width;
    unsigned Height;
    double Dpi;
    const char* PageSize; // pdfinfo's "Page size" begins with it
};

// A side in points is pixels * 72 / resolution: 2550 * 72 / 300 = 612. Halves go to the even
// neighbour, so 25 pixels at 144 dpi give 12.5 and become 12, while 35 give 17.5 and become 18. A
// resolution of 0 or less counts each pixel as one point.
TEST(ScanPdf, PageSizeFollowsPixelsAndResolution)
{
    // clang-format off
    const TPageCase cases[] = {
        {"LetterPortrait", 2550, 3300, 300, "612 x 792 pts"},
        {"LetterLandscape", 3300, 2550, 300, "792 x 612 pts"},
        {"HalfRoundsToEvenDown", 25, 10, 144, "12 x 5 pts"},
        {"HalfRoundsToEvenUp", 35, 10, 144, "18 x 5 pts"},
        {"NoResolutionIsOnePointPerPixel", 50, 40, 0, "50 x 40 pts"},
        {"NegativeResolutionIsOnePointPerPixel", 50, 40, -300, "50 x 40 pts"},
    };
    // clang-format on
    for (const TPageCase& row : cases) {
        SCOPED_TRACE(row.Name);
        auto info = PdfInfo(ScannedImageToPDF(BlankPng(row.Width, row.Height), row.Dpi, "t"));
        EXPECT_EQ(info["Pages"], "1");
        // Just the beginning is compared, because pdfinfo can add the name of the paper format
        // after the size.
        EXPECT_EQ(info["Page size"].rfind(row.PageSize, 0), 0u) << info["Page size"];
    }
    EXPECT_TRUE(ScannedImageToPDF({}, 300, "t").empty());
    // No bytes give an empty result, but bytes that are no image throw, unlike in
    // ConvertScannedImage.
    EXPECT_THROW(ScannedImageToPDF({ 1, 2, 3 }, 300, "t"), std::exception);
}

TEST(ScanPdf, DocumentInformationFromTheBranding)
{
    // A copy of the shared values, put back at the end so that later tests see the branding they
    // expect.
    const TBrandingValues saved = GetBrandingValues();
    TBrandingValues brand = saved;
    brand.ProductName = "Larkspur Scan";
    // Parentheses delimit text strings in a PDF, so a name that contains them shows whether they
    // are written correctly.
    brand.CompanyName = "Acme (Test) Ltd";
    SetBrandingValues(brand);

    std::tm local {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2024, 03:04:05. mktime
    // reads it as local time, and -1 lets it work out daylight saving itself. The expected title
    // therefore holds in any time zone.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    const std::time_t at = std::mktime(&local);

    // An empty title is replaced by "Scan-" and the local date and time of the scan.
    auto info = PdfInfo(ScannedImageToPDF(BlankPng(20, 30), 72, "", at));
    EXPECT_EQ(info["Title"], "Scan-2024-01-02-03-04-05");
    EXPECT_EQ(info["Author"], "Acme (Test) Ltd");
    EXPECT_EQ(info["Creator"], "Larkspur Scan");
    EXPECT_EQ(info["Producer"], "Larkspur Scan " + GetFileVersionText());
    // Looks for the year alone, which does not depend on how pdfinfo writes dates. 2 January is
    // far enough from the new year that a time zone shift cannot change it.
    EXPECT_NE(info["CreationDate"].find("2024"), std::string::npos) << info["CreationDate"];

    // The three escaped bytes are the UTF-8 form of U+2713, a character outside Latin-1, so the
    // title survives only if it is stored as Unicode.
    auto named = PdfInfo(ScannedImageToPDF(BlankPng(20, 30), 72, "Résumé \xE2\x9C\x93 (1)", at));
    EXPECT_EQ(named["Title"], "Résumé \xE2\x9C\x93 (1)");
    SetBrandingValues(saved);
}

} // namespace
} // namespace lark::test
