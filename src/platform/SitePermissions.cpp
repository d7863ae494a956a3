/*
 * Decides whether a site is allowed, blocked or not listed by comparing an ordered series of
 * candidate texts with the lines of two files in the data folder. A lookup first brings over lists
 * kept under their older names, then builds the candidates, starting with the exact host and port,
 * and stops at the first one found in either list. Adding a site reads one list, appends a line
 * and writes the whole file back. The files are the only state shared between calls, so a lookup
 * sees what an earlier addition saved.
 */
#include "platform/SitePermissions.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/UrlParser.h"
#include "platform/PrivateFiles.h"

namespace lark {

namespace {

const char* const AllowListName = "allow_list";
const char* const BlockListName = "block_list";

bool FileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Creates an empty file with mode 0600 unless one exists; an existing file is left as it is.
void CreateEmptyFile(const std::string& path)
{
    // O_EXCL makes the check and the creation one step: a file that appears in the meantime gives
    // EEXIST, which counts as success, and its content is kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST)
        throw ELarkError("Cannot create the file " + path + ": " + std::strerror(errno));
}

void MigrateList(const std::string& folder, const char* oldName, const char* newName)
{
    const std::string oldPath = folder + oldName;
    const std::string newPath = folder + newName;
    // Once the new list exists the old one is no longer read, so later edits to the old file have
    // no effect and entries in the new one are not overwritten.
    if (FileExists(oldPath) && !FileExists(newPath)) {
        try {
            SaveFileAtomic(newPath, ReadWholeFile(oldPath));
        } catch (const ELarkError&) {
            // The new list then starts empty.
        }
    }
    CreateEmptyFile(newPath);
}

std::vector<std::string> SplitLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // A last line without a line break still counts; start then passes the end of the content
        // and the loop stops.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // Removes the CR of a CR LF pair before the blank test, so "a\r\n\r\nb" gives just "a" and
        // "b".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool ListHolds(const std::vector<std::string>& lowerLines, const std::string& lowerCandidate)
{
    for (const std::string& line : lowerLines)
        if (line == lowerCandidate)
            return true;
    return false;
}

std::vector<std::string> LowerLines(std::vector<std::string> lines)
{
    for (std::string& line : lines)
        line = LowerCaseAscii(std::move(line));
    return lines;
}

} // namespace

std::vector<std::string> SiteCandidates(const std::string& site)
{
    // No line of a list can hold a line break, so such a site has nothing to match.
    if (site.find_first_of("\r\n") != std::string::npos)
        return {};
    // Tested before the URL parser, since the colons of an address would otherwise be read as part
    // of a URL.
    if (IsMACAddress(site))
        return { site };
    const TURLParts parts = ParseURL(site, false);
    const std::string& host = parts.Host;
    if (host.empty())
        return {};
    const std::string hostPort = parts.Port != 0 ? host + ":" + std::to_string(parts.Port) : host;

    std::vector<std::string> candidates { LowerCaseAscii(hostPort), LowerCaseAscii(host + ":*") };
    // Each pass cuts at the next dot. For "a.example.com:8080" the list is "a.example.com:8080",
    // "a.example.com:*", "*.example.com:8080", "*.com:8080", "*.example.com:*", "*.com:*". A host
    // without a dot keeps just the first two.
    if (hostPort.front() != '.')
        for (std::size_t dot = hostPort.find('.'); dot != std::string::npos;
             dot = hostPort.find('.', dot + 1))
            candidates.push_back(LowerCaseAscii("*" + hostPort.substr(dot)));
    if (host.front() != '.')
        for (std::size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
            candidates.push_back(LowerCaseAscii("*" + host.substr(dot) + ":*"));
    return candidates;
}

int CheckSitePermission(const std::string& site)
{
    // Stands outside the try block so that its errors reach the caller, and before the reads so
    // that both files exist by then.
    MigrateSiteLists();
    try {
        const std::vector<std::string> candidates = SiteCandidates(site);
        if (candidates.empty())
            return SiteNotListed;
        const std::string folder = GetDataFolder();
        const std::vector<std::string> allowed
            = LowerLines(SplitLines(ReadWholeFile(folder + AllowListName)));
        const std::vector<std::string> blocked
            = LowerLines(SplitLines(ReadWholeFile(folder + BlockListName)));
        // The lines are lowered, so every candidate is too: a Bluetooth address comes as the
        // device reports it, in upper case.
        for (const std::string& candidate : candidates) {
            const std::string lower = LowerCaseAscii(candidate);
            // Candidate order outranks list order: with "*.example.com:*" allowed and
            // "a.example.com:*" blocked, the site "a.example.com" is blocked, because its second
            // candidate is found before the wildcard is tried. A line present in both lists counts
            // as allowed.
            if (ListHolds(allowed, lower))
                return SiteAllowed;
            if (ListHolds(blocked, lower))
                return SiteBlocked;
        }
    } catch (const std::exception&) {
        // An unreadable site or list counts as not listed.
    }
    return SiteNotListed;
}

void AddSiteToList(const std::string& site, bool allowed)
{
    if (site.empty() || site.find_first_of("\r\n") != std::string::npos)
        throw ELarkError("Invalid site: a site is one line of text");
    const std::string folder = GetDataFolder();
    ForceFolder(folder);
    const std::string path = folder + (allowed ? AllowListName : BlockListName);
    std::vector<std::string> lines = LoadTextFileList(path);
    lines.push_back(site);
    // The whole list is written again, so blank lines disappear and bare LF line ends become CR
    // LF. A site already listed is added a second time, which does not change a lookup.
    std::string content;
    for (const std::string& line : lines)
        content += line + "\r\n";
    SaveFileAtomic(path, content);
}

void MigrateSiteLists()
{
    const std::string folder = GetDataFolder();
    ForceFolder(folder);
    MigrateList(folder, "white_list", AllowListName);
    MigrateList(folder, "black_list", BlockListName);
}

std::vector<std::string> LoadTextFileList(const std::string& path)
{
    CreateEmptyFile(path);
    return SplitLines(ReadWholeFile(path));
}

} // namespace lark
