/*
 * Checks how paper names of the form Custom.WIDTHxHEIGHT with an optional unit are recognised,
 * parsed and converted between units. The same texts go to IsCustomPaperSize and to the
 * constructor, so the two must agree: what one refuses, the other answers with an ELarkError.
 * ConvertTo changes the object in place, which is why later expectations in a test build on the
 * conversions before them.
 */
#include "jobs/CustomPaperSize.h"

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

struct TPaperCase
{
    std::string Text;
    double Width, Height;
    TPaperUnit Unit;
};

TEST(CustomPaperSizeTest, CustomPaperNamesAndTheirSizes)
{
    // A name without a unit is in inches. The numbers are compared exactly, so parsing must give
    // the same double as the literal, also with leading and trailing zeros (007.50 is 7.5).
    const std::vector<TPaperCase> cases = {
        { "Custom.210x297mm", 210, 297, TPaperUnit::puMillimetre },
        { "Custom.21x29.7cm", 21, 29.7, TPaperUnit::puCentimetre },
        { "Custom.8.5x11", 8.5, 11, TPaperUnit::puInch },
        { "Custom.4x6in", 4, 6, TPaperUnit::puInch },
        { "Custom.0x0", 0, 0, TPaperUnit::puInch },
        { "Custom.007.50x0.25mm", 7.5, 0.25, TPaperUnit::puMillimetre },
    };
    for (const TPaperCase& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_TRUE(IsCustomPaperSize(c.Text));
        const TCustomPaperSize paper(c.Text);
        EXPECT_EQ(paper.Width, c.Width);
        EXPECT_EQ(paper.Height, c.Height);
        EXPECT_EQ(paper.Unit, c.Unit);
    }
}

TEST(CustomPaperSizeTest, TextsThatAreNoCustomPaper)
{
    // The last text needs its length of 13: "Custom.1x1" has 10 characters, then come the zero
    // byte and "mm". Built from the bare literal it would end at the zero byte and be a valid
    // name.
    const std::vector<std::string> texts = {
        "custom.210x297mm",
        "Custom.210x297MM",
        "Custom.210 x 297mm",
        "Custom.210X297mm",
        "Custom.210x297pt",
        "Custom..5x3",
        "Custom.5.x3",
        "Custom.1x1\n",
        " Custom.1x1",
        "Custom.1x1 ",
        "",
        "Custom.",
        "Custom.x3",
        "Custom.3x",
        "Custom.1x2mmm",
        "Custom.1x2m",
        "Custom.-1x2",
        "Custom.1,5x2",
        "Custom.1.2.3x4",
        "A4",
        std::string("Custom.1x1\0mm", 13),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(IsCustomPaperSize(text));
        try {
            TCustomPaperSize paper(text);
            // Reached only when the constructor did not throw; the failure is recorded and the
            // loop goes on with the next text.
            ADD_FAILURE() << "accepted";
        } catch (const ELarkError& e) {
            EXPECT_STREQ(e.what(), "Invalid custom paper format");
        }
    }
}

TEST(CustomPaperSizeTest, HugeAndTinyNumbersStillMatch)
{
    // The range check belongs to the rounding into printer units; the name itself is valid.
    const TCustomPaperSize huge("Custom." + std::string(400, '9') + "x1");
    // 400 nines are beyond the largest double (about 1.8e308) and become infinity. The tiny width
    // below, about 1e-401, is under the smallest one and becomes 0.
    EXPECT_TRUE(std::isinf(huge.Width));
    const TCustomPaperSize tiny("Custom.0." + std::string(400, '0') + "1x1");
    EXPECT_EQ(tiny.Width, 0.0);
    // A matcher that recursed once per character could run out of stack on a name of this length.
    EXPECT_TRUE(IsCustomPaperSize("Custom." + std::string(100000, '1') + "x1"));
}

TEST(CustomPaperSizeTest, NumbersIgnoreTheLocale)
{
    // Copied into a string because the returned text may be overwritten by the next setlocale
    // call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // Parsed while the comma is the decimal sign: a conversion that follows the locale would stop
    // at the point and read 8 instead of 8.5.
    const TCustomPaperSize paper("Custom.8.5x11");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(paper.Width, 8.5);
    EXPECT_EQ(paper.Height, 11);
}

TEST(CustomPaperSizeTest, Conversions)
{
    TCustomPaperSize a4("Custom.210x297mm");
    EXPECT_EQ(&a4.ConvertTo(TPaperUnit::puInch), &a4);
    EXPECT_EQ(a4.Unit, TPaperUnit::puInch);
    EXPECT_NEAR(a4.Width, 8.26771653543307, 1e-12);
    EXPECT_NEAR(a4.Height, 11.6929133858268, 1e-12);
    // The way back is compared with a tolerance, since 210 / 25.4 has no exact double and the
    // rounding error comes along.
    a4.ConvertTo(TPaperUnit::puMillimetre);
    EXPECT_NEAR(a4.Width, 210, 1e-9);
    EXPECT_NEAR(a4.Height, 297, 1e-9);
    EXPECT_EQ(a4.Unit, TPaperUnit::puMillimetre);

    TCustomPaperSize letter("Custom.8.5x11");
    letter.ConvertTo(TPaperUnit::puCentimetre);
    EXPECT_EQ(letter.Unit, TPaperUnit::puCentimetre);
    EXPECT_NEAR(letter.Width, 21.59, 1e-12);
    EXPECT_NEAR(letter.Height, 27.94, 1e-12);
    letter.ConvertTo(TPaperUnit::puInch);
    EXPECT_NEAR(letter.Width, 8.5, 1e-12);
    letter.ConvertTo(TPaperUnit::puMillimetre);
    EXPECT_NEAR(letter.Width, 215.9, 1e-9);
    letter.ConvertTo(TPaperUnit::puCentimetre);
    EXPECT_NEAR(letter.Width, 21.59, 1e-12);

    TCustomPaperSize mm("Custom.210x297mm");
    mm.ConvertTo(TPaperUnit::puCentimetre);
    // Exact on purpose: 297 / 10 gives the double 29.7, while 297 * 0.1 would give
    // 29.700000000000003.
    EXPECT_EQ(mm.Width, 21);
    EXPECT_EQ(mm.Unit, TPaperUnit::puCentimetre);
    // Converting to the unit the size already has must change nothing; dividing again would give
    // 2.1.
    mm.ConvertTo(TPaperUnit::puCentimetre);
    EXPECT_EQ(mm.Width, 21);
    EXPECT_EQ(mm.Height, 29.7);
}

TEST(CustomPaperSizeTest, ReverseStringList)
{
    const std::vector<std::string> list = { "1", "2", "3" };
    EXPECT_EQ(ReverseStringList(list), (std::vector<std::string> { "3", "2", "1" }));
    // The result is a new list; the argument keeps its order.
    EXPECT_EQ(list, (std::vector<std::string> { "1", "2", "3" }));
    EXPECT_TRUE(ReverseStringList({}).empty());
}

} // namespace
} // namespace lark
