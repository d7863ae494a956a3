// Images through the FreeImage library: one image (TFreeBitmap), an in-memory file of the library
// (TFreeMemoryIO) and a multi-page file (TFreeMultiBitmap), with what the system does with them:
// format detection by content and by name, size and resolution, grey-scale and rotation into a
// surface the printer canvas draws, black-and-white by dither or threshold, encoding into a
// stream, and the pages of multi-page TIFF files.
//
// The library is linked at build time, so there is nothing to load at run time. Each wrapper owns
// its library handle. Images larger than MaxImagePixels are refused from their header before
// they are decoded. Formats and flags are the library's numbers (-1: not recognised).
//
// Threads: no lock; a wrapper is used by one thread at a time (the GUI thread in the service).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Errors.h"

struct FIBITMAP;
struct FIMEMORY;
struct FIMULTIBITMAP;
typedef struct _cairo_surface cairo_surface_t;

namespace lark {

class TStream;
class TFreeMultiBitmap;

// An image that the library cannot take (too large, a page left locked, nothing to convert).
class EFreeImage : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EFreeImage"; }
};

// 2^28 pixels: a 600-dpi A4 scan (about 35 million) loads, a declared 100000 x 100000 does not.
constexpr std::uint64_t MaxImagePixels = std::uint64_t(1) << 28;

struct TCairoSurfaceDeleter
{
    void operator()(cairo_surface_t* surface) const noexcept;
};
using TCairoSurface = std::unique_ptr<cairo_surface_t, TCairoSurfaceDeleter>;

class TFreeObject
{
public:
    TFreeObject() = default;
    virtual ~TFreeObject() = default;
    TFreeObject(const TFreeObject&) = delete;
    TFreeObject& operator=(const TFreeObject&) = delete;

    virtual bool IsValid() const { return false; }
};

class TFreeMemoryIO;

class TFreeBitmap : public TFreeObject
{
public:
    using TChangeEvent = std::function<void(TFreeBitmap& sender)>;
    using TChangingEvent
        = std::function<void(TFreeBitmap& sender, FIBITMAP*& oldDib, FIBITMAP*& newDib, bool& handled)>;

    TFreeBitmap() = default;
    // A page still locked from a multi-page file is given back unchanged.
    ~TFreeBitmap() override;

    bool IsValid() const override { return FDib != nullptr; }
    FIBITMAP* Dib() const { return FDib; }

    TChangeEvent OnChange;
    TChangingEvent OnChanging;

    // Each answers False for a format that is not recognised or cannot be read, and for data
    // that does not decode; the held image then stays as it was (Load, for an unreadable format)
    // or is empty. A header larger than MaxImagePixels raises EFreeImage.
    bool Load(const std::string& fileName, int flags = 0);
    bool LoadFromMemory(TFreeMemoryIO& memory, int flags = 0);
    // Reads the whole stream from its start.
    bool LoadFromStream(TStream& stream, int flags = 0);
    // Whether a file of that name can be read: by its content when it exists, else by its name.
    static bool CanLoad(const std::string& fileName);
    // By the name's extension only; no file is opened.
    static bool CanLoadByName(const std::string& fileName);

    unsigned GetWidth() const;
    unsigned GetHeight() const;
    // Dots per inch (dots per metre / 100 x 2.54), 0 when the image gives none.
    double GetHorizontalResolution() const;
    double GetVerticalResolution() const;

    // A new surface of the image, turned by angle degrees counter-clockwise and in grey when
    // asked; the held image is not changed. Raises EFreeImage without an image or when the
    // library cannot turn it.
    TCairoSurface ToBitmap(int angle, bool greyScale) const;

    // Turn the image into 1 bit per pixel; False without an image.
    bool Dither(int algorithm);
    bool Threshold(std::uint8_t level);

    bool CanSave(int format) const;
    bool SaveToMemory(int format, TFreeMemoryIO& memory, int flags = 0);
    // Appends the encoded bytes at the stream's current position.
    bool SaveToStream(int format, TStream& stream, int flags = 0);

    // Takes ownership of newDib (none: False); the old image is unloaded unless OnChanging
    // claimed it.
    virtual bool Replace(FIBITMAP* newDib);
    virtual bool DoChanging(FIBITMAP*& oldDib, FIBITMAP*& newDib);
    virtual void Change();

private:
    friend class TFreeMultiBitmap;
    void Unload() noexcept;

    FIBITMAP* FDib = nullptr;
    // While a page of a multi-page file is locked into this bitmap: that file and the page's own
    // handle, which belongs to the file and is given back to it, never unloaded here.
    TFreeMultiBitmap* FLockedFrom = nullptr;
    FIBITMAP* FLockedPage = nullptr;
};

class TFreeMemoryIO : public TFreeObject
{
public:
    // An empty block that grows as it is written.
    TFreeMemoryIO();
    // A block over a copy of data.
    explicit TFreeMemoryIO(std::vector<std::uint8_t> data);
    ~TFreeMemoryIO() override;

    bool IsValid() const override { return FMemoryHandle != nullptr; }
    FIMEMORY* MemoryHandle() const { return FMemoryHandle; }

    int GetFileType() const;
    // Decodes the block from its start; nullptr when it does not decode. The caller owns the
    // image. A header larger than MaxImagePixels raises EFreeImage.
    FIBITMAP* Load(int format, int flags = 0);
    bool Save(int format, FIBITMAP* dib, int flags = 0);
    // The block's bytes, valid while the block lives and is not written.
    bool Acquire(std::uint8_t*& data, std::uint32_t& size);

private:
    std::vector<std::uint8_t> FData;
    FIMEMORY* FMemoryHandle = nullptr;
};

class TFreeMultiBitmap : public TFreeObject
{
public:
    explicit TFreeMultiBitmap(bool keepCacheInMemory = false);
    // Gives back pages still locked, then closes the file.
    ~TFreeMultiBitmap() override;

    bool IsValid() const override { return FMultiHandle != nullptr; }
    FIMULTIBITMAP* MultiHandle() const { return FMultiHandle; }
    bool KeepCacheInMemory() const { return FKeepCacheInMemory; }

    // Opens TIFF, ICO and GIF files only; False for any other format. A page larger than
    // MaxImagePixels raises EFreeImage.
    bool Open(const std::string& fileName, bool createNew, bool readOnly, int flags = 0);
    // Gives back pages still locked, then closes.
    bool Close(int flags = 0);
    int GetPageCount() const;
    // Locks a page into bitmap; False when it cannot be locked. Raises EFreeImage when bitmap
    // still holds a locked page.
    bool LockPage(int index, TFreeBitmap& bitmap);
    void UnlockPage(TFreeBitmap& bitmap, bool changed);

private:
    friend class TFreeBitmap;
    // Returns a locked page to the file without raising the bitmap's OnChange.
    void GiveBack(TFreeBitmap& bitmap, bool changed) noexcept;

    FIMULTIBITMAP* FMultiHandle = nullptr;
    bool FKeepCacheInMemory;
    std::set<TFreeBitmap*> FLocked;
};

} // namespace lark
