/*
 * Exercises the FreeImage wrappers for single images, multi-page files and memory buffers against
 * small images made on the fly. The helpers build pictures whose colours or widths identify them,
 * save them with FreeImage directly into a per-process directory, and the tests load them back
 * through the wrappers. Results are checked by size, by pixels of the cairo surface or by the raw
 * encoded bytes. The PNG builder needs no encoder, so it can declare dimensions that no real image
 * here could have.
 */
#include "devices/FreeBitmap.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <FreeImage.h>
#include <cairo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Stream.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr free images through FreeImage, which allocated them. A TDib must not be handed
// to code that takes ownership without release(), or the image is freed twice.
struct TDibDeleter
{
    void operator()(FIBITMAP* dib) const noexcept { FreeImage_Unload(dib); }
};
using TDib = std::unique_ptr<FIBITMAP, TDibDeleter>;

// width x height, 24 bits, every pixel colour(x, y) with y counted from the top.
TDib MakeImage(unsigned width, unsigned height, const std::function<RGBQUAD(unsigned, unsigned)>& colour)
{
    TDib dib(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24));
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            RGBQUAD c = colour(x, y);
            // FreeImage counts rows from the bottom, so the row is mirrored: with height 4, y = 0
            // is written to row 3 and y = 3 to row 0.
            FreeImage_SetPixelColor(dib.get(), x, height - 1 - y, &c);
        }
    return dib;
}

RGBQUAD Rgb(BYTE r, BYTE g, BYTE b)
{
    RGBQUAD c {};
    c.rgbRed = r;
    c.rgbGreen = g;
    c.rgbBlue = b;
    return c;
}

// Returns a pixel as 0xRRGGBB. Cairo stores 32-bit pixels in native byte order, so a whole word is
// read rather than single bytes, and memcpy avoids an aliasing cast. The top byte is masked off
// because it is alpha in ARGB32 and undefined in RGB24. Rows are stepped by the stride, which may
// exceed width x 4.
std::uint32_t Pixel(cairo_surface_t* surface, int x, int y)
{
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t value;
    std::memcpy(&value, data + y * stride + x * 4, 4);
    return value & 0xFFFFFF;
}

// The CRC that PNG chunks carry, computed bit by bit without a table. The term 0u - (crc & 1u) is
// all ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch. Start value and final complement are part of the PNG definition; a decoder may reject a
// chunk without them.
std::uint32_t Crc32(const unsigned char* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header declares width x height and that holds no pixel data at all.
std::string PngHeaderOnly(std::uint32_t width, std::uint32_t height)
{
    // The length is given explicitly because these are raw signature bytes, not text.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // 4 bytes of chunk type and 13 of header data. The bytes not set below stay 0, which selects
    // the standard compression and filter methods and no interlacing.
    unsigned char ihdr[17] = { 'I', 'H', 'D', 'R' };
    for (int i = 0; i < 4; ++i) {
        // PNG numbers are big-endian: 100000 is 0x000186A0 and is stored as 00 01 86 A0.
        ihdr[4 + i] = static_cast<unsigned char>(width >> (24 - 8 * i));
        ihdr[8 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    ihdr[12] = 8; // bit depth
    ihdr[13] = 2; // RGB
    // Writes length, type, data and CRC. The length counts the data alone, while the CRC also
    // covers the 4 type bytes, hence length + 4; body must therefore begin with the type.
    auto chunk = [&](const unsigned char* body, std::uint32_t length) {
        for (int i = 0; i < 4; ++i)
            png += static_cast<char>(length >> (24 - 8 * i));
        png.append(reinterpret_cast<const char*>(body), length + 4);
        const std::uint32_t crc = Crc32(body, length + 4);
        for (int i = 0; i < 4; ++i)
            png += static_cast<char>(crc >> (24 - 8 * i));
    };
    chunk(ihdr, 13);
    const unsigned char idat[] = { 'I', 'D', 'A', 'T' }, iend[] = { 'I', 'E', 'N', 'D' };
    chunk(idat, 0);
    chunk(iend, 0);
    return png;
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FreeBitmap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's files.
        FDir = fs::path(::testing::TempDir()) / ("freebitmap-" + std::to_string(::getpid()));
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }

    std::string Path(const char* name) const { return (FDir / name).string(); }

    // A red left and blue right 2 x 1 image at 3937 dots per metre.
    std::string SaveRedBlue(FREE_IMAGE_FORMAT fif, const char* name)
    {
        TDib dib
            = MakeImage(2, 1, [](unsigned x, unsigned) { return x == 0 ? Rgb(255, 0, 0) : Rgb(0, 0, 255); });
        // The two axes differ by a factor of two, so a mix-up of horizontal and vertical shows.
        FreeImage_SetDotsPerMeterX(dib.get(), 3937);
        FreeImage_SetDotsPerMeterY(dib.get(), 7874);
        EXPECT_TRUE(FreeImage_Save(fif, dib.get(), Path(name).c_str(), 0));
        return Path(name);
    }

    // A multi-page file of count pages, page i being (i + 1) pixels wide.
    std::string SavePages(FREE_IMAGE_FORMAT fif, const char* name, int count)
    {
        // The flags ask for a new file, opened for writing, with the page cache held in memory.
        FIMULTIBITMAP* multi = FreeImage_OpenMultiBitmap(fif, Path(name).c_str(), TRUE, FALSE, TRUE, 0);
        EXPECT_NE(multi, nullptr);
        for (int i = 0; i < count; ++i) {
            TDib page
                = MakeImage(static_cast<unsigned>(i + 1), 4, [](unsigned, unsigned) { return Rgb(9, 9, 9); });
            // GIF stores palette images only, so its pages are reduced to 8 bits first; other
            // formats take the 24-bit page.
            TDib paletted(FreeImage_ColorQuantize(page.get(), FIQ_WUQUANT));
            FreeImage_AppendPage(multi, fif == FIF_GIF ? paletted.get() : page.get());
        }
        // Closing is what writes the pages out, so the path is of use only after this.
        FreeImage_CloseMultiBitmap(multi, 0);
        return Path(name);
    }

    fs::path FDir;
};

TEST_F(FreeBitmap, FormatIsDetectedByContentFirstAndByNameOtherwise)
{
    // A PNG under a TIFF's name: loadable, but not opened as a multi-page TIFF.
    const std::string png = SaveRedBlue(FIF_PNG, "a.png");
    fs::rename(png, Path("scan.tif"));
    TFreeBitmap bitmap;
    ASSERT_TRUE(bitmap.Load(Path("scan.tif")));
    EXPECT_EQ(bitmap.GetWidth(), 2u);
    EXPECT_EQ(bitmap.GetHeight(), 1u);
    EXPECT_TRUE(TFreeBitmap::CanLoad(Path("scan.tif")));
    TFreeMultiBitmap multi;
    EXPECT_FALSE(multi.Open(Path("scan.tif"), false, true));

    // Names alone.
    EXPECT_TRUE(TFreeBitmap::CanLoad(Path("missing.PNG")));
    // There is no content to look at and the extension names no image format, so both ways of
    // detection fail.
    EXPECT_FALSE(TFreeBitmap::CanLoad(Path("missing.bin")));
    EXPECT_TRUE(TFreeBitmap::CanLoadByName("x.JPG"));
    EXPECT_FALSE(TFreeBitmap::CanLoadByName("x.pdf"));
    // Content wins over a name that is not an image's; the name-only check never opens the file.
    fs::rename(Path("scan.tif"), Path("scan.bin"));
    EXPECT_TRUE(TFreeBitmap::CanLoad(Path("scan.bin")));
    EXPECT_FALSE(TFreeBitmap::CanLoadByName(Path("scan.bin")));

    // An unknown format leaves the held image; one that fails to decode leaves none.
    std::ofstream(Path("text.bin")) << "not an image";
    EXPECT_FALSE(bitmap.Load(Path("text.bin")));
    EXPECT_TRUE(bitmap.IsValid());
    // The extension alone yields a format here, so decoding is tried and fails, and the image held
    // until now is dropped.
    EXPECT_FALSE(bitmap.Load(Path("missing.png")));
    EXPECT_FALSE(bitmap.IsValid());
}

TEST_F(FreeBitmap, ResolutionIsDotsPerMetreInInchesUnrounded)
{
    TFreeBitmap bitmap;
    // Without an image the resolution is 0 rather than an error.
    EXPECT_EQ(bitmap.GetHorizontalResolution(), 0.0);
    ASSERT_TRUE(bitmap.Load(SaveRedBlue(FIF_BMP, "a.bmp")));
    // 3937 dots per metre are 39.37 per centimetre, times 2.54 gives 99.9998 per inch. Rounding to
    // 100 anywhere on the way would fail here.
    EXPECT_DOUBLE_EQ(bitmap.GetHorizontalResolution(), 3937 / 100.0 * 2.54);
    EXPECT_NEAR(bitmap.GetHorizontalResolution(), 99.9998, 1e-9);
    EXPECT_NEAR(bitmap.GetVerticalResolution(), 199.9996, 1e-9);
}

TEST_F(FreeBitmap, ToBitmapTurnsCounterClockwiseIntoATopDownSurfaceAndKeepsTheImage)
{
    TFreeBitmap bitmap;
    ASSERT_TRUE(bitmap.Load(SaveRedBlue(FIF_PNG, "a.png")));
    TCairoSurface straight = bitmap.ToBitmap(0, false);
    ASSERT_EQ(cairo_image_surface_get_width(straight.get()), 2);
    EXPECT_EQ(Pixel(straight.get(), 0, 0), 0xFF0000u);
    EXPECT_EQ(Pixel(straight.get(), 1, 0), 0x0000FFu);

    TCairoSurface turned = bitmap.ToBitmap(90, false);
    ASSERT_EQ(cairo_image_surface_get_width(turned.get()), 1);
    ASSERT_EQ(cairo_image_surface_get_height(turned.get()), 2);
    // A quarter turn counter-clockwise brings the right edge to the top.
    EXPECT_EQ(Pixel(turned.get(), 0, 0), 0x0000FFu);
    EXPECT_EQ(Pixel(turned.get(), 0, 1), 0xFF0000u);
    // The turn works on a copy: the held image is still 2 x 1 after a 1 x 2 surface was made from
    // it.
    EXPECT_EQ(bitmap.GetWidth(), 2u);
    EXPECT_EQ(bitmap.GetHeight(), 1u);

    TCairoSurface grey = bitmap.ToBitmap(0, true);
    // Grey means three equal channels; the exact shade is left open, since it depends on the
    // weights of the conversion.
    const std::uint32_t g = Pixel(grey.get(), 0, 0);
    EXPECT_EQ(g >> 16, g & 0xFF);
    EXPECT_EQ((g >> 8) & 0xFF, g & 0xFF);
    EXPECT_NE(g, 0xFF0000u);

    // Transparent pixels come out premultiplied, as cairo takes them.
    TDib rgba(FreeImage_Allocate(1, 1, 32));
    // Fully transparent but with red still at 255. Copied as it is, the pixel would read 0xFF0000;
    // multiplied by alpha 0 it must read 0.
    BYTE* px = FreeImage_GetScanLine(rgba.get(), 0);
    px[FI_RGBA_RED] = 255;
    px[FI_RGBA_GREEN] = 0;
    px[FI_RGBA_BLUE] = 0;
    px[FI_RGBA_ALPHA] = 0;
    FreeImage_Save(FIF_PNG, rgba.get(), Path("clear.png").c_str(), 0);
    ASSERT_TRUE(bitmap.Load(Path("clear.png")));
    TCairoSurface clear = bitmap.ToBitmap(0, false);
    EXPECT_EQ(cairo_image_surface_get_format(clear.get()), CAIRO_FORMAT_ARGB32);
    EXPECT_EQ(Pixel(clear.get(), 0, 0), 0u);

    TFreeBitmap empty;
    EXPECT_THROW(empty.ToBitmap(0, false), EFreeImage);
}

TEST_F(FreeBitmap, ThresholdAndDitherLeaveOneBitImagesInTheSameWrapper)
{
    TFreeBitmap empty;
    EXPECT_FALSE(empty.Threshold(128));
    EXPECT_FALSE(empty.Dither(FID_FS));

    TFreeBitmap bitmap;
    int changes = 0;
    bitmap.OnChange = [&](TFreeBitmap&) { ++changes; };
    ASSERT_TRUE(bitmap.Load(SaveRedBlue(FIF_PNG, "a.png")));
    EXPECT_TRUE(bitmap.Threshold(128));
    EXPECT_EQ(FreeImage_GetBPP(bitmap.Dib()), 1u);
    EXPECT_EQ(bitmap.GetWidth(), 2u);

    TDib gradient = MakeImage(64, 8, [](unsigned x, unsigned) {
        // The largest x is 63, giving 252, so the ramp fits a byte without wrapping.
        const BYTE v = static_cast<BYTE>(x * 4);
        return Rgb(v, v, v);
    });
    FreeImage_Save(FIF_PNG, gradient.get(), Path("gradient.png").c_str(), 0);
    ASSERT_TRUE(bitmap.Load(Path("gradient.png")));
    EXPECT_TRUE(bitmap.Dither(FID_FS));
    EXPECT_EQ(FreeImage_GetBPP(bitmap.Dib()), 1u);
    // Two loads, one threshold and one dither: each successful replacement of the image raises
    // OnChange once.
    EXPECT_EQ(changes, 4);

    // A change claimed by OnChanging hands the old image to the handler.
    FIBITMAP* claimed = nullptr;
    bitmap.OnChanging = [&](TFreeBitmap&, FIBITMAP*& oldDib, FIBITMAP*&, bool& handled) {
        claimed = oldDib;
        handled = true;
    };
    // Taken before the call, because afterwards Dib() gives the new 1-bit image.
    FIBITMAP* before = bitmap.Dib();
    EXPECT_TRUE(bitmap.Threshold(10));
    EXPECT_EQ(claimed, before);
    // By setting handled the handler took over the old image, so the wrapper no longer frees it
    // and the test has to.
    FreeImage_Unload(claimed);
    EXPECT_FALSE(bitmap.Replace(nullptr));
}

TEST_F(FreeBitmap, EncodingAppendsAtTheStreamsPositionAndLoadsBack)
{
    TFreeBitmap bitmap;
    EXPECT_FALSE(bitmap.CanSave(FIF_PNG));
    ASSERT_TRUE(bitmap.Load(SaveRedBlue(FIF_BMP, "a.bmp")));
    EXPECT_TRUE(bitmap.CanSave(FIF_PNG));
    EXPECT_TRUE(bitmap.CanSave(FIF_TIFF));
    // Numbers outside the range of known formats must answer false and not reach a plugin lookup
    // that has no entry for them.
    EXPECT_FALSE(bitmap.CanSave(-1));
    EXPECT_FALSE(bitmap.CanSave(9999));

    TMemoryStream stream;
    // Five bytes in front make it visible whether the encoder writes at the current position or
    // overwrites from the start.
    stream.WriteBuffer("12345", 5);
    ASSERT_TRUE(bitmap.SaveToStream(FIF_PNG, stream));
    const std::int64_t size = stream.GetSize();
    // 5 bytes of prefix plus the 8-byte PNG signature make 13; a real image has to be longer.
    ASSERT_GT(size, 13);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream.SetPosition(0);
    stream.ReadBuffer(bytes.data(), bytes.size());
    EXPECT_EQ(bytes.substr(0, 5), "12345");
    EXPECT_EQ(bytes.substr(5, 4), "\x89PNG");

    // The image is copied out without the prefix, so the stream holds nothing but the PNG.
    TMemoryStream png;
    png.WriteBuffer(bytes.data() + 5, bytes.size() - 5);
    TFreeBitmap loaded;
    ASSERT_TRUE(loaded.LoadFromStream(png));
    EXPECT_EQ(loaded.GetWidth(), 2u);

    TFreeMemoryIO memory;
    ASSERT_TRUE(bitmap.SaveToMemory(FIF_TIFF, memory));
    EXPECT_EQ(memory.GetFileType(), FIF_TIFF);
    TFreeBitmap fromMemory;
    ASSERT_TRUE(fromMemory.LoadFromMemory(memory));
    EXPECT_EQ(fromMemory.GetWidth(), 2u);
}

TEST_F(FreeBitmap, TruncatedAndOversizedImagesAreRefused)
{
    const std::string whole = ReadAll(SaveRedBlue(FIF_PNG, "a.png"));
    // The colours vary from pixel to pixel so that the file has a good amount of compressed data,
    // and cutting it in half loses pixels rather than just the trailer.
    const TDib big
        = MakeImage(300, 300, [](unsigned x, unsigned y) { return Rgb(BYTE(x), BYTE(y), BYTE(x ^ y)); });
    FreeImage_Save(FIF_PNG, big.get(), Path("big.png").c_str(), 0);
    const std::string bigBytes = ReadAll(Path("big.png"));
    std::ofstream(Path("cut.png"), std::ios::binary) << bigBytes.substr(0, bigBytes.size() / 2);
    TFreeBitmap bitmap;
    EXPECT_FALSE(bitmap.Load(Path("cut.png")));
    EXPECT_FALSE(bitmap.IsValid());
    TMemoryStream cut;
    cut.WriteBuffer(bigBytes.data(), bigBytes.size() / 2);
    EXPECT_FALSE(bitmap.LoadFromStream(cut));
    TMemoryStream nothing;
    EXPECT_FALSE(bitmap.LoadFromStream(nothing));

    // A header that declares 100000 x 100000 is refused before any pixel memory is taken.
    const std::string bomb = PngHeaderOnly(100000, 100000);
    std::ofstream(Path("bomb.png"), std::ios::binary) << bomb;
    try {
        bitmap.Load(Path("bomb.png"));
        ADD_FAILURE() << "nothing raised";
    } catch (const EFreeImage& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The image is too large: 100000 x 100000 pixels (at most 268435456)");
    }
    // The same refusal must hold on the stream path, which does not go through a file name.
    TMemoryStream bombStream;
    bombStream.WriteBuffer(bomb.data(), bomb.size());
    EXPECT_THROW(bitmap.LoadFromStream(bombStream), EFreeImage);
    EXPECT_FALSE(bitmap.IsValid());

    // A 600-dpi A4 scan still loads.
    TDib scan(FreeImage_Allocate(4961, 7016, 1));
    FreeImage_Save(FIF_TIFF, scan.get(), Path("scan.tif").c_str(), TIFF_CCITTFAX4);
    ASSERT_TRUE(bitmap.Load(Path("scan.tif")));
    EXPECT_EQ(bitmap.GetWidth(), 4961u);
    TFreeMultiBitmap multi;
    ASSERT_TRUE(multi.Open(Path("scan.tif"), false, true));
    EXPECT_EQ(multi.GetPageCount(), 1);
}

// Page i is i + 1 pixels wide, so a width tells which page was locked. One multi-bitmap object is
// opened on several files in turn without a Close between them, so Open has to replace the file it
// holds.
TEST_F(FreeBitmap, MultiPageFilesOpenForTheirFormatsAndLockPagesSafely)
{
    const std::string tif = SavePages(FIF_TIFF, "three.tif", 3);
    const std::string gif = SavePages(FIF_GIF, "two.gif", 2);
    const std::string ico = Path("one.ico");
    ASSERT_TRUE(FreeImage_Save(
        FIF_ICO, MakeImage(16, 16, [](unsigned, unsigned) { return Rgb(1, 2, 3); }).get(), ico.c_str(), 0));
    TFreeMultiBitmap multi;
    EXPECT_EQ(multi.GetPageCount(), 0);
    EXPECT_FALSE(multi.Open(SaveRedBlue(FIF_PNG, "a.png"), false, true));
    EXPECT_FALSE(multi.IsValid());
    ASSERT_TRUE(multi.Open(gif, false, true));
    EXPECT_EQ(multi.GetPageCount(), 2);
    ASSERT_TRUE(multi.Open(ico, false, true));
    EXPECT_EQ(multi.GetPageCount(), 1);
    ASSERT_TRUE(multi.Open(tif, false, true));
    ASSERT_EQ(multi.GetPageCount(), 3);

    TFreeBitmap page;
    ASSERT_TRUE(multi.LockPage(0, page));
    EXPECT_EQ(page.GetWidth(), 1u);
    // The bitmap still holds page 0; taking another page into it raises an error instead of losing
    // the first lock.
    EXPECT_THROW(multi.LockPage(1, page), EFreeImage);
    // A page turned to 1 bit while locked: the new image is the bitmap's, the page the file's.
    EXPECT_TRUE(page.Threshold(128));
    multi.UnlockPage(page, false);
    EXPECT_FALSE(page.IsValid());
    ASSERT_TRUE(multi.LockPage(1, page));
    EXPECT_EQ(page.GetWidth(), 2u);
    multi.UnlockPage(page, false);
    // An index past the last page answers false, unlike the occupied bitmap above, which raises.
    EXPECT_FALSE(multi.LockPage(7, page));

    // A bitmap destroyed with its page locked gives it back; a file closed with pages locked
    // takes them back first.
    {
        TFreeBitmap scoped;
        ASSERT_TRUE(multi.LockPage(2, scoped));
        EXPECT_EQ(scoped.GetWidth(), 3u);
    }
    TFreeBitmap held;
    // Page 2 can be locked again only because the scoped bitmap gave it back on leaving its block.
    ASSERT_TRUE(multi.LockPage(2, held));
    EXPECT_TRUE(multi.Close());
    EXPECT_FALSE(held.IsValid());
    EXPECT_EQ(multi.GetPageCount(), 0);
    {
        // Here the file goes by destruction rather than by Close, while the bitmap outlives it;
        // held must end up empty and not point at a page that went with the file.
        auto late = std::make_unique<TFreeMultiBitmap>();
        ASSERT_TRUE(late->Open(tif, false, true));
        ASSERT_TRUE(late->LockPage(0, held));
    }
    EXPECT_FALSE(held.IsValid());
}

} // namespace
} // namespace lark
