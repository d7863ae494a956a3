// The site permission lists: "allow_list" and "block_list" in the per-user data folder, one site per
// line, and the lookup that decides whether a page, device or link target may use the system.
// Nothing is kept in memory: every lookup reads both files afresh. Called on the GUI thread.
#pragma once

#include <string>
#include <vector>

namespace lark {

// The lookup's results.
inline constexpr int SiteNotListed = 0;
inline constexpr int SiteAllowed = 1;
inline constexpr int SiteBlocked = 2;

// 1 allowed, 2 blocked, 0 not listed, for an origin or device URL, a "host:port" or a Bluetooth
// address. The first candidate (SiteCandidates) found in either list decides, "allow_list" asked
// before "block_list"; lines are compared whole, without regard to case, blank lines never match.
// A site that cannot be parsed or lists that cannot be read give 0; a failing MigrateSiteLists is
// raised.
int CheckSitePermission(const std::string& site);

// The texts looked up for site, in order: the Bluetooth address itself; else, with hostport the
// host plus ":port" when the site names one: hostport, host + ":*", "*" + each "."-suffix of
// hostport, "*" + each "."-suffix of host + ":*" (no wildcards when the host begins with ".").
// Empty when the site has no host. Throws EConvertError for a site ParseURL cannot read.
std::vector<std::string> SiteCandidates(const std::string& site);

// Appends site unchanged as one line to "allow_list" (allowed) or "block_list" and saves the file
// atomically. Throws ELarkError for an empty site or one containing CR or LF (it would add lines
// of its own), and for file errors.
void AddSiteToList(const std::string& site, bool allowed);

// Once: copies "white_list" to "allow_list" and "black_list" to "block_list" when only the old file
// exists (a failed copy is not reported), then creates the new files empty (mode 0600) where they
// still do not exist. Creates the data folder when needed; raises its errors.
void MigrateSiteLists();

// The non-blank lines of the file at path, which is created empty (mode 0600) when it does not
// exist. Lines end with CR LF; a file with bare LF line ends is read as well.
std::vector<std::string> LoadTextFileList(const std::string& path);

} // namespace lark
