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

// Narrows the permission bits of the file or folder at path to those in mode (a folder of 0755
// becomes 0700 under 0700); never widens them. A missing path or a symbolic link is left alone.
// Throws ELarkError ("Cannot change the permissions of <path>: <reason>").
void NarrowPermissions(const std::string& path, unsigned mode);

// Replaces the file at path with content: a temporary file beside it (path + "." + six letters or
// digits, mode 0600, locked while it is written) is written, flushed to disk and renamed over path.
// On failure the temporary file is removed, path is left as it was, and ELarkError ("Cannot write
// the file <path>: <reason>") is thrown.
void SaveFileAtomic(const std::string& path, std::string_view content);

// Writes content to a new file at path (mode 0600) only when there is none yet, through a
// temporary file as SaveFileAtomic does; false when there was one, which then stays as it was.
// Throws ELarkError ("Cannot write the file <path>: <reason>").
bool SaveFileExclusive(const std::string& path, std::string_view content);

// Removes the temporary files of path that a writer killed in mid-write left behind: files of ours
// beside path with the temporary name and mode 0600 that no live writer holds. Never throws.
void RemoveStaleCopies(const std::string& path);

// The whole content of a file. Throws ELarkError ("Cannot read the file <path>: <reason>").
std::string ReadWholeFile(const std::string& path);

} // namespace lark
