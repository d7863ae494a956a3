// The printer icon cache of the pages: each printer's icon as the Base64 text of a PNG image,
// from the spooler's queues and the desktop icon theme, or from a source that tests set.
//
// Threads: GUI thread only (the cache and the source have no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lark {

// The printer icon cache. Size codes: 1 small (16 pixels), 2 large (32), 3 extra large (48),
// 4 jumbo (256); any other code is large. LoadPrinterIcons empties the cache and fills it from
// the icon source, an icon as the Base64 text of a PNG image of that size; a printer without
// an icon ends the loading. GetPrinterIconBase64 finds a printer's icon by its name (case
// ignored; "\\server\printer" names by the display name containing "printer " and " server"),
// "" when there is none or nothing is loaded.
void LoadPrinterIcons(std::int32_t sizeCode);
std::string GetPrinterIconBase64(const std::string& printerName);
void FreePrinterIcons();

// One printer of the icon source: its display name and its icon as a PNG file (empty when it
// has no icon).
struct TPrinterIconItem
{
    std::string DisplayName;
    std::vector<std::uint8_t> Png;
};
// Gives the printers, in enumeration order, with icons of pixels x pixels.
using TPrinterIconSource = std::function<std::vector<TPrinterIconItem>(int pixels)>;
// The default source: the spooler's queues, each with the "printer" icon of the desktop icon
// theme (Adwaita), "printer-network" for queues whose device is reached over the network.
std::vector<TPrinterIconItem> SpoolerPrinterIcons(int pixels);
// Replaces the source (tests); an empty function restores the default.
void SetPrinterIconSource(TPrinterIconSource source);

} // namespace lark
