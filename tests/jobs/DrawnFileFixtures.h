// What the tests of the text, image and TIFF printers share: a recording printer whose canvas
// also logs the images stretched onto it and whose sheet turns with its orientation, a folder of
// the test's own, and image files made with FreeImage at test time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "printers/RecordingPrinter.h"

namespace lark::test {

// Logs "Canvas.StretchDraw(left,top,right,bottom;<width>x<height>)" with the image's own size,
// and keeps the colour (0xRRGGBB) of each image's centre pixel.
class TStretchCanvas : public TRecordingCanvas
{
public:
    explicit TStretchCanvas(TRecordingPrinter& printer) : TRecordingCanvas(printer), FRecorder(printer) { }

    std::vector<std::uint32_t> CentreColors;

    void StretchDraw(const TRect& rect, cairo_surface_t* image) override;

private:
    TRecordingPrinter& FRecorder;
};

// A recording printer "Alpha" at the resolution given, whose work rectangle (980 x 1960 pixels in
// portrait) is turned crosswise in landscape (orientation 1), as a real sheet is.
class TTurningPrinter : public TRecordingPrinter
{
public:
    TTurningPrinter(int xdpi, int ydpi);

    TStretchCanvas* Canvas = nullptr;

    int DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
    // The entries of Calls that start with prefix.
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
    int Count(const std::string& call) const;
};

// A folder under the test's temporary folder, removed with everything in it.
class TTestFolder
{
public:
    explicit TTestFolder(const std::string& name);
    ~TTestFolder();
    TTestFolder(const TTestFolder&) = delete;
    TTestFolder& operator=(const TTestFolder&) = delete;

    // With a trailing separator, as settings hold it.
    std::string Path() const { return FPath.string() + "/"; }
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

struct TFixtureImage
{
    unsigned Width = 100, Height = 100;
    // Dots per inch stored in the file; 0 stores none.
    double Dpi = 300;
    std::uint32_t Color = 0xFF0000;
};

// Writes a 24-bit PNG of one colour.
void WriteFixturePng(const std::string& path, const TFixtureImage& image);
// Writes a multi-page 24-bit TIFF, one page per entry.
void WriteFixtureTiff(const std::string& path, const std::vector<TFixtureImage>& pages);

} // namespace lark::test
