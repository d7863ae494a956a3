// The configuration keys that the command line sets or removes ("--Port=27500",
// "--ProxyHost=delete") and the box text that lists the changes. GUI thread.
#pragma once

#include <string>
#include <vector>

namespace lark {

class TCommandLine;

// For each key of CommandLineKeys, in that order, the option of exactly that name: a value of
// "delete" in any case removes the key (line key + "<deleted>"); any other non-empty value is
// stored unchanged (line key + "=" + value, the value of "ProxyPass" shown as "********"); an
// absent option or one without a value changes nothing. Returns the change lines. Throws the
// configuration store's ELarkError when a change cannot be written.
std::vector<std::string> ApplyCommandLineSettings(const TCommandLine& commandLine);

// "Configurations updated: " CR LF CR LF, then each line followed by CR LF.
std::string ConfigurationsUpdatedText(const std::vector<std::string>& lines);

} // namespace lark
