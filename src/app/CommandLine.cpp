// Option look-up over the raw arguments, searched from the end so that the last occurrence wins.
#include "app/CommandLine.h"

namespace lark {

// A null entry becomes an empty argument, which FindOption skips, so the positions of the others
// stay the same.
TCommandLine::TCommandLine(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i)
        FArguments.emplace_back(argv[i] ? argv[i] : "");
}

TCommandLine::TCommandLine(std::vector<std::string> arguments) : FArguments(std::move(arguments)) { }

int TCommandLine::FindOption(char shortName, std::string_view longName) const
{
    for (int i = int(FArguments.size()) - 1; i >= 0; --i) {
        const std::string_view argument = FArguments[std::size_t(i)];
        // Skips plain values and a lone "-", and guarantees the second character that is read
        // below and in GetOptionValue.
        if (argument.size() < 2 || argument[0] != '-')
            continue;
        if (argument[1] == '-') {
            // In "--Port=8000" the "=" is at 6, so 4 characters remain: "Port". Without "=" the
            // count is huge and substr stops at the end.
            const std::string_view name = argument.substr(2, argument.find('=') - 2);
            if (!longName.empty() && name == longName)
                return i;
        } else {
            // Compared whole, so "-Port=8000" does not name the option "Port".
            const std::string_view name = argument.substr(1);
            if ((shortName != '\0' && name.size() == 1 && name[0] == shortName)
                || (!longName.empty() && name == longName))
                return i;
        }
    }
    return -1;
}

bool TCommandLine::HasOption(char shortName, std::string_view longName) const
{
    return FindOption(shortName, longName) >= 0;
}

std::optional<std::string> TCommandLine::GetOptionValue(char shortName, std::string_view longName) const
{
    const int index = FindOption(shortName, longName);
    if (index < 0)
        return std::nullopt;
    const std::string& argument = FArguments[std::size_t(index)];
    if (argument[1] == '-') {
        const std::size_t equals = argument.find('=');
        // Only the first "=" separates: "--Filter=a=b" gives "a=b".
        return equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    }
    const std::size_t next = std::size_t(index) + 1;
    // A following "-5" counts as an option, so a value with a leading dash needs the
    // "--name=value" form.
    if (next < FArguments.size() && (FArguments[next].empty() || FArguments[next][0] != '-'))
        return FArguments[next];
    return std::string();
}

} // namespace lark
