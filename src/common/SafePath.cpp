// Joining outside names to a folder without letting them leave it.
#include "common/SafePath.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace lark {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Refuse(std::string_view name, const char* why)
{
    throw EUnsafePath("Unsafe file name \"" + std::string(name) + "\": " + why);
}

// Whether path lies inside (or is) base; both are absolute and normalised.
bool IsInside(const fs::path& path, const fs::path& base)
{
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end())
            break; // a trailing separator of base
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

} // namespace

std::string JoinSafePath(std::string_view folder, std::string_view name)
{
    if (name.empty())
        Refuse(name, "the name is empty");
    if (name.find('\0') != std::string_view::npos)
        Refuse(name, "the name holds a NUL character");
    std::string unified(name);
    for (char& c : unified)
        if (c == '\\')
            c = '/';
    if (unified.front() == '/')
        Refuse(name, "absolute names are not allowed");

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= unified.size()) {
        const auto end = std::min(unified.find('/', start), unified.size());
        std::string part = unified.substr(start, end - start);
        if (part == "..")
            Refuse(name, "\"..\" is not allowed");
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        start = end + 1;
    }
    if (parts.empty())
        Refuse(name, "the name has no file part");

    std::string joined(folder);
    if (joined.empty())
        joined = ".";
    if (joined.back() != '/')
        joined += '/';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            joined += '/';
        joined += parts[i];
    }

    // A link whose target does not exist yet would be followed by whoever creates the file.
    {
        fs::path walk = fs::path(std::string(folder.empty() ? "." : folder));
        for (const auto& part : parts) {
            walk /= part;
            std::error_code sec;
            const auto st = fs::symlink_status(walk, sec);
            if (sec || st.type() == fs::file_type::not_found)
                break;
            if (st.type() == fs::file_type::symlink && !fs::exists(walk, sec))
                Refuse(name, "it passes a link that leads nowhere");
        }
    }

    // Links that exist already are followed; the parts that do not exist yet cannot lead out.
    std::error_code ec;
    const fs::path base
        = fs::weakly_canonical(fs::absolute(fs::path(std::string(folder.empty() ? "." : folder))), ec);
    if (ec)
        Refuse(name, "its folder cannot be resolved");
    const fs::path target = fs::weakly_canonical(fs::absolute(fs::path(joined)), ec);
    if (ec)
        Refuse(name, "it cannot be resolved");
    if (!IsInside(target, base) || target == base)
        Refuse(name, "it leads outside its folder");
    return joined;
}

} // namespace lark
