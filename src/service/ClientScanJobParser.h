// The options of one scan, read from a "scan_job" request, and the encoding of scanned pages:
// black-and-white reduction and PNG, TIFF or JPEG output through the image library, and the
// one-page PDF.
//
// Threads: no shared state; the options are read on the GUI thread and then only read, the
// encoders run on the scanner worker (and in tests on any thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/JsonText.h"

namespace lark {

struct TScanFrame;

enum TPixelMode : std::int32_t
{
    pmGrayscale = 0,
    pmColor = 1,
    pmBlackAndWhite = 2
};

enum TImageFormat : std::int32_t
{
    ifJPG = 0,
    ifPNG = 1,
    ifTIFF = 2,
    ifPDF = 3
};

// The image library's numbers of the formats a scan is saved in.
inline constexpr int FreeImageJPEG = 2;
inline constexpr int FreeImagePNG = 13;
inline constexpr int FreeImageTIFF = 18;

class TClientScanJobParser
{
public:
    // Reads the request's data object. A key that is missing or of another JSON type gives its
    // default; a number that is not an integer within 32 bits counts as of another type. The
    // first failing check throws ELarkError with its text ("Scanner name is required", "Invalid
    // pixel mode", "Resolution is required", "Invalid output image format").
    explicit TClientScanJobParser(const Json& data);

    TPixelMode PixelColorMode() const { return FPixelColorMode; }
    std::int32_t Resolution() const { return FResolution; }
    TImageFormat ImageFormat() const { return FImageFormat; }
    const std::string& ScannerName() const { return FScannerName; }
    bool EnableDuplex() const { return FEnableDuplex; }
    bool EnableFeeder() const { return FEnableFeeder; }
    // Pages to take from the feeder; below 1 means all.
    std::int32_t FeederCount() const { return FFeederCount; }
    std::int32_t JpgCompressionQuality() const { return FJpgCompressionQuality; }
    std::uint8_t Threshold() const { return FThreshold; }
    // Below 0 none, 0 threshold, n above 0 the library's dithering algorithm n - 1.
    std::int32_t Dither() const { return FDither; }
    const std::string& PdfTitle() const { return FPdfTitle; }
    // Read and kept; SANE devices have no dialog or progress display of their own to show.
    bool ShowUI() const { return FShowUI; }
    bool ShowProgressUI() const { return FShowProgressUI; }

private:
    std::string FScannerName;
    TPixelMode FPixelColorMode = pmColor;
    std::int32_t FResolution = 0;
    TImageFormat FImageFormat = ifJPG;
    bool FEnableDuplex = false;
    bool FEnableFeeder = false;
    std::int32_t FFeederCount = 1;
    std::int32_t FJpgCompressionQuality = 100;
    std::uint8_t FThreshold = 128;
    std::int32_t FDither = 0;
    std::string FPdfTitle;
    bool FShowUI = false;
    bool FShowProgressUI = true;
};

// The image in the library's format with the given save flags, reduced to 1 bit first when dither
// is 0 or more (see TClientScanJobParser::Dither). Empty when the image does not load, cannot be
// reduced (no such algorithm) or cannot be saved.
std::vector<std::uint8_t> ConvertScannedImage(const std::vector<std::uint8_t>& image,
                                              int format,
                                              std::int32_t dither,
                                              std::uint8_t threshold,
                                              int flags);

// A one-page PDF of the PNG image, the page sized by the resolution (dots per inch; at or below 0
// one pixel per point) and entitled title, or "Scan-YYYY-MM-DD-HH-NN-SS" of now (local time) when
// title is empty. Author, creator and producer come from the branding. Empty without an image;
// throws ELarkError when the image does not decode.
std::vector<std::uint8_t> ScannedImageToPDF(const std::vector<std::uint8_t>& png,
                                            double resolution,
                                            const std::string& title,
                                            std::time_t now);
std::vector<std::uint8_t>
ScannedImageToPDF(const std::vector<std::uint8_t>& png, double resolution, const std::string& title);

// A scanned page in the format and mode of the options. Throws ELarkError ("Could not perform
// scan job. " and the reason) when the page cannot be encoded.
std::vector<std::uint8_t> EncodeScannedPage(const TScanFrame& frame, const TClientScanJobParser& options);

} // namespace lark
