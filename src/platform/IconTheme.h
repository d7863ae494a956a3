// The desktop's icon themes: where their icons lie on this system. Any thread (reads the
// environment and the file system only).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lark {

// The folders that hold icon themes, most personal first: $XDG_DATA_HOME/icons (else
// ~/.local/share/icons), then <dir>/icons for each absolute folder of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share).
std::vector<std::filesystem::path> IconThemeFolders();

// The PNG file of an icon of the theme in the context's folder ("devices", ...) nearest to a
// square of pixels: the exact size, else the smallest larger one, else the largest smaller one,
// from the first theme folder that has the icon in any size; empty when none has it.
std::filesystem::path
FindThemeIcon(const std::string& theme, const std::string& context, const std::string& iconName, int pixels);

} // namespace lark
