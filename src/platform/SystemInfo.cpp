// System information over POSIX: the environment, the user database and getaddrinfo.
#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/Sha256.h"
#include "platform/ChildProcess.h"
#include "platform/Registry.h"

namespace lark {

namespace {

// An unset variable and one set to empty text give the same result, so callers test only for
// empty. The null check is needed because a std::string must not be built from a null pointer.
std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct TAccount
{
    std::string Name;
    std::string Home;
};

// Looks up the effective user id, the same id that IsUserAdmin tests. A failed lookup and an id
// without an entry both give no value.
std::optional<TAccount> CurrentAccount()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 is then only a starting size, which
    // the loop can raise.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    for (;;) {
        passwd entry {};
        passwd* result = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach 1048576 (1 <<
        // 20); an ERANGE at that size is final and ends in nullopt below.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // getpwuid_r reports "no such user" as error 0 with a null result, so both have to be
        // tested.
        if (error != 0 || !result)
            return std::nullopt;
        // The entry's fields point into buffer, which ends with this call, so they are copied into
        // strings here.
        return TAccount { entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : "" };
    }
}

std::string WithoutTrailingSlashes(std::string path)
{
    // Stopping at one character keeps the root folder: "/data//" becomes "/data", while "//"
    // becomes "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string GetLocalAppDataDir()
{
    const std::string xdg = EnvironmentValue("XDG_DATA_HOME");
    // A relative path is passed over as if the variable were unset, and so is one such as "//"
    // that comes down to the root folder.
    if (!xdg.empty() && xdg[0] == '/' && WithoutTrailingSlashes(xdg) != "/")
        return WithoutTrailingSlashes(xdg);
    std::string home = EnvironmentValue("HOME");
    // The user database is asked only when HOME is unset or relative; its answer must pass the
    // same test below.
    if (home.empty() || home[0] != '/') {
        const auto account = CurrentAccount();
        home = account ? account->Home : "";
    }
    if (home.empty() || home[0] != '/')
        throw ELarkError("Cannot find the user's home folder for the data folder");
    home = WithoutTrailingSlashes(home);
    // A home folder of "/" becomes empty first, so the result is "/.local/share" and does not
    // begin with two slashes.
    return (home == "/" ? "" : home) + "/.local/share";
}

std::string GetDataFolderSuffix()
{
    return "/." + LowerCaseAscii(ShortCompanyName) + "/" + LowerCaseAscii(InternalName) + "/";
}

std::string GetExecutablePath()
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink cuts a long path silently and adds no terminator. A result that fills the
        // buffer may be cut, so 4096 bytes read into 4096 are read again with 8192.
        if (std::size_t(length) < buffer.size())
            return std::string(buffer.data(), std::size_t(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string GetExecutableFileName()
{
    const std::string path = GetExecutablePath();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned; an
    // empty path stays empty.
    return path.substr(path.rfind('/') + 1);
}

std::string GetInstallationDir()
{
    const std::string major = TextBefore(GetFileVersionText(), ".");
    const std::string key = "Software\\" + ShortCompanyName + "\\" + InternalName + "\\v" + major;
    std::string folder = RegistryReadString(key, "InstallationDir").value_or("");
    // A missing value and an empty one both lead to the executable's folder.
    if (folder.empty()) {
        const std::string exe = GetExecutablePath();
        // The cut is made before the last slash because the return adds one: "/opt/app/bin" gives
        // "/opt/app", then "/opt/app/".
        folder = exe.substr(0, exe.rfind('/'));
    }
    return folder + "/";
}

std::vector<std::string> GetIPv4AddressesOf(const std::string& hostName)
{
    std::vector<std::string> addresses;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The list is filled only on success, so this early return has nothing to free.
    if (hostName.empty() || ::getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0)
        return addresses;
    for (const addrinfo* item = list; item; item = item->ai_next) {
        if (item->ai_family != AF_INET || !item->ai_addr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        bool seen = false;
        // A plain search keeps the resolver's order, which a sorted set would lose.
        for (const std::string& known : addresses)
            seen = seen || known == text;
        if (!seen)
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return addresses;
}

std::vector<std::string> GetLocalIPAddresses()
{
    char name[256] = {};
    // The last byte is held back and stays zero, so a name that was cut still ends.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return GetIPv4AddressesOf(name);
}

std::string GetWindowsUserName()
{
    const auto account = CurrentAccount();
    return account ? account->Name : "";
}

bool IsUserAdmin()
{
    return ::geteuid() == 0;
}

bool RunElevated(const std::string& program,
                 const std::vector<std::string>& parameters,
                 const std::string& elevationTool)
{
    if (program.empty() || elevationTool.empty())
        return false;
    // The tool is the program that is started, and the program to elevate is its first argument.
    // Each parameter stays one element, so spaces in it split nothing.
    std::vector<std::string> arguments = { elevationTool, program };
    arguments.insert(arguments.end(), parameters.begin(), parameters.end());
    return RunProgram(arguments).Succeeded();
}

std::string GetDeviceId()
{
    const auto guid = RegistryReadMachineGuid();
    // This fixed text is the same on every machine without an identifier, so it does not tell such
    // machines apart.
    if (!guid)
        return "DEVICE_ID_NOT_AVAILABLE";
    return SHA256DigestToHex(SHA256OfString(*guid));
}

} // namespace lark
