// The printer icon cache and its default source: the spooler's queues with the desktop theme's
// printer icons, scaled with cairo.
#include "printers/PrinterIcons.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/Base64.h"
#include "common/CorUtils.h"
#include "platform/CairoHandles.h"
#include "platform/IconTheme.h"
#include "platform/Spooler.h"

namespace lark {

namespace {

// Each picture is stored once and shared. PrinterIconNames and PrinterIconIndexes run in parallel:
// entry i of the second is the position in PrinterIcons of the icon for name i. Three printers of
// which the first and last look alike give two icons and the indexes 0, 1, 0.
struct TIconCache
{
    std::vector<std::string> PrinterIcons;
    std::vector<std::string> PrinterIconNames;
    std::vector<std::size_t> PrinterIconIndexes;
};

// A null pointer means that nothing is loaded. The reference lets LoadPrinterIcons create the
// cache and FreePrinterIcons drop it.
std::unique_ptr<TIconCache>& IconCache()
{
    static std::unique_ptr<TIconCache> cache;
    return cache;
}

// While this function object is empty, LoadPrinterIcons falls back to SpoolerPrinterIcons.
TPrinterIconSource& IconSource()
{
    static TPrinterIconSource source;
    return source;
}

int IconPixels(std::int32_t sizeCode)
{
    switch (sizeCode) {
    case 1:
        return 16;
    case 3:
        return 48;
    case 4:
        return 256;
    default:
        return 32;
    }
}

// Cairo hands over the PNG in pieces, so each call appends to the vector that RenderThemeIcon
// passed as the closure.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::vector<std::uint8_t>*>(closure)->insert(
        static_cast<std::vector<std::uint8_t>*>(closure)->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The icon drawn transparent on a square of pixels, as a PNG file; empty when the theme has
// no such icon or it cannot be read.
std::vector<std::uint8_t> RenderThemeIcon(const std::string& iconName, int pixels)
{
    const std::filesystem::path file = FindThemeIcon("Adwaita", "devices", iconName, pixels);
    if (file.empty())
        return {};
    TCairoSurfaceHandle source(cairo_image_surface_create_from_png(file.c_str()));
    if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS)
        return {};
    const int w = cairo_image_surface_get_width(source.get());
    const int h = cairo_image_surface_get_height(source.get());
    if (w <= 0 || h <= 0)
        return {};
    TCairoSurfaceHandle target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
    {
        TCairoHandle cr(cairo_create(target.get()));
        // Each axis has its own factor, so the image fills the whole square: 64 x 64 drawn at 32
        // pixels scales by 0.5. The scale must come before the source is set, because cairo fixes
        // a source to the user space in force at that moment.
        cairo_scale(cr.get(), static_cast<double>(pixels) / w, static_cast<double>(pixels) / h);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        // The filter belongs to the source pattern, so it can only be set once the surface has
        // become the source.
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);
        cairo_paint(cr.get());
    }
    std::vector<std::uint8_t> png;
    if (cairo_surface_write_to_png_stream(target.get(), AppendPng, &png) != CAIRO_STATUS_SUCCESS)
        return {};
    return png;
}

// Either sign is enough: the remote bit of the printer type, or a device URI whose scheme is in
// the list. A local "usb:" device without the bit is not a network queue.
bool IsNetworkQueue(const TSpoolerDestination& d)
{
    constexpr int PrinterTypeRemote = 0x2;
    if (d.PrinterType & PrinterTypeRemote)
        return true;
    const std::string scheme = TextBefore(d.DeviceUri, ":");
    for (const char* s : { "ipp", "ipps", "http", "https", "socket", "lpd", "smb", "dnssd" })
        if (scheme == s)
            return true;
    return false;
}

} // namespace

std::vector<TPrinterIconItem> SpoolerPrinterIcons(int pixels)
{
    std::vector<TPrinterIconItem> items;
    // A queue whose icon cannot be rendered still gets an item, with an empty Png;
    // LoadPrinterIcons takes that as its stop mark.
    for (const auto& d : Spooler::ListDestinations())
        items.push_back(
            { d.Name, RenderThemeIcon(IsNetworkQueue(d) ? "printer-network" : "printer", pixels) });
    return items;
}

void SetPrinterIconSource(TPrinterIconSource source)
{
    IconSource() = std::move(source);
}

void LoadPrinterIcons(std::int32_t sizeCode)
{
    // The old content goes before the source is asked. When the spooler fails, the cache is
    // therefore present but empty, and look-ups answer "" rather than icons of an earlier size.
    auto& cache = IconCache();
    if (!cache)
        cache = std::make_unique<TIconCache>();
    *cache = TIconCache();
    const int pixels = IconPixels(sizeCode);
    std::vector<TPrinterIconItem> items;
    try {
        items = IconSource() ? IconSource()(pixels) : SpoolerPrinterIcons(pixels);
    } catch (const ESpoolerError&) {
        // A spooler that cannot be asked lists no printers.
        return;
    }
    for (const auto& item : items) {
        // Printers before this one keep their icons; those after it are not entered, and looking
        // them up gives "".
        if (item.Png.empty())
            return;
        const std::string icon = EncodeBase64(item.Png.data(), item.Png.size());
        // Equal pictures have equal Base64 text, so comparing the text finds an icon that is
        // already stored. An insertion can move the vector's storage, which is why the iterator is
        // taken anew from insert and only its index is kept.
        auto it = std::find(cache->PrinterIcons.begin(), cache->PrinterIcons.end(), icon);
        if (it == cache->PrinterIcons.end())
            it = cache->PrinterIcons.insert(cache->PrinterIcons.end(), icon);
        cache->PrinterIconNames.push_back(item.DisplayName);
        cache->PrinterIconIndexes.push_back(static_cast<std::size_t>(it - cache->PrinterIcons.begin()));
    }
}

std::string GetPrinterIconBase64(const std::string& printerName)
{
    const auto& cache = IconCache();
    if (!cache || cache->PrinterIcons.empty())
        return "";
    const auto& names = cache->PrinterIconNames;
    // The size of the list stands for "not found". Both loops run only while it holds, so the
    // first of several matching printers wins.
    std::size_t found = names.size();
    if (printerName.rfind("\\\\", 0) == 0) {
        // The search starts behind the two leading backslashes. For "\\srv\Laser" it stops at 5,
        // giving the server "srv" and the printer "Laser", which match a display name such as
        // "Laser on srv". A result of 2 means an empty server name.
        const std::size_t slash = printerName.find('\\', 2);
        if (slash == std::string::npos || slash == 2)
            return "";
        const std::string server = printerName.substr(2, slash - 2);
        const std::string printer = printerName.substr(slash + 1);
        for (std::size_t i = 0; i < names.size() && found == names.size(); ++i)
            if (names[i].find(printer + " ") != std::string::npos
                && names[i].find(" " + server) != std::string::npos)
                found = i;
    } else {
        for (std::size_t i = 0; i < names.size() && found == names.size(); ++i)
            if (SameText(names[i], printerName))
                found = i;
    }
    if (found == names.size())
        return "";
    return cache->PrinterIcons.at(cache->PrinterIconIndexes.at(found));
}

void FreePrinterIcons()
{
    IconCache().reset();
}

} // namespace lark
