// Configuration keys from the command line.
#include "app/CommandLineSettings.h"

#include "app/CommandLine.h"
#include "common/CorUtils.h"
#include "platform/ConfigManager.h"

namespace lark {

namespace {

// A fixed count, so the box tells nothing about the password's length.
constexpr const char* kMaskedValue = "********";

} // namespace

// Each change is stored as soon as its key is reached, so when a later one throws, the earlier
// ones remain.
std::vector<std::string> ApplyCommandLineSettings(const TCommandLine& commandLine)
{
    std::vector<std::string> lines;
    for (const char* key : CommandLineKeys) {
        const std::string name = key;
        // Looks for the long name only. "--Port=" counts as no value, so a key is cleared with
        // "delete" and not with an empty value.
        const auto value = commandLine.GetOptionValue(name);
        if (!value || value->empty())
            continue;
        if (LowerCaseAscii(*value) == "delete") {
            TConfigManager::DeleteKey(name);
            lines.push_back(name + "<deleted>");
            continue;
        }
        // The real value is stored; the mask affects only the line for the box, such as
        // "ProxyPass=********".
        TConfigManager::SetString(name, *value);
        lines.push_back(name + "=" + (name == "ProxyPass" ? std::string(kMaskedValue) : *value));
    }
    return lines;
}

std::string ConfigurationsUpdatedText(const std::vector<std::string>& lines)
{
    std::string text = "Configurations updated: \r\n\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

} // namespace lark
