// Who and where the system is: the per-user data folder, the installation folder, the machine's
// addresses, the user, administrator rights, elevated starts and the device identifier.
// Stateless; each call asks the system afresh. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lark {

// The base of the per-user data folder, without a final "/": $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share of $HOME, else of the account's home folder. Never the root folder:
// throws ELarkError when no home folder can be found.
std::string GetLocalAppDataDir();

// "/." + lower-case ShortCompanyName + "/" + lower-case InternalName + "/" (only A-Z are
// lower-cased). The per-user data folder is GetLocalAppDataDir() + GetDataFolderSuffix().
std::string GetDataFolderSuffix();

// The value "InstallationDir" of the key "Software\<ShortCompanyName>\<InternalName>\v<major>"
// (Registry.h), else the executable's folder; with one "/" appended in either case.
std::string GetInstallationDir();

// The executable's full path and its file name.
std::string GetExecutablePath();
std::string GetExecutableFileName();

// The IPv4 addresses that the local host name resolves to, in resolver order, each once; empty
// when it does not resolve.
std::vector<std::string> GetLocalIPAddresses();
// The same for any host name (resolved through the system's resolver).
std::vector<std::string> GetIPv4AddressesOf(const std::string& hostName);

// The name of the account the process runs as (from the user database, not from the
// environment, which anyone can set); "" when the account has no entry.
std::string GetWindowsUserName();

// True when the process runs with administrator rights (effective user id 0).
bool IsUserAdmin();

// Runs program with its parameters, each one argument, through the elevation tool (pkexec by
// default; no shell is involved, standard input is /dev/null) and waits for it to end (RunProgram).
// True only when the program ran and ended with exit code 0: a refused elevation (the tool's 126
// or 127), a missing tool or program, a failing program and a run that cannot be waited for all
// give false.
bool RunElevated(const std::string& program,
                 const std::vector<std::string>& parameters = {},
                 const std::string& elevationTool = "pkexec");

// The upper-case hexadecimal SHA-256 of the machine's identifier (RegistryReadMachineGuid);
// "DEVICE_ID_NOT_AVAILABLE" when there is none.
std::string GetDeviceId();

// A hook of the certificate code; it does nothing.
inline void DebugTrace(std::string_view, std::string_view, bool) { }

} // namespace lark
