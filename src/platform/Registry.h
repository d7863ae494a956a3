// The few machine-wide values that other systems keep in their registry, read from files below a
// root folder (the machine's configuration folder, /etc, unless a test points it elsewhere):
// - a key "Software\<a>\<b>\...\<k>" is the file <root>/<a>/<b>/.../<k>.conf, whose lines
//   "<name>=<value>" are its string values (names compared without regard to case; lines that
//   begin with "#" or ";" are comments);
// - "MachineGuid" is the text of <root>/machine-id without its final newline.
// Reads may come from any thread; set the root before other threads start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lark {

inline constexpr const char* DefaultRegistryRoot = "/etc";

const std::string& RegistryRoot();
void SetRegistryRoot(std::string root);

// The value, or nullopt when the key, the file or the value is missing, or the key is not below
// "Software\" or leaves the root ("..", empty names).
std::optional<std::string> RegistryReadString(std::string_view key, std::string_view name);

// The machine's identifier; nullopt when it is missing or empty.
std::optional<std::string> RegistryReadMachineGuid();

} // namespace lark
