// The font families: the list the GUI's own font database gives on this machine, and the merging
// and ordering rules on lists made up for them.
#include "platform/FontList.h"

#include <algorithm>
#include <string>
#include <vector>

#include <QFontDatabase>
#include <QStringList>
#include <gtest/gtest.h>

namespace lark {
namespace {

// The pages fill their font menus from this list; it must be the one a GUI program shows.
TEST(FontList, TheGuiFontDatabaseListsTheSameFamilies)
{
    std::vector<std::string> gui;
    for (const QString& family : QFontDatabase::families())
        gui.push_back(family.toStdString());
    const std::vector<std::string> ours = GetFontFamilies();
    EXPECT_EQ(ours, gui);
    // The test image has the DejaVu fonts (fonts-dejavu-core).
    EXPECT_NE(std::find(ours.begin(), ours.end(), "DejaVu Sans"), ours.end());
}

TEST(FontList, FamiliesAreMergedWithoutRegardToCaseAndSorted)
{
    const struct
    {
        const char* Name;
        std::vector<TFontFace> Fonts;
        std::vector<std::string> Families;
    } rows[] = {
        { "no fonts: the generic families", {}, { "Monospace", "Sans Serif", "Serif" } },
        { "each family once, case ignored in the order",
          { { "zeta", "" },
            { "Alpha", "" },
            { "beta", "" },
            { "Alpha", "" },
            { "", "" },
            { "DejaVu Sans", "" } },
          { "Alpha", "beta", "DejaVu Sans", "Monospace", "Sans Serif", "Serif", "zeta" } },
        { "the first spelling of a family stays",
          { { "Noto SANS", "GOOG" }, { "noto sans", "GOOG" }, { "Noto Sans", "goog" } },
          { "Monospace", "Noto SANS", "Sans Serif", "Serif" } },
        { "a family of two foundries is listed for each, in the order met",
          { { "Nimbus Sans", "urw" }, { "Nimbus Sans", "UKWN" }, { "Nimbus Sans", "urw" }, { "Arial", "" } },
          { "Arial", "Monospace", "Nimbus Sans [urw]", "Nimbus Sans [UKWN]", "Sans Serif", "Serif" } },
        { "a generic family installed as a font of no foundry",
          { { "serif", "" }, { "Monospace", "" } },
          { "Monospace", "Sans Serif", "serif" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SortFontFamilies(row.Fonts), row.Families);
    }
}

} // namespace
} // namespace lark
