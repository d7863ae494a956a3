// The icon-theme look-ups over icon folders made by the test: which folders are searched, and
// which size of an icon is chosen.
#include "platform/IconTheme.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScopedEnv.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

TEST(IconThemeTest, FoldersArePersonalFirstAndAbsoluteOnly)
{
    using TFolders = std::vector<fs::path>;
    // In the second row the relative XDG_DATA_HOME is ignored in favour of .local/share under
    // HOME, and "/a:relative:" keeps only /a, since the relative and the empty entry are dropped.
    // Without HOME there is no personal folder at all, and an empty XDG_DATA_DIRS gives the same
    // two system folders as a null one.
    const struct
    {
        const char* DataHome;
        const char* Home;
        const char* DataDirs;
        TFolders Expected;
    } cases[] = {
        { "/data", "/home/u", "/a:/b", { "/data/icons", "/a/icons", "/b/icons" } },
        { "relative", "/home/u", "/a:relative:", { "/home/u/.local/share/icons", "/a/icons" } },
        { nullptr, nullptr, nullptr, { "/usr/local/share/icons", "/usr/share/icons" } },
        { nullptr,
          "/home/u",
          "",
          { "/home/u/.local/share/icons", "/usr/local/share/icons", "/usr/share/icons" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.DataHome ? c.DataHome : "-") + " " + (c.DataDirs ? c.DataDirs : "-"));
        // These three live until the end of the iteration, so they are in force during the look-up
        // below.
        TScopedEnv dataHome("XDG_DATA_HOME", c.DataHome);
        TScopedEnv home("HOME", c.Home);
        TScopedEnv dataDirs("XDG_DATA_DIRS", c.DataDirs);
        EXPECT_EQ(IconThemeFolders(), c.Expected);
    }
}

// A personal theme with printer in 16, 48, a non-square and a scalable folder, and a system
// theme with printer and printer-network in 32.
class IconThemeSizes : public ::testing::Test
{
protected:
    // HOME is left alone: an absolute XDG_DATA_HOME takes its place, as the first row of the
    // folder test shows.
    IconThemeSizes()
        : FRoot(fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "lark-icon-theme"),
          FDataHome("XDG_DATA_HOME", (FRoot / "home").string()),
          FDataDirs("XDG_DATA_DIRS", (FRoot / "system").string())
    {
        // 24x48 and scalable are decoys: a look-up that read only the first number would pick
        // 24x48 for 24 pixels.
        for (const char* size : { "16x16", "48x48", "24x48", "scalable" })
            Touch("home", size, "printer");
        // An exact 32 in the system theme, which must still lose to the personal 48 when 32 pixels
        // are asked for.
        Touch("system", "32x32", "printer");
        Touch("system", "32x32", "printer-network");
    }
    ~IconThemeSizes() override
    {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }

    void Touch(const char* where, const char* size, const char* name)
    {
        // The theme and the "devices" category must match the arguments that Found() passes. The
        // file holds just the text "png", as the tests compare paths and never load an image.
        const fs::path folder = FRoot / where / "icons" / "Adwaita" / size / "devices";
        fs::create_directories(folder);
        std::ofstream(folder / (std::string(name) + ".png")) << "png";
    }

    // Gives the path relative to FRoot, so the expected values don't depend on TMPDIR; "" means
    // that no icon was found.
    std::string Found(const char* name, int pixels)
    {
        const fs::path file = FindThemeIcon("Adwaita", "devices", name, pixels);
        return file.empty() ? "" : fs::relative(file, FRoot).string();
    }

    // Must stay declared before the two variables below: members are initialized in this order,
    // and both values are built from FRoot.
    fs::path FRoot;
    TScopedEnv FDataHome;
    TScopedEnv FDataDirs;
};

TEST_F(IconThemeSizes, NearestSizeOfTheFirstFolderThatHasTheIcon)
{
    // Larger beats closer: for 24 pixels the choice is 48, though 16 is only 8 away. For 8 pixels
    // both sizes are larger and the smaller of them, 16, wins. The system folder is reached only
    // for printer-network, which the personal theme lacks, and its 32 is taken for 16 pixels.
    const struct
    {
        const char* Name;
        int Pixels;
        const char* Expected;
    } cases[] = {
        { "printer", 16, "home/icons/Adwaita/16x16/devices/printer.png" }, // exact
        { "printer", 24, "home/icons/Adwaita/48x48/devices/printer.png" }, // smallest larger, square only
        { "printer", 32, "home/icons/Adwaita/48x48/devices/printer.png" }, // the personal theme wins
        { "printer", 256, "home/icons/Adwaita/48x48/devices/printer.png" }, // largest smaller
        { "printer", 8, "home/icons/Adwaita/16x16/devices/printer.png" },
        { "printer-network", 16, "system/icons/Adwaita/32x32/devices/printer-network.png" },
        { "scanner", 16, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Found(c.Name, c.Pixels), c.Expected) << c.Name << " " << c.Pixels;
    // An unknown theme gives an empty path as well, not an exception.
    EXPECT_TRUE(FindThemeIcon("NoSuchTheme", "devices", "printer", 16).empty());
}

} // namespace
} // namespace lark
