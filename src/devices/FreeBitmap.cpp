// The FreeImage wrappers: ownership of the library's handles, the size limit applied from image
// headers, the locking rules of multi-page files and the conversion to cairo surfaces.
#include "devices/FreeBitmap.h"

#include <cstdio>
#include <limits>

#include <FreeImage.h>
#include <cairo.h>

#include "common/CorUtils.h"
#include "common/Stream.h"

namespace lark {

namespace {

// Owns the temporary images in this file, so that an exception or early return unloads them. A
// page locked from a multi-page file must not go into a TDib: it belongs to its file and is
// unlocked, not unloaded.
struct TDibDeleter
{
    void operator()(FIBITMAP* dib) const noexcept { FreeImage_Unload(dib); }
};
using TDib = std::unique_ptr<FIBITMAP, TDibDeleter>;

// The format from the content of the file, else from its name.
FREE_IMAGE_FORMAT DetectFormat(const std::string& fileName)
{
    // Content wins over the name: a PNG saved as "scan.jpg" is read as PNG. The name decides when
    // the content gives no answer, as for a file that does not exist yet.
    FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(fileName.c_str(), 0);
    if (fif == FIF_UNKNOWN)
        fif = FreeImage_GetFIFFromFilename(fileName.c_str());
    return fif;
}

[[noreturn]] void RefuseSize(std::uint64_t width, std::uint64_t height)
{
    // The fixed text takes 45 characters and three 64-bit numbers at most 60, so 160 bytes hold
    // the longest message.
    char text[160];
    std::snprintf(text, sizeof text, "The image is too large: %llu x %llu pixels (at most %llu)",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(MaxImagePixels));
    throw EFreeImage(text);
}

void CheckSize(FIBITMAP* dib)
{
    // The width is widened before multiplying; in 32 bits 65536 x 65536 would wrap to 0 and pass.
    // The limit itself is allowed: 16384 x 16384 is exactly 2^28 and loads, 16385 x 16384 is
    // refused. A null image passes, so that callers can report a failed decode their own way.
    if (dib && std::uint64_t(FreeImage_GetWidth(dib)) * FreeImage_GetHeight(dib) > MaxImagePixels)
        RefuseSize(FreeImage_GetWidth(dib), FreeImage_GetHeight(dib));
}

// Decoded size checked from the header first where the format can read the header alone; the
// decoded image is checked again for the formats that cannot.
template<typename TLoad>
FIBITMAP* LoadChecked(FREE_IMAGE_FORMAT fif, int flags, TLoad load)
{
    // load is called up to twice, first for the header and then for the pixels, so it must start
    // from the beginning of its source on each call.
    if (FreeImage_FIFSupportsNoPixels(fif)) {
        TDib header(load(flags | FIF_LOAD_NOPIXELS));
        // Without a readable header the size is unknown: nothing is decoded.
        if (!header)
            return nullptr;
        CheckSize(header.get());
    }
    // The header flag is removed even when the caller passed it, so the result has pixels. The
    // TDib unloads the image if CheckSize throws; release then hands it to the caller.
    TDib dib(load(flags & ~FIF_LOAD_NOPIXELS));
    CheckSize(dib.get());
    return dib.release();
}

double DotsPerInch(unsigned dotsPerMetre)
{
    // The result is seldom a round number: 11811 dots per metre give 299.9994, not 300, so compare
    // with a tolerance.
    return dotsPerMetre / 100.0 * 2.54;
}

} // namespace

void TCairoSurfaceDeleter::operator()(cairo_surface_t* surface) const noexcept
{
    // This drops one reference; a surface that cairo still uses elsewhere lives on until its last
    // reference goes.
    cairo_surface_destroy(surface);
}

// TFreeBitmap

TFreeBitmap::~TFreeBitmap()
{
    Unload();
}

void TFreeBitmap::Unload() noexcept
{
    // GiveBack unloads an image that replaced the page, unlocks the page and clears FDib, so
    // nothing is left to unload here.
    if (FLockedFrom) {
        FLockedFrom->GiveBack(*this, false);
        return;
    }
    if (FDib)
        FreeImage_Unload(FDib);
    FDib = nullptr;
}

bool TFreeBitmap::Load(const std::string& fileName, int flags)
{
    const FREE_IMAGE_FORMAT fif = DetectFormat(fileName);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif))
        return false;
    // The new image is decoded before the old one is dropped: when the size check throws, the
    // bitmap still holds its old image. A failed decode gives nullptr, which empties the bitmap
    // and still raises OnChange.
    FIBITMAP* dib = LoadChecked(fif, flags, [&](int f) { return FreeImage_Load(fif, fileName.c_str(), f); });
    Unload();
    FDib = dib;
    Change();
    return IsValid();
}

bool TFreeBitmap::LoadFromMemory(TFreeMemoryIO& memory, int flags)
{
    const int fif = memory.GetFileType();
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(static_cast<FREE_IMAGE_FORMAT>(fif)))
        return false;
    FIBITMAP* dib = memory.Load(fif, flags);
    Unload();
    FDib = dib;
    // Taken before Change, because an OnChange handler may replace or drop the image; the answer
    // is about the decode.
    const bool result = IsValid();
    Change();
    return result;
}

bool TFreeBitmap::LoadFromStream(TStream& stream, int flags)
{
    TFreeMemoryIO memory(StreamToBytes(stream));
    return LoadFromMemory(memory, flags);
}

bool TFreeBitmap::CanLoad(const std::string& fileName)
{
    const FREE_IMAGE_FORMAT fif = DetectFormat(fileName);
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsReading(fif);
}

bool TFreeBitmap::CanLoadByName(const std::string& fileName)
{
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(fileName.c_str());
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsReading(fif);
}

unsigned TFreeBitmap::GetWidth() const
{
    return FDib ? FreeImage_GetWidth(FDib) : 0;
}

unsigned TFreeBitmap::GetHeight() const
{
    return FDib ? FreeImage_GetHeight(FDib) : 0;
}

double TFreeBitmap::GetHorizontalResolution() const
{
    return FDib ? DotsPerInch(FreeImage_GetDotsPerMeterX(FDib)) : 0;
}

double TFreeBitmap::GetVerticalResolution() const
{
    return FDib ? DotsPerInch(FreeImage_GetDotsPerMeterY(FDib)) : 0;
}

TCairoSurface TFreeBitmap::ToBitmap(int angle, bool greyScale) const
{
    if (!FDib)
        throw EFreeImage("There is no image to convert");
    // All further steps work on a copy, which keeps FDib unchanged and lets each step replace its
    // input.
    TDib copy(greyScale ? FreeImage_ConvertToGreyscale(FDib) : FreeImage_Clone(FDib));
    if (!copy)
        throw EFreeImage("The image cannot be converted");
    if (angle != 0) {
        TDib rotated(FreeImage_Rotate(copy.get(), static_cast<double>(angle), nullptr));
        if (!rotated)
            throw EFreeImage("The image cannot be turned by " + std::to_string(angle) + " degrees");
        copy = std::move(rotated);
    }
    // Images with other sample types, such as 16-bit or floating-point channels, are scaled
    // linearly to 8 bits first, so the pixel loop can rely on four bytes per pixel.
    if (FreeImage_GetImageType(copy.get()) != FIT_BITMAP) {
        TDib standard(FreeImage_ConvertToStandardType(copy.get(), TRUE));
        if (!standard)
            throw EFreeImage("The image cannot be converted");
        copy = std::move(standard);
    }
    // This must be asked before the conversion below, after which every image has 32 bits. A
    // grey-scale copy has 8 bits per pixel and so becomes an opaque surface.
    const bool alpha = FreeImage_GetBPP(copy.get()) == 32;
    TDib pixels(FreeImage_ConvertTo32Bits(copy.get()));
    if (!pixels)
        throw EFreeImage("The image cannot be converted");

    const int width = static_cast<int>(FreeImage_GetWidth(pixels.get()));
    const int height = static_cast<int>(FreeImage_GetHeight(pixels.get()));
    TCairoSurface surface(
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height));
    // cairo reports failure through the status of the surface, not by a null pointer. An image
    // within the pixel limit can still fail here, as cairo also limits each side.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw EFreeImage("The image cannot be converted: "
                         + std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
    // cairo requires a flush before its pixels are written directly and mark_dirty afterwards;
    // without them it may work with stale contents.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < height; ++y) {
        // The library keeps the bottom row first.
        const BYTE* src = FreeImage_GetScanLine(pixels.get(), height - 1 - y);
        auto* dst = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x, src += 4) {
            std::uint32_t r = src[FI_RGBA_RED], g = src[FI_RGBA_GREEN], b = src[FI_RGBA_BLUE];
            std::uint32_t a = 255;
            if (alpha) {
                // cairo takes colours premultiplied by their alpha.
                a = src[FI_RGBA_ALPHA];
                // Adding 127 rounds to the nearest value: colour 100 with alpha 129 gives 13027 /
                // 255 = 51, where plain division gives 50. The result cannot exceed the alpha, as
                // cairo requires.
                r = (r * a + 127) / 255;
                g = (g * a + 127) / 255;
                b = (b * a + 127) / 255;
            }
            // cairo reads a pixel as one native-endian 32-bit number with alpha on top, so it is
            // built by shifts and not byte by byte. Alpha 128 with premultiplied 100, 50, 25 gives
            // 0x80643219.
            dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

bool TFreeBitmap::Dither(int algorithm)
{
    if (!FDib)
        return false;
    return Replace(FreeImage_Dither(FDib, static_cast<FREE_IMAGE_DITHER>(algorithm)));
}

bool TFreeBitmap::Threshold(std::uint8_t level)
{
    if (!FDib)
        return false;
    return Replace(FreeImage_Threshold(FDib, level));
}

bool TFreeBitmap::CanSave(int format) const
{
    // The range is checked before the cast, which also turns away -1, the number for an
    // unrecognised format.
    if (!FDib || format < 0 || format >= FreeImage_GetFIFCount())
        return false;
    const auto fif = static_cast<FREE_IMAGE_FORMAT>(format);
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(FDib);
    // Standard bitmaps depend on their bit depth, other images on their sample type. JPEG, for
    // example, takes 8 or 24 bits, so an image that could be saved as JPEG no longer can after
    // Dither.
    if (type == FIT_BITMAP)
        return FreeImage_FIFSupportsWriting(fif)
            && FreeImage_FIFSupportsExportBPP(fif, static_cast<int>(FreeImage_GetBPP(FDib)));
    return FreeImage_FIFSupportsExportType(fif, type);
}

bool TFreeBitmap::SaveToMemory(int format, TFreeMemoryIO& memory, int flags)
{
    return CanSave(format) && memory.Save(format, FDib, flags);
}

bool TFreeBitmap::SaveToStream(int format, TStream& stream, int flags)
{
    // Encoding goes to a separate block first, so a failed encode writes nothing to the stream.
    TFreeMemoryIO memory;
    const bool saved = SaveToMemory(format, memory, flags);
    if (saved) {
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        if (memory.Acquire(data, size) && size > 0)
            stream.WriteBuffer(data, size);
    }
    return saved;
}

bool TFreeBitmap::Replace(FIBITMAP* newDib)
{
    if (!newDib)
        return false;
    FIBITMAP* oldDib = FDib;
    // The handler gets references: it may put another image in newDib, which is then the one
    // stored. oldDib is a local copy, so changing it does not affect FDib. Setting handled means
    // that the handler takes over the old image.
    const bool handled = DoChanging(oldDib, newDib);
    // A locked page belongs to its file and goes back to it when unlocked.
    const bool locked = FLockedFrom && FDib == FLockedPage;
    // Storing the same handle again must not unload it. After a first Dither of a locked page FDib
    // is no longer the page, so a second Dither does unload the first result.
    if (!handled && FDib && FDib != newDib && !locked)
        FreeImage_Unload(FDib);
    FDib = newDib;
    Change();
    return true;
}

bool TFreeBitmap::DoChanging(FIBITMAP*& oldDib, FIBITMAP*& newDib)
{
    bool handled = false;
    // No event is raised when the image is replaced by itself.
    if (oldDib != newDib && OnChanging)
        OnChanging(*this, oldDib, newDib, handled);
    return handled;
}

void TFreeBitmap::Change()
{
    if (OnChange)
        OnChange(*this);
}

// TFreeMemoryIO

TFreeMemoryIO::TFreeMemoryIO() : FMemoryHandle(FreeImage_OpenMemory(nullptr, 0)) { }

TFreeMemoryIO::TFreeMemoryIO(std::vector<std::uint8_t> data) : FData(std::move(data))
{
    if (FData.size() > std::numeric_limits<DWORD>::max())
        throw EFreeImage("The image data is too large");
    // An empty copy would give a growing block; a block over no bytes must stay empty.
    if (FData.empty())
        FData.push_back(0);
    // The library reads straight from FData without copying it, so the vector must not change
    // while the handle is open. The destructor closes the handle before the member is destroyed.
    FMemoryHandle = FreeImage_OpenMemory(FData.data(), static_cast<DWORD>(FData.size()));
}

TFreeMemoryIO::~TFreeMemoryIO()
{
    if (FMemoryHandle)
        FreeImage_CloseMemory(FMemoryHandle);
}

int TFreeMemoryIO::GetFileType() const
{
    if (!FMemoryHandle)
        return FIF_UNKNOWN;
    // An earlier load or save leaves the position elsewhere, and the format is recognised from the
    // first bytes.
    FreeImage_SeekMemory(FMemoryHandle, 0, SEEK_SET);
    return FreeImage_GetFileTypeFromMemory(FMemoryHandle, 0);
}

FIBITMAP* TFreeMemoryIO::Load(int format, int flags)
{
    if (!FMemoryHandle)
        return nullptr;
    const auto fif = static_cast<FREE_IMAGE_FORMAT>(format);
    return LoadChecked(fif, flags, [&](int f) {
        // LoadChecked may run this twice, and the header pass moves the position.
        FreeImage_SeekMemory(FMemoryHandle, 0, SEEK_SET);
        return FreeImage_LoadFromMemory(fif, FMemoryHandle, f);
    });
}

bool TFreeMemoryIO::Save(int format, FIBITMAP* dib, int flags)
{
    return FMemoryHandle && dib
        && FreeImage_SaveToMemory(static_cast<FREE_IMAGE_FORMAT>(format), dib, FMemoryHandle, flags);
}

bool TFreeMemoryIO::Acquire(std::uint8_t*& data, std::uint32_t& size)
{
    BYTE* bytes = nullptr;
    DWORD count = 0;
    // On failure data and size keep the caller's values. On success the bytes still belong to the
    // block and must not be freed.
    if (!FMemoryHandle || !FreeImage_AcquireMemory(FMemoryHandle, &bytes, &count))
        return false;
    data = bytes;
    size = count;
    return true;
}

// TFreeMultiBitmap

TFreeMultiBitmap::TFreeMultiBitmap(bool keepCacheInMemory) : FKeepCacheInMemory(keepCacheInMemory) { }

TFreeMultiBitmap::~TFreeMultiBitmap()
{
    if (FMultiHandle)
        Close(0);
}

bool TFreeMultiBitmap::Open(const std::string& fileName, bool createNew, bool readOnly, int flags)
{
    const FREE_IMAGE_FORMAT fif = DetectFormat(fileName);
    if (fif != FIF_TIFF && fif != FIF_ICO && fif != FIF_GIF)
        return false;
    // An unsupported format returns before this point and leaves the current file open. From here
    // on the old file is closed, even if the new one is refused or does not open.
    if (FMultiHandle)
        Close(0);
    if (!createNew && FreeImage_FIFSupportsNoPixels(fif)) {
        // Every page's header first, so that no page is decoded beyond the size limit.
        FIMULTIBITMAP* headers
            = FreeImage_OpenMultiBitmap(fif, fileName.c_str(), FALSE, TRUE, FALSE, flags | FIF_LOAD_NOPIXELS);
        if (headers) {
            std::uint64_t width = 0, height = 0;
            const int count = FreeImage_GetPageCount(headers);
            // The loop ends at the first page over the limit, so width and height still describe
            // that page for the message below. A page that cannot be locked is skipped.
            for (int i = 0; i < count && width * height <= MaxImagePixels; ++i) {
                FIBITMAP* page = FreeImage_LockPage(headers, i);
                if (!page)
                    continue;
                width = FreeImage_GetWidth(page);
                height = FreeImage_GetHeight(page);
                FreeImage_UnlockPage(headers, page, FALSE);
            }
            FreeImage_CloseMultiBitmap(headers, 0);
            if (width * height > MaxImagePixels)
                RefuseSize(width, height);
        }
    }
    FMultiHandle
        = FreeImage_OpenMultiBitmap(fif, fileName.c_str(), createNew ? TRUE : FALSE, readOnly ? TRUE : FALSE,
                                    FKeepCacheInMemory ? TRUE : FALSE, flags);
    return FMultiHandle != nullptr;
}

bool TFreeMultiBitmap::Close(int flags)
{
    // Pages still locked go back unchanged; closing raises no bitmap's OnChange (it also runs
    // from the destructor).
    while (!FLocked.empty())
        GiveBack(**FLocked.begin(), false);
    if (!FMultiHandle)
        return false;
    const bool result = FreeImage_CloseMultiBitmap(FMultiHandle, flags);
    FMultiHandle = nullptr;
    return result;
}

int TFreeMultiBitmap::GetPageCount() const
{
    return FMultiHandle ? FreeImage_GetPageCount(FMultiHandle) : 0;
}

bool TFreeMultiBitmap::LockPage(int index, TFreeBitmap& bitmap)
{
    if (!FMultiHandle)
        return false;
    if (bitmap.FLockedFrom)
        throw EFreeImage("The bitmap still holds a locked page");
    FIBITMAP* page = FreeImage_LockPage(FMultiHandle, index);
    // Replace drops the bitmap's former image and raises its events. When the page could not be
    // locked it gets nullptr, answers False and leaves that image in place.
    if (!bitmap.Replace(page))
        return false;
    bitmap.FLockedFrom = this;
    bitmap.FLockedPage = page;
    FLocked.insert(&bitmap);
    return true;
}

void TFreeMultiBitmap::UnlockPage(TFreeBitmap& bitmap, bool changed)
{
    // A bitmap that holds no page, or one from another file, is left alone and gets no OnChange.
    if (bitmap.FLockedFrom != this)
        return;
    GiveBack(bitmap, changed);
    // The bitmap is already empty here, so a handler sees no image.
    bitmap.Change();
}

void TFreeMultiBitmap::GiveBack(TFreeBitmap& bitmap, bool changed) noexcept
{
    // An image that replaced the page while it was locked (a dither, say) is the bitmap's own.
    const bool replaced = bitmap.FDib && bitmap.FDib != bitmap.FLockedPage;
    if (replaced)
        FreeImage_Unload(bitmap.FDib);
    // The changed flag counts only for edits made in the page itself. After a Dither the bitmap
    // holds a separate image, which is unloaded above, and the page goes back as unchanged even
    // when changed is True.
    FreeImage_UnlockPage(FMultiHandle, bitmap.FLockedPage, changed && !replaced ? TRUE : FALSE);
    bitmap.FDib = nullptr;
    bitmap.FLockedFrom = nullptr;
    bitmap.FLockedPage = nullptr;
    FLocked.erase(&bitmap);
}

} // namespace lark
