// The program's command line: options with one dash and a letter ("-q") or two dashes and a name
// ("--quiet"); names are case-sensitive and the last occurrence of an option counts. A value
// follows in the same argument after "=" ("--Port=8000"; "--Port" alone gives an empty value), or,
// after one dash and the letter or name, as the next argument unless that begins with "-"
// ("-Port 8000").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lark {

class TCommandLine
{
public:
    // argv[0] is the program and not an argument.
    TCommandLine(int argc, const char* const* argv);
    explicit TCommandLine(std::vector<std::string> arguments);

    // shortName '\0' for an option without a short form; longName empty for one without a long
    // form.
    bool HasOption(char shortName, std::string_view longName) const;
    bool HasOption(std::string_view longName) const { return HasOption('\0', longName); }

    // The value of the option's last occurrence; "" when it has none, nullopt when the option is
    // not given.
    std::optional<std::string> GetOptionValue(char shortName, std::string_view longName) const;
    std::optional<std::string> GetOptionValue(std::string_view longName) const
    {
        return GetOptionValue('\0', longName);
    }

    const std::vector<std::string>& Arguments() const { return FArguments; }

private:
    // The index of the last argument naming the option, or -1.
    int FindOption(char shortName, std::string_view longName) const;

    std::vector<std::string> FArguments;
};

} // namespace lark
