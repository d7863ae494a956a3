// Fuzzes the site permission lookup through its public functions. The input is a site, then a NUL
// byte, then the raw text of a list. The lookup must never raise, must answer "allowed" (or, with the
// same text as block list, "blocked") exactly when a line of the list equals one of the site's
// candidates without regard to case, and a site added to a list must come back as its last line
// and decide the lookup. A violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SitePermissions.h"

namespace {

std::string Folder;

[[noreturn]] void Violation(const char* what, const std::string& site, const std::string& detail)
{
    std::fprintf(stderr, "fuzz invariant violated: %s\n  site: %s\n  %s\n", what, site.c_str(),
                 detail.c_str());
    std::abort();
}

void RemoveFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
}

void WriteList(const char* name, const std::string& content)
{
    std::ofstream(lark::GetDataFolder() + name, std::ios::binary | std::ios::trunc) << content;
}

// Whether a line of the list at name equals a candidate, without regard to case.
bool ListMatches(const char* name, const std::vector<std::string>& candidates)
{
    for (const std::string& line : lark::LoadTextFileList(lark::GetDataFolder() + name))
        for (const std::string& candidate : candidates)
            if (lark::LowerCaseAscii(line) == lark::LowerCaseAscii(candidate))
                return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The lists live in a private data folder of this run, removed at exit.
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/lark-fuzz-sites-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    Folder = pattern;
    ::setenv("HOME", Folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Folder + "/data").c_str(), 1);
    std::atexit(RemoveFolder);
    lark::MigrateSiteLists();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string site = input.substr(0, split);
    const std::string list = split == std::string::npos ? "" : input.substr(split + 1);

    std::vector<std::string> candidates;
    try {
        candidates = lark::SiteCandidates(site);
    } catch (const lark::EConvertError&) {
        // Not a site: the lookup answers "not listed", whatever the lists hold.
    }
    for (const std::string& candidate : candidates)
        if (candidate.empty() || candidate.find_first_of("\r\n") != std::string::npos)
            Violation("a candidate that no line can equal", site, candidate);

    // The same text as allow list, then as block list.
    const struct
    {
        const char* Listed;
        const char* Empty;
        int Answer;
    } sides[] = { { "allow_list", "block_list", lark::SiteAllowed },
                  { "block_list", "allow_list", lark::SiteBlocked } };
    for (const auto& side : sides) {
        WriteList(side.Listed, list);
        WriteList(side.Empty, "");
        const int answer = lark::CheckSitePermission(site);
        const int expected = ListMatches(side.Listed, candidates) ? side.Answer : lark::SiteNotListed;
        if (answer != expected)
            Violation("the lookup disagrees with the list", site,
                      std::string(side.Listed) + " answer " + std::to_string(answer) + ", expected "
                          + std::to_string(expected));
    }

    // Adding: the site comes back unchanged as the last line; its first candidate in the allow list
    // allows it, ahead of the same candidate in the block list.
    WriteList("allow_list", "");
    WriteList("block_list", "");
    if (!site.empty() && site.find_first_of("\r\n") == std::string::npos) {
        lark::AddSiteToList(site, false);
        const std::vector<std::string> lines = lark::LoadTextFileList(lark::GetDataFolder() + "block_list");
        if (lines.empty() || lines.back() != site)
            Violation("an added site does not come back as its line", site,
                      lines.empty() ? "" : lines.back());
    } else {
        try {
            lark::AddSiteToList(site, false);
            Violation("a site of no line or several lines was added", site, "");
        } catch (const lark::ELarkError&) {
        }
    }
    if (!candidates.empty()) {
        lark::AddSiteToList(candidates.front(), false);
        lark::AddSiteToList(candidates.front(), true);
        if (lark::CheckSitePermission(site) != lark::SiteAllowed)
            Violation("an allowed candidate does not allow its site", site, candidates.front());
    }
    return 0;
}
