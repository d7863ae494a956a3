// The per-user data folder and the private files in it: folders are made with mode 0700 and files
// are replaced whole and atomically with mode 0600, so that a crash in mid-write leaves either the
// old file or the new one, never a torn one. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lark {

// GetLocalAppDataDir() + GetDataFolderSuffix(): the per-user data folder, ending with "/".
std::string GetDataFolder();

// Creates path and its missing parents, each new one with mode 0700. Throws ELarkError
// ("Cannot create the folder <path>: <reason>") when a part cannot be made or is not a folder.
void ForceFolder(const std::string& path);

// Replaces the file at path with content: a temporary file beside it (mode 0600) is written,
// flushed to disk and renamed over path. On failure the temporary file is removed, path is left as
// it was, and ELarkError ("Cannot write the file <path>: <reason>") is thrown.
void SaveFileAtomic(const std::string& path, std::string_view content);

// The whole content of a file. Throws ELarkError ("Cannot read the file <path>: <reason>").
std::string ReadWholeFile(const std::string& path);

} // namespace lark
