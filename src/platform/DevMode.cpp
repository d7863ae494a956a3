/*
 * Translates printer settings between Windows integer codes, PPD choice names and the IPP/PWG
 * keywords of the spooler. Lookups walk constant tables from the top, so the first matching row
 * wins. A PPD choice is first turned into a keyword, which can then be looked up for its code.
 * JobOptionsOf combines the pieces for a job: it reads the orientation from the record before the
 * duplex code, because the same code means a different binding edge in portrait and in landscape.
 * No function keeps state between calls apart from the tables, which are built on first use.
 */
#include "platform/DevMode.h"

#include <cstdio>
#include <cstdlib>

#include "common/CorUtils.h"

namespace lark {

namespace {

// "Tray1" → "tray-1", "LargeCapacity" → "large-capacity".
std::string KeywordOfChoice(std::string_view choice)
{
    std::string out;
    for (std::size_t i = 0; i < choice.size(); ++i) {
        const char c = choice[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        // A hyphen goes before a capital that follows a small letter or digit, and before the
        // first digit of a number: "Tray10" gives "tray-10". Runs of capitals stay together. The
        // check of the last character keeps "Tray_1" from getting two hyphens.
        if (i > 0 && !out.empty() && out.back() != '-') {
            const char p = choice[i - 1];
            const bool prevLower = (p >= 'a' && p <= 'z');
            const bool prevDigit = p >= '0' && p <= '9';
            if ((upper && (prevLower || prevDigit)) || (digit && !prevDigit))
                out += '-';
        }
        if (c == '_' || c == ' ')
            out += '-';
        else
            out += LowerCaseAscii(c);
    }
    return out;
}

} // namespace

// The finders return pointers into this table, so it must stay static and unchanged. Inch sizes
// are converted at 2540 hundredths of a millimetre to the inch and rounded: 3.875 in is 9842.5,
// stored as 9843.
const std::vector<TPaperCodeRow>& PaperCodeTable()
{
    // Windows paper codes with the PWG names of the same sizes; names as the Windows drivers
    // show them, so that pages written for either platform find the same papers.
    static const std::vector<TPaperCodeRow> table = {
        { 1, "Letter", "na_letter_8.5x11in", 21590, 27940 },
        { 3, "Tabloid", "na_ledger_11x17in", 27940, 43180 },
        { 5, "Legal", "na_legal_8.5x14in", 21590, 35560 },
        { 6, "Statement", "na_invoice_5.5x8.5in", 13970, 21590 },
        { 7, "Executive", "na_executive_7.25x10.5in", 18415, 26670 },
        { 8, "A3", "iso_a3_297x420mm", 29700, 42000 },
        { 9, "A4", "iso_a4_210x297mm", 21000, 29700 },
        { 11, "A5", "iso_a5_148x210mm", 14800, 21000 },
        { 12, "B4 (JIS)", "jis_b4_257x364mm", 25700, 36400 },
        { 13, "B5 (JIS)", "jis_b5_182x257mm", 18200, 25700 },
        { 14, "Folio", "na_foolscap_8.5x13in", 21590, 33020 },
        { 19, "Envelope #9", "na_number-9_3.875x8.875in", 9843, 22543 },
        { 20, "Envelope #10", "na_number-10_4.125x9.5in", 10478, 24130 },
        { 27, "Envelope DL", "iso_dl_110x220mm", 11000, 22000 },
        { 28, "Envelope C5", "iso_c5_162x229mm", 16200, 22900 },
        { 29, "Envelope C3", "iso_c3_324x458mm", 32400, 45800 },
        { 30, "Envelope C4", "iso_c4_229x324mm", 22900, 32400 },
        { 31, "Envelope C6", "iso_c6_114x162mm", 11400, 16200 },
        { 34, "Envelope B5", "iso_b5_176x250mm", 17600, 25000 },
        { 37, "Envelope Monarch", "na_monarch_3.875x7.5in", 9843, 19050 },
        { 43, "Japanese Postcard", "jpn_hagaki_100x148mm", 10000, 14800 },
        { 70, "A6", "iso_a6_105x148mm", 10500, 14800 },
    };
    return table;
}

// Several keywords may share a code, as "tray-1", "main" and "top" do, which suits the search from
// keyword to code. A search the other way would have to choose among them.
const std::vector<TKeywordCodeRow>& BinCodeTable()
{
    // DMBIN_UPPER 1, LOWER 2, MIDDLE 3, MANUAL 4, ENVELOPE 5, ENVMANUAL 6, AUTO 7, TRACTOR 8,
    // LARGECAPACITY 11.
    static const std::vector<TKeywordCodeRow> table = {
        { 1, "tray-1" },          { 1, "main" },         { 1, "top" },    { 2, "tray-2" },
        { 2, "bottom" },          { 3, "tray-3" },       { 3, "middle" }, { 4, "manual" },
        { 5, "envelope" },        { 6, "by-pass-tray" }, { 7, "auto" },   { 8, "tractor" },
        { 11, "large-capacity" },
    };
    return table;
}

const std::vector<TKeywordCodeRow>& MediaTypeCodeTable()
{
    // DMMEDIA_STANDARD 1, TRANSPARENCY 2, GLOSSY 3.
    static const std::vector<TKeywordCodeRow> table = {
        { 1, "stationery" },
        { 2, "transparency" },
        { 3, "photographic-glossy" },
    };
    return table;
}

const TPaperCodeRow* FindPaperByPwg(std::string_view pwg, int width, int length)
{
    // The names are tried over the whole table first, so an exact name wins over an earlier row of
    // similar size.
    for (const auto& row : PaperCodeTable())
        if (pwg == row.Pwg)
            return &row;
    // Both sides must be within 100 units: 21050 by 29650 finds A4, being 50 off on each side. The
    // sides are not swapped, so 29700 by 21000 finds nothing.
    for (const auto& row : PaperCodeTable())
        if (std::abs(row.Width - width) <= 100 && std::abs(row.Length - length) <= 100)
            return &row;
    return nullptr;
}

// Null for codes without a row, among them DMPAPER_USER, so the result needs a check before use.
const TPaperCodeRow* FindPaperByCode(std::int16_t code)
{
    for (const auto& row : PaperCodeTable())
        if (row.Code == code)
            return &row;
    return nullptr;
}

// The comparison is exact, case included. Codes in the table start at 1, which leaves 0 free to
// mean "not found".
std::int32_t BinCodeOfKeyword(std::string_view keyword)
{
    for (const auto& row : BinCodeTable())
        if (keyword == row.Keyword)
            return row.Code;
    return 0;
}

std::uint32_t MediaTypeCodeOfKeyword(std::string_view keyword)
{
    for (const auto& row : MediaTypeCodeTable())
        if (keyword == row.Keyword)
            return static_cast<std::uint32_t>(row.Code);
    return 0;
}

std::string BinKeywordOfPpdChoice(std::string_view choice)
{
    // These names need a table because the general rule would miss the keywords of BinCodeTable:
    // "Upper" would become "upper" and "ManualFeed" "manual-feed", neither of which has a code.
    // "Tray2" needs no row, as the rule already gives "tray-2".
    static const std::pair<const char*, const char*> special[] = {
        { "Upper", "top" },         { "Lower", "bottom" },      { "Middle", "middle" },
        { "ManualFeed", "manual" }, { "Manual", "manual" },     { "Auto", "auto" },
        { "AutoSelect", "auto" },   { "Envelope", "envelope" }, { "LargeCapacity", "large-capacity" },
    };
    for (const auto& [ppd, keyword] : special)
        if (SameText(choice, ppd))
            return keyword;
    return KeywordOfChoice(choice);
}

std::string MediaTypeKeywordOfPpdChoice(std::string_view choice)
{
    // "Photo" yields a keyword that MediaTypeCodeTable does not hold, so MediaTypeCodeOfKeyword
    // returns 0 for it.
    static const std::pair<const char*, const char*> special[] = {
        { "Plain", "stationery" },
        { "Transparency", "transparency" },
        { "Glossy", "photographic-glossy" },
        { "Photo", "photographic" },
    };
    for (const auto& [ppd, keyword] : special)
        if (SameText(choice, ppd))
            return keyword;
    return KeywordOfChoice(choice);
}

std::int16_t DevModeOrientationOf(int orientation)
{
    return (orientation == 1 || orientation == 3) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
}

// The way back gives only 0 or 1: an orientation of 3 is stored as landscape and returns as 1.
int OrientationOfDevMode(std::int16_t dmOrientation)
{
    return dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0;
}

// The DMDUP codes tell how the binding edge lies on the page as read, the option which edge it is.
// A long edge is vertical in portrait and horizontal in landscape, so the two codes change places.
std::int16_t DevModeDuplexOf(int duplexOption, int orientation)
{
    const bool portrait = orientation == 0;
    switch (duplexOption) {
    case 1:
        return DMDUP_SIMPLEX;
    case 2:
        return portrait ? DMDUP_VERTICAL : DMDUP_HORIZONTAL;
    case 3:
        return portrait ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
    default:
        return 0;
    }
}

// Undoes DevModeDuplexOf when given the same orientation: short edge in landscape is stored as
// DMDUP_VERTICAL and read back as 3. Option 0 does not survive the trip; it returns as 1.
int DuplexOfDevMode(std::int16_t dmDuplex, int orientation)
{
    const bool portrait = orientation == 0;
    switch (dmDuplex) {
    case DMDUP_VERTICAL:
        return portrait ? 2 : 3;
    case DMDUP_HORIZONTAL:
        return portrait ? 3 : 2;
    default:
        return 1;
    }
}

const char* SidesOfDuplex(int duplexOption)
{
    switch (duplexOption) {
    case 2:
        return "two-sided-long-edge";
    case 3:
        return "two-sided-short-edge";
    default:
        return "one-sided";
    }
}

int DuplexOfSides(std::string_view sides)
{
    if (sides == "two-sided-long-edge")
        return 2;
    if (sides == "two-sided-short-edge")
        return 3;
    return 1;
}

std::vector<std::pair<std::string, std::string>> JobOptionsOf(const TDevMode& devMode,
                                                              const TJobOptionContext& context)
{
    std::vector<std::pair<std::string, std::string>> options;
    // One size flag is enough, but both measures must be positive; otherwise the named paper is
    // used, if there is one.
    const bool custom = (devMode.dmFields & (DM_PAPERLENGTH | DM_PAPERWIDTH)) != 0 && devMode.dmPaperWidth > 0
        && devMode.dmPaperLength > 0;
    if (custom) {
        char media[96];
        // 2100 by 2970 tenths gives "custom_2100x2970_210.0x297.0mm". The 16-bit fields keep the
        // longest text at 34 characters, well within the buffer.
        std::snprintf(media, sizeof media, "custom_%dx%d_%d.%dx%d.%dmm", devMode.dmPaperWidth,
                      devMode.dmPaperLength, devMode.dmPaperWidth / 10, devMode.dmPaperWidth % 10,
                      devMode.dmPaperLength / 10, devMode.dmPaperLength % 10);
        options.emplace_back("media", media);
    } else if (!context.MediaPwg.empty()) {
        options.emplace_back("media", context.MediaPwg);
    }
    // Only the option's name depends on HasPpd; the choice is passed on as it stands, so the
    // caller must supply it in the matching vocabulary.
    if (!context.SourceChoice.empty())
        options.emplace_back(context.HasPpd ? "InputSlot" : "media-source", context.SourceChoice);
    if (!context.MediaTypeChoice.empty())
        options.emplace_back(context.HasPpd ? "MediaType" : "media-type", context.MediaTypeChoice);
    const int orientation = OrientationOfDevMode(devMode.dmOrientation);
    options.emplace_back("sides", SidesOfDuplex(DuplexOfDevMode(devMode.dmDuplex, orientation)));
    options.emplace_back("copies", std::to_string(devMode.dmCopies > 0 ? devMode.dmCopies : 1));
    // No orientation-requested: each page of a drawn document already has the size and the
    // orientation it was drawn in, and a filter that turned it again would print it sideways.
    if (context.Color)
        options.emplace_back("print-color-mode",
                             devMode.dmColor == DMCOLOR_MONOCHROME ? "monochrome" : "color");
    return options;
}

// The product a × b must fit in 64 bits, as it is formed before the division.
std::int64_t MulDivHalfEven(std::int64_t a, std::int64_t b, std::int64_t c)
{
    const std::int64_t n = a * b;
    std::int64_t q = n / c;
    std::int64_t r = n % c;
    // Division truncates towards zero, so a negative remainder is moved into 0 to c - 1 and the
    // quotient down by one. For -7 / 2 this turns -3 and -1 into -4 and 1; the tie then stays at
    // the even -4.
    if (r < 0) {
        r += c;
        q -= 1;
    }
    if (2 * r > c || (2 * r == c && (q % 2 != 0)))
        q += 1;
    return q;
}

} // namespace lark
