// Registry values from configuration files.
#include "platform/Registry.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "common/CorUtils.h"

namespace lark {

namespace {

std::string& Root()
{
    // Built on the first call, so even code that runs during static initialisation gets the
    // default root.
    static std::string root = DefaultRegistryRoot;
    return root;
}

// Splits on both kinds of slash and drops empty parts, so "Software\\a\b" and "software/a/b/" both
// give "/etc/a/b.conf" under the default root.
std::optional<std::string> KeyFile(std::string_view key)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    // At least one part must follow "Software", because the last part names the file.
    if (parts.size() < 2 || !SameText(parts[0], "Software"))
        return std::nullopt;
    std::string path = RegistryRoot();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // A NUL would cut the path short when the file is opened, and ".." would climb out of the
        // root.
        if (parts[i] == "." || parts[i] == ".." || parts[i].find('\0') != std::string::npos)
            return std::nullopt;
        path += "/" + parts[i];
    }
    return path + ".conf";
}

std::optional<std::string> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // An empty file marks only this stream as failed, not the file, so it gives an empty string
    // and not nullopt.
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return text.str();
}

} // namespace

const std::string& RegistryRoot()
{
    return Root();
}

void SetRegistryRoot(std::string root)
{
    Root() = std::move(root);
}

std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name)
{
    const auto path = KeyFile(key);
    if (!path)
        return std::nullopt;
    const auto text = ReadFile(*path);
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Files with CRLF line ends would otherwise leave a carriage return at the end of the
        // value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const std::size_t equals = line.find('=');
        // The first matching line wins. Only the first "=" splits, so "a=b=c" gives "b=c", and
        // blanks around it belong to the name or value.
        if (equals != std::string::npos && SameText(std::string_view(line).substr(0, equals), name))
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<std::string> RegistryReadMachineGuid()
{
    auto text = ReadFile(RegistryRoot() + "/machine-id");
    if (!text)
        return std::nullopt;
    if (!text->empty() && text->back() == '\n')
        text->pop_back();
    if (text->empty())
        return std::nullopt;
    return text;
}

} // namespace lark
