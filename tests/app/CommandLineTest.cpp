/*
 * Pins the grammar of the option parser through a table. Every row builds a TCommandLine from bare
 * arguments and asks for one option through both HasOption and GetOptionValue, so the two have to
 * agree on whether it is there. A second test uses the constructor that takes argc and argv, which
 * leaves the program's name out of the arguments.
 */
#include "app/CommandLine.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lark {
namespace {

struct TOptionCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    // '\0' stands for an option that has a long form and no short one.
    char Short;
    const char* Long;
    // An option given without a value has an empty string here, which is not the same as nullopt:
    // -q alone gives "" for quiet, while -v gives nullopt.
    std::optional<std::string> Value; // nullopt: the option is not given
};

TEST(CommandLineTest, OptionGrammar)
{
    // Three rules run through the rows: a value after = is taken as it is, one dash also takes the
    // next argument unless that begins with a dash, and two dashes do not. So --Port 8000 gives an
    // empty value and -Port 8000 gives 8000.
    const std::vector<TOptionCase> cases = {
        { "short form", { "-q" }, 'q', "quiet", "" },
        { "long form", { "--quiet" }, 'q', "quiet", "" },
        { "absent", { "-v", "--debug" }, 'q', "quiet", std::nullopt },
        { "names are case-sensitive", { "-Q", "--Quiet", "--QUIET" }, 'q', "quiet", std::nullopt },
        { "no dash is no option", { "quiet", "q" }, 'q', "quiet", std::nullopt },
        { "two dashes and a letter is no short option", { "--q" }, 'q', "quiet", std::nullopt },
        { "letters are not bundled", { "-qc" }, 'c', "reinstall-certificates", std::nullopt },
        { "a longer name is another option", { "--quieter", "--quiet2" }, 'q', "quiet", std::nullopt },
        { "value after =", { "--Port=8000" }, '\0', "Port", "8000" },
        { "empty value after =", { "--Port=" }, '\0', "Port", "" },
        { "value keeps further =", { "--ProxyPass=a=b" }, '\0', "ProxyPass", "a=b" },
        { "two dashes and no = give an empty value", { "--Port", "8000" }, '\0', "Port", "" },
        { "one dash, value in the next argument", { "-Port", "8000" }, '\0', "Port", "8000" },
        { "short form with the next argument", { "-d", "yes" }, 'd', "debug", "yes" },
        { "a next argument beginning with - is not taken", { "-Port", "-q" }, '\0', "Port", "" },
        { "an empty next argument is taken", { "-Port", "" }, '\0', "Port", "" },
        { "no next argument", { "-Port" }, '\0', "Port", "" },
        { "the last occurrence counts", { "--Port=1", "-Port", "2", "--Port=3" }, '\0', "Port", "3" },
        { "the last occurrence counts across forms",
          { "--ProxyHost=a", "-ProxyHost", "b" },
          '\0',
          "ProxyHost",
          "b" },
        { "the short and long forms are one option",
          { "--reinstall-certificates", "-c" },
          'c',
          "reinstall-certificates",
          "" },
        { "the Windows wrapper words are plain arguments",
          { "/params", "-c", "/endparams" },
          'c',
          "reinstall-certificates",
          "/endparams" },
        { "a lone dash is no option", { "-", "--" }, 'q', "quiet", std::nullopt },
    };
    for (const TOptionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCommandLine commandLine(c.Arguments);
        EXPECT_EQ(commandLine.HasOption(c.Short, c.Long), c.Value.has_value());
        EXPECT_EQ(commandLine.GetOptionValue(c.Short, c.Long), c.Value);
    }
}

TEST(CommandLineTest, TheProgramIsNoArgument)
{
    // The program's name here looks like an option, so reading it as an argument would make quiet
    // appear. The count of 2 leaves out the closing null.
    const char* argv[] = { "-q", "--debug", nullptr };
    const TCommandLine commandLine(2, argv);
    EXPECT_FALSE(commandLine.HasOption('q', "quiet"));
    EXPECT_TRUE(commandLine.HasOption('d', "debug"));
    EXPECT_EQ(commandLine.Arguments(), std::vector<std::string> { "--debug" });
}

} // namespace
} // namespace lark
