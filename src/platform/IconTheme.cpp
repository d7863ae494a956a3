// Icon look-ups in the icon theme folders (fixed-size PNG folders named "<n>x<n>").
#include "platform/IconTheme.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/CorUtils.h"

namespace lark {

// Turns environment variables into an ordered list of icon folders, then searches them for one PNG
// by theme, context and size. The list is rebuilt from the environment on every look-up, and its
// order decides which folder wins. Folders are not checked for existence until the search.
std::vector<std::filesystem::path> IconThemeFolders()
{
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty XDG_DATA_HOME counts as unset, so HOME is tried next.
    if (dataHome && dataHome[0] == '/')
        folders.emplace_back(std::filesystem::path(dataHome) / "icons");
    else if (home && home[0] == '/')
        folders.emplace_back(std::filesystem::path(home) / ".local/share/icons");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const std::string dir = CutFirstToken(dirs, ":");
        if (!dir.empty() && dir[0] == '/')
            folders.emplace_back(std::filesystem::path(dir) / "icons");
    }
    return folders;
}

std::filesystem::path
FindThemeIcon(const std::string& theme, const std::string& context, const std::string& iconName, int pixels)
{
    namespace fs = std::filesystem;
    for (const auto& folder : IconThemeFolders()) {
        const fs::path themeFolder = folder / theme;
        std::error_code ec;
        if (!fs::is_directory(themeFolder, ec))
            continue;
        fs::path best;
        int bestSize = 0;
        for (const auto& entry : fs::directory_iterator(themeFolder, ec)) {
            const std::string dir = entry.path().filename().string();
            int w = 0, h = 0;
            char tail = 0;
            // The trailing %c catches leftovers: "16x16" converts two fields and passes, "16x16@2"
            // converts three and is skipped.
            if (std::sscanf(dir.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w != h || w <= 0)
                continue;
            const fs::path file = entry.path() / context / (iconName + ".png");
            if (!fs::is_regular_file(file, ec))
                continue;
            // Directory order does not matter. For 32 pixels, meeting 16, 64, 48, 24 moves best
            // from 16 to 64 to 48, and 24 is refused.
            const bool better
                = best.empty() || (bestSize < pixels && w > bestSize) || (w >= pixels && w < bestSize);
            if (better) {
                best = file;
                bestSize = w;
            }
        }
        // Folder order beats size: a 16-pixel icon here hides an exact match in a later folder.
        if (!best.empty())
            return best;
    }
    return {};
}

} // namespace lark
