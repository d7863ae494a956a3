// Joining a folder and a file name that came from outside (a page, metadata, an archive entry):
// the result always lies inside the folder. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/Errors.h"

namespace lark {

// A name that would lead outside its folder.
class EUnsafePath : public ELarkError
{
public:
    using ELarkError::ELarkError;
    const char* Kind() const noexcept override { return "EUnsafePath"; }
};

// Folder + "/" + name, with "\" in the name taken as a separator (pages written for Windows send
// "sub\a.pdf") and empty and "." components dropped. Throws EUnsafePath
// ("Unsafe file name "<name>": ...") for an empty name, an absolute name, a ".." component, a NUL
// character, or a name that reaches outside the folder through a symbolic link that exists on
// disk already. The folder itself is trusted; it may end in a separator or not.
std::string JoinSafePath(std::string_view folder, std::string_view name);

} // namespace lark
