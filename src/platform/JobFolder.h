// Private folders for job and spool files: each is a 0700 folder of its own under the user's
// private temporary folder, and it is removed with everything in it without following a symbolic
// link, so that a link placed inside never lets the removal reach files elsewhere. Stateless; any
// thread.
#pragma once

#include <string>

namespace lark {

// The user's private temporary folder: "lark-<uid>" in $TMPDIR (else /tmp), mode 0700. Made when
// missing; an existing one must be a real folder of this user with no access for others. Throws
// ELarkError ("Cannot create the folder <path>: <reason>").
std::string GetPrivateTempFolder();

// A new, empty folder with mode 0700 in the private temporary folder, named prefix followed by six
// random characters; nobody can take the name first. Throws ELarkError as above.
std::string MakeJobFolder(const std::string& prefix);

// Removes path with everything in it. Symbolic links are removed themselves, never followed, also
// when path itself is one. A missing path is no error. Throws ELarkError ("Cannot remove <path>:
// <reason>") when something cannot be removed; what can be removed is removed first.
void RemoveJobFolder(const std::string& path);

} // namespace lark
