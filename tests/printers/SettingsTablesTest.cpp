// The code tables and mappings of the settings record, the printer status word and the job
// title, as data tables.
#include <gtest/gtest.h>

#include "platform/DevMode.h"
#include "platform/Spooler.h"
#include "printers/WinUtilPrn.h"

namespace lark {
namespace {

// The four orientation codes fold into two stored values: 0 and 2 are portrait, 1 and 3 are
// landscape. The way back yields only 0 or 1, so 2 and 3 do not survive a round trip through the
// record.
TEST(DevModeTables, OrientationBothWays)
{
    const std::pair<int, std::int16_t> written[] = { { 0, DMORIENT_PORTRAIT },
                                                     { 1, DMORIENT_LANDSCAPE },
                                                     { 2, DMORIENT_PORTRAIT },
                                                     { 3, DMORIENT_LANDSCAPE } };
    for (const auto& [orientation, dm] : written)
        EXPECT_EQ(DevModeOrientationOf(orientation), dm) << orientation;
    EXPECT_EQ(OrientationOfDevMode(DMORIENT_PORTRAIT), 0);
    EXPECT_EQ(OrientationOfDevMode(DMORIENT_LANDSCAPE), 1);
    // A stored value that is neither constant reads as portrait, so a damaged record still gives a
    // usable orientation.
    EXPECT_EQ(OrientationOfDevMode(7), 0);
}

// The same duplex setting is stored differently by orientation: 2 becomes DMDUP_VERTICAL in
// portrait and DMDUP_HORIZONTAL in landscape, and 3 does the reverse. Whoever changes the
// orientation of a filled record therefore changes what its duplex value means when read.
TEST(DevModeTables, DuplexFollowsTheOrientationOfTheMomentItIsSetAndRead)
{
    struct TCase
    {
        int Duplex, Orientation;
        std::int16_t Stored;
    };
    // Orientation 3 swaps the edges just as 1 does. Duplex values outside 1 to 3, here -1 and 4,
    // are stored as 0, which is none of the DMDUP constants used above.
    const TCase cases[] = {
        { 1, 0, DMDUP_SIMPLEX },
        { 2, 0, DMDUP_VERTICAL },
        { 3, 0, DMDUP_HORIZONTAL },
        { 1, 1, DMDUP_SIMPLEX },
        { 2, 1, DMDUP_HORIZONTAL },
        { 3, 1, DMDUP_VERTICAL },
        { 2, 3, DMDUP_HORIZONTAL },
        { -1, 0, 0 },
        { 4, 1, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DevModeDuplexOf(c.Duplex, c.Orientation), c.Stored) << c.Duplex << " in " << c.Orientation;
    // Long edge set in landscape is stored as it stands; read back in portrait it is short edge:
    // the record keeps the sheet's edge, not the page's.
    const std::int16_t stored = DevModeDuplexOf(2, 1);
    EXPECT_EQ(DuplexOfDevMode(stored, 1), 2);
    EXPECT_EQ(DuplexOfDevMode(stored, 0), 3);
    // Values that name no duplex mode, 0 and 9, read as 1 (one-sided) in either orientation.
    EXPECT_EQ(DuplexOfDevMode(0, 0), 1);
    EXPECT_EQ(DuplexOfDevMode(9, 1), 1);
}

TEST(DevModeTables, SidesKeywords)
{
    EXPECT_STREQ(SidesOfDuplex(1), "one-sided");
    EXPECT_STREQ(SidesOfDuplex(2), "two-sided-long-edge");
    EXPECT_STREQ(SidesOfDuplex(3), "two-sided-short-edge");
    // A duplex value outside the table falls back to one-sided. It is left out of the loop below
    // because the keyword reads back as 1, not 0.
    EXPECT_STREQ(SidesOfDuplex(0), "one-sided");
    for (int d = 1; d <= 3; ++d)
        EXPECT_EQ(DuplexOfSides(SidesOfDuplex(d)), d);
}

// Width and length are in hundredths of a millimetre: 21590 is 215.9 mm, the 8.5 inches of Letter.
// The code and the name of the row found are both checked, since either could be mistyped alone.
TEST(DevModeTables, PaperCodesOfPwgNames)
{
    const std::tuple<const char*, int, int, int, const char*> cases[] = {
        { "na_letter_8.5x11in", 21590, 27940, 1, "Letter" },
        { "iso_a4_210x297mm", 21000, 29700, 9, "A4" },
        { "na_legal_8.5x14in", 21590, 35560, 5, "Legal" },
        { "jpn_hagaki_100x148mm", 10000, 14800, 43, "Japanese Postcard" },
        // Another name of a size in the table, within a millimetre.
        { "om_a4-ish_210x297mm", 20990, 29704, 9, "A4" },
    };
    for (const auto& [pwg, w, l, code, name] : cases) {
        const TPaperCodeRow* row = FindPaperByPwg(pwg, w, l);
        // ASSERT rather than EXPECT, because the next lines dereference the row.
        ASSERT_NE(row, nullptr) << pwg;
        EXPECT_EQ(row->Code, code) << pwg;
        EXPECT_STREQ(row->Name, name) << pwg;
    }
    // A size that matches no row gives null, so callers have to test the result before using it.
    EXPECT_EQ(FindPaperByPwg("om_odd_50x50mm", 5000, 5000), nullptr);
    // Every code appears once, so that a code names one size.
    const auto& table = PaperCodeTable();
    // Comparing each row with the later ones covers every pair once; a failure prints the name of
    // the earlier row.
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            EXPECT_NE(table[i].Code, table[j].Code) << table[i].Name;
}

// Both keyword tables give 0 for a keyword they do not know, as "nonsense" and "cardstock" show,
// so 0 can never be used as the code of a real tray or medium.
TEST(DevModeTables, TraysAndMediaTypes)
{
    const std::pair<const char*, std::int32_t> bins[]
        = { { "auto", 7 },   { "tray-1", 1 },   { "tray-2", 2 },
            { "manual", 4 }, { "envelope", 5 }, { "nonsense", 0 } };
    for (const auto& [keyword, code] : bins)
        EXPECT_EQ(BinCodeOfKeyword(keyword), code) << keyword;
    const std::pair<const char*, std::uint32_t> types[]
        = { { "stationery", 1 }, { "transparency", 2 }, { "photographic-glossy", 3 }, { "cardstock", 0 } };
    for (const auto& [keyword, code] : types)
        EXPECT_EQ(MediaTypeCodeOfKeyword(keyword), code) << keyword;

    // Several PPD choices may share one keyword (Manual and ManualFeed), and some are renamed
    // outright, such as Upper to "top". LargeCapacity is split at its capitals into lower-case
    // words joined by hyphens.
    const std::pair<const char*, const char*> ppdBins[]
        = { { "Tray1", "tray-1" },      { "Tray2", "tray-2" }, { "Manual", "manual" },
            { "ManualFeed", "manual" }, { "Auto", "auto" },    { "LargeCapacity", "large-capacity" },
            { "Upper", "top" } };
    for (const auto& [choice, keyword] : ppdBins)
        EXPECT_EQ(BinKeywordOfPpdChoice(choice), keyword) << choice;
    EXPECT_EQ(MediaTypeKeywordOfPpdChoice("Plain"), "stationery");
    EXPECT_EQ(MediaTypeKeywordOfPpdChoice("Glossy"), "photographic-glossy");
    // HeavyCardstock takes the same hyphenated form as LargeCapacity above.
    EXPECT_EQ(MediaTypeKeywordOfPpdChoice("HeavyCardstock"), "heavy-cardstock");
}

TEST(DevModeTables, JobOptionsOfARecord)
{
    // The record is landscape with DMDUP_HORIZONTAL, which reads back as duplex 2, so the "sides"
    // expected below is long edge. In portrait the same record would give short edge.
    TDevMode dm;
    dm.dmCopies = 3;
    dm.dmDuplex = DMDUP_HORIZONTAL;
    dm.dmOrientation = DMORIENT_LANDSCAPE;
    dm.dmColor = DMCOLOR_MONOCHROME;
    TJobOptionContext ppd { "iso_a4_210x297mm", "Tray2", "Glossy", true, true };
    // The options are compared as an ordered list, so the sequence matters as well as the content.
    // With both flags true the tray and the medium go out under their PPD names, InputSlot and
    // MediaType.
    const TJobOptions expected = {
        { "media", "iso_a4_210x297mm" },    { "InputSlot", "Tray2" }, { "MediaType", "Glossy" },
        { "sides", "two-sided-long-edge" }, { "copies", "3" },        { "print-color-mode", "monochrome" }
    };
    EXPECT_EQ(JobOptionsOf(dm, ppd), expected);

    TJobOptionContext ipp { "na_letter_8.5x11in", "tray-1", "stationery", false, false };
    // Once the record carries its own width and length, they win over the Letter name in the
    // context. They are in tenths of a millimetre: 1055 by 1480 becomes 105.5x148.0mm in the media
    // name.
    dm.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    dm.dmPaperWidth = 1055;
    dm.dmPaperLength = 1480;
    const auto options = JobOptionsOf(dm, ipp);
    EXPECT_EQ(options.at(0),
              (std::pair<std::string, std::string> { "media", "custom_1055x1480_105.5x148.0mm" }));
    EXPECT_EQ(options.at(1).first, "media-source");
    EXPECT_EQ(options.at(2).first, "media-type");
    // The record still says monochrome, yet with both flags false no colour option is sent.
    for (const auto& [name, value] : options)
        EXPECT_NE(name, "print-color-mode");
}

// Exact halves go to the even neighbour: 612/72 is 8.5 and gives 8, 595*108/72 is 892.5 and gives
// 892, while 7/2 is 3.5 and gives 4. Other fractions round to the nearest, so 842*600/72, about
// 7016.67, gives 7017. Rounding halves upwards would break the first two rows.
TEST(DevModeTables, MulDivRoundsHalvesToEven)
{
    const std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> cases[] = {
        { 612, 1, 72, 8 },
        { 595, 108, 72, 892 },
        { 595, 600, 72, 4958 },
        { 842, 600, 72, 7017 },
        { 21590, 300, 2540, 2550 },
        { 27940, 600, 2540, 6600 },
        { 5, 1, 2, 2 },
        { 7, 1, 2, 4 },
        { -5, 1, 2, -2 },
    };
    for (const auto& [a, b, c, result] : cases)
        EXPECT_EQ(MulDivHalfEven(a, b, c), result) << a << "*" << b << "/" << c;
}

// The status is compared as a whole word, not bit by bit: PAUSED and PAPER_OUT each give 3 alone,
// but together they give 0. The job count matters where the status is 0, turning state 1 into 2.
TEST(PrinterStatus, WholeStatusWordGivesTheState)
{
    const std::tuple<std::uint32_t, int, int> cases[] = {
        { 0, 0, 1 },
        { 0, 3, 2 },
        { PRINTER_STATUS_PAPER_OUT, 0, 3 },
        { PRINTER_STATUS_PAUSED, 0, 3 },
        { PRINTER_STATUS_PRINTING, 0, 2 },
        { PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_OUT, 0, 0 },
        { PRINTER_STATUS_OFFLINE, 0, 0 },
        { PRINTER_STATUS_BUSY, 0, 0 },
    };
    for (const auto& [status, jobs, state] : cases)
        EXPECT_EQ(PrinterStateOfStatus(status, jobs), state) << std::hex << status;
}

// States 3, 4 and 5 are the IPP printer states idle, processing and stopped. The state and the
// reasons each contribute bits that are joined, so a stopped printer with a jam carries both
// PAUSED and PAPER_JAM although no reason says "paused".
TEST(PrinterStatus, StatusWordOfTheSpoolersStateAndReasons)
{
    EXPECT_EQ(StatusOfSpoolerState(3, { "none" }), 0u);
    EXPECT_EQ(StatusOfSpoolerState(4, {}), PRINTER_STATUS_PRINTING);
    EXPECT_EQ(StatusOfSpoolerState(5, { "paused" }), PRINTER_STATUS_PAUSED);
    EXPECT_EQ(StatusOfSpoolerState(3, { "media-empty-error" }), PRINTER_STATUS_PAPER_OUT);
    // Neither reason sets a bit: the first has no counterpart in the status word, and
    // "offline-report" is not treated like the plain "offline" of the next line.
    EXPECT_EQ(StatusOfSpoolerState(3, { "cups-missing-filter-warning", "offline-report" }), 0u);
    EXPECT_EQ(StatusOfSpoolerState(3, { "offline" }), PRINTER_STATUS_OFFLINE);
    EXPECT_EQ(StatusOfSpoolerState(5, { "media-jam-error" }),
              PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_JAM);
}

// Walks the string one character at a time, taking the length from the lead byte and then
// requiring the 10xxxxxx pattern in the bytes that follow.
bool ValidUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A zero length means the byte cannot start a character. Testing i + n against the size
        // keeps the inner loop within the string and rejects a character cut off at the end.
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(SpoolerTitle, IsCutAtACharacterBoundaryWithoutControls)
{
    std::string longTitle;
    for (int i = 0; i < 1000; ++i)
        longTitle += "\xC3\xA9"; // é
    const std::string cut = Spooler::JobTitle(longTitle);
    EXPECT_LE(cut.size(), 255u);
    // Each é takes two bytes, so 127 of them fill 254 bytes; byte 255 would be half a character
    // and is dropped.
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_TRUE(ValidUtf8(cut));

    // The literal is split because "\x7Fd" would be read as one longer hex escape.
    EXPECT_EQ(Spooler::JobTitle("a\tb\r\nc\x7F"
                                "d"),
              "abcd");
    // Each byte that belongs to no valid character becomes one question mark, so two bad bytes
    // give two marks and the text after them is kept.
    EXPECT_EQ(Spooler::JobTitle("bad \xFF\xC3 end"), "bad ?? end");
    EXPECT_EQ(Spooler::JobTitle("\xE2\x82\xAC 5"), "\xE2\x82\xAC 5");
    // An overlong encoding of "/" has the right bit patterns but is still refused, byte by byte.
    EXPECT_EQ(Spooler::JobTitle("\xC0\xAF"), "??");
}

// Windows data type names are sent as CUPS raw data, while a MIME type given by the caller passes
// through unchanged.
TEST(SpoolerFormat, RawDataTypes)
{
    EXPECT_EQ(Spooler::RawDocumentFormat(""), "application/vnd.cups-raw");
    EXPECT_EQ(Spooler::RawDocumentFormat("RAW"), "application/vnd.cups-raw");
    EXPECT_EQ(Spooler::RawDocumentFormat("XPS_PASS"), "application/vnd.cups-raw");
    EXPECT_EQ(Spooler::RawDocumentFormat("application/postscript"), "application/postscript");
}

} // namespace
} // namespace lark
