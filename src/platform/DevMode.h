// The printer settings record: the Windows integer codes that pages and the printer object use
// (paper, bin, media type, orientation, duplex, copies, colour, custom sizes), and the tables that
// map them to the IPP/PWG values and PPD choices of the CUPS spooler. Pure data and functions: may
// be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lark {

// dmFields flags.
constexpr std::uint32_t DM_ORIENTATION = 0x1;
constexpr std::uint32_t DM_PAPERSIZE = 0x2;
constexpr std::uint32_t DM_PAPERLENGTH = 0x4;
constexpr std::uint32_t DM_PAPERWIDTH = 0x8;
constexpr std::uint32_t DM_COPIES = 0x100;
constexpr std::uint32_t DM_DEFAULTSOURCE = 0x200;
constexpr std::uint32_t DM_COLOR = 0x800;
constexpr std::uint32_t DM_DUPLEX = 0x1000;
constexpr std::uint32_t DM_FORMNAME = 0x10000;
constexpr std::uint32_t DM_MEDIATYPE = 0x2000000;

constexpr std::int16_t DMORIENT_PORTRAIT = 1;
constexpr std::int16_t DMORIENT_LANDSCAPE = 2;

constexpr std::int16_t DMDUP_SIMPLEX = 1;
constexpr std::int16_t DMDUP_VERTICAL = 2;
constexpr std::int16_t DMDUP_HORIZONTAL = 3;

constexpr std::int16_t DMCOLOR_MONOCHROME = 1;
constexpr std::int16_t DMCOLOR_COLOR = 2;

// The first code of papers, bins and media types that the printer defines itself; a paper of
// this code is the printer's free ("custom") size.
constexpr std::int16_t DMPAPER_USER = 256;
constexpr std::int16_t DMBIN_USER = 256;
constexpr std::uint32_t DMMEDIA_USER = 256;

// Custom sizes are kept in tenths of a millimetre in 16-bit fields.
constexpr int MaxCustomPaperTenths = 32767;

// The settings record of one printer for this process.
struct TDevMode
{
    std::string dmDeviceName;
    std::uint32_t dmFields = 0;
    std::int16_t dmOrientation = DMORIENT_PORTRAIT;
    std::int16_t dmPaperSize = 0;
    // Tenths of a millimetre; both 0 unless a custom size is set.
    std::int16_t dmPaperLength = 0;
    std::int16_t dmPaperWidth = 0;
    std::int16_t dmCopies = 1;
    std::int16_t dmDefaultSource = 0;
    std::int16_t dmColor = DMCOLOR_COLOR;
    std::int16_t dmDuplex = DMDUP_SIMPLEX;
    std::string dmFormName;
    std::uint32_t dmMediaType = 0;
};

// One row of the paper table: the Windows paper code, its Windows-style name, the PWG media name
// and the size in hundredths of a millimetre.
struct TPaperCodeRow
{
    std::int16_t Code;
    const char* Name;
    const char* Pwg;
    int Width, Length;
};

// One row of the bin and media-type tables: a Windows code and the IPP keyword.
struct TKeywordCodeRow
{
    std::int32_t Code;
    const char* Keyword;
};

const std::vector<TPaperCodeRow>& PaperCodeTable();
const std::vector<TKeywordCodeRow>& BinCodeTable();
const std::vector<TKeywordCodeRow>& MediaTypeCodeTable();

// The row of a PWG media name ("iso_a4_210x297mm"), or of a size within 1 mm of the row's when
// the name is not in the table.
const TPaperCodeRow* FindPaperByPwg(std::string_view pwg, int width, int length);
const TPaperCodeRow* FindPaperByCode(std::int16_t code);

// The bin or media-type code of an IPP keyword ("tray-1", "photographic-glossy"), 0 when it has
// none in the table.
std::int32_t BinCodeOfKeyword(std::string_view keyword);
std::uint32_t MediaTypeCodeOfKeyword(std::string_view keyword);

// The IPP keyword that a PPD choice name stands for ("Tray1" → "tray-1", "Glossy" →
// "photographic-glossy"); the lower-cased name with hyphens where no table row applies.
std::string BinKeywordOfPpdChoice(std::string_view choice);
std::string MediaTypeKeywordOfPpdChoice(std::string_view choice);

// Orientation of the printer object (0 portrait, 1 landscape, 2 and 3 as portrait and
// landscape) to and from dmOrientation.
std::int16_t DevModeOrientationOf(int orientation);
int OrientationOfDevMode(std::int16_t dmOrientation);

// Duplex of the printer object (TDuplexOption: 0 default, 1 simplex, 2 long edge, 3 short edge)
// to dmDuplex under the given orientation; 0 for values that have no entry. And back: any
// dmDuplex other than 1 to 3 reads as simplex (1).
std::int16_t DevModeDuplexOf(int duplexOption, int orientation);
int DuplexOfDevMode(std::int16_t dmDuplex, int orientation);

// The IPP "sides" keyword of a duplex option (1 to 3).
const char* SidesOfDuplex(int duplexOption);
// TDuplexOption (1 to 3) of an IPP "sides" keyword; 1 for anything else.
int DuplexOfSides(std::string_view sides);

// What a job needs to know of the printer's choices to turn a record into job options.
struct TJobOptionContext
{
    // The PWG media name of dmPaperSize, empty when the record has none.
    std::string MediaPwg;
    // The chosen tray and media type as the queue names them: a PPD choice or an IPP keyword.
    std::string SourceChoice, MediaTypeChoice;
    bool HasPpd = false;
    bool Color = true;
};

// The job options of a drawn document: media (or a custom size), tray, media type, sides,
// copies and colour. Orientation is not among them: each page carries its own.
std::vector<std::pair<std::string, std::string>> JobOptionsOf(const TDevMode& devMode,
                                                              const TJobOptionContext& context);

// a × b / c to the nearest integer, halves to the even neighbour, exact (c > 0).
std::int64_t MulDivHalfEven(std::int64_t a, std::int64_t b, std::int64_t c);

} // namespace lark
