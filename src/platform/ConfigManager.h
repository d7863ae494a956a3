// The configuration store: the user's settings as text values by key, kept as the attributes of
// the root element "CONFIG" of one XML file in the per-user data folder. Class-level operations
// over one process-wide document; every change is written to disk before the call returns.
// Any thread: every operation holds one process-wide lock for its whole duration (the GUI thread
// and the server's listening thread, through the HTTP client's proxy settings, both use it).
#pragma once

#include <cstdint>
#include <string>

namespace lark {

class EventLog;

enum class TConfigKeyType
{
    ktString,
    ktInteger,
    ktBoolean,
    // A password: stored protected for the current user (DataProtection.h).
    ktSecret
};

struct TConfigKey
{
    const char* Name;
    TConfigKeyType Type;
    // What a reader assumes when the key is absent, as text.
    const char* Default;
};

// Every key the system stores. "Port" defaults to BrandingPort; "ProxyAutoDetect" is a boolean text
// that its readers parse strictly themselves.
inline constexpr TConfigKey ConfigKeys[] = {
    { "Port", TConfigKeyType::ktInteger, "" },
    { "PrintJobsWatcherMaxThreads", TConfigKeyType::ktInteger, "" },
    { "AutoRestart", TConfigKeyType::ktBoolean, "" },
    { "VaultFilePath", TConfigKeyType::ktString, "" },
    { "VaultPassword", TConfigKeyType::ktSecret, "" },
    { "ProxyHost", TConfigKeyType::ktString, "" },
    { "ProxyPort", TConfigKeyType::ktInteger, "0" },
    { "ProxyUser", TConfigKeyType::ktString, "" },
    { "ProxyPass", TConfigKeyType::ktSecret, "" },
    { "ProxyAuth", TConfigKeyType::ktString, "" },
    { "ProxyAutoDetect", TConfigKeyType::ktString, "" },
};

// The keys that the command line may set, in this order.
inline constexpr const char* CommandLineKeys[]
    = { "ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth", "Port", "ProxyAutoDetect" };

class TConfigManager
{
public:
    TConfigManager() = delete;

    // Creates the data folder with its missing parents (mode 0700; an existing one that others may
    // enter is narrowed to that), removes the temporary copies that interrupted writes of the file
    // and of the protection key left behind, and loads the file when it exists, else starts an
    // empty document with the root "CONFIG" (the file is made by the first change). Must run
    // before any other operation; a second call loads the file again.
    // Throws ELarkError when the folder cannot be made or the file exists but cannot be read or
    // parsed; every other operation then throws until a call succeeds, so the file stays as it was.
    static void Initialize();

    // Lower-case InternalName + ".config".
    static std::string GetConfigFileName();
    // The data folder + GetConfigFileName().
    static std::string GetConfigFilePath();

    // The value; def when the key is absent. A secret in its protected form comes back in plain
    // text; one that cannot be unprotected reads as "" and is logged.
    static std::string GetString(const std::string& key, const std::string& def);
    // The value as a decimal 32-bit integer (an optional sign, then digits only); def when absent,
    // not such a number, or out of range.
    static std::int32_t GetInteger(const std::string& key, std::int32_t def);
    // True for "TRUE", false for "FALSE", in any case; def for anything else and when absent.
    static bool GetBoolean(const std::string& key, bool def);

    // Store the value and write the file when it changed. A secret is stored protected, also when
    // only its stored form changes (a plain value written by hand). Throws ELarkError when the file
    // cannot be written; the file and the value in memory then stay as they were.
    static void SetString(const std::string& key, const std::string& value);
    // Stores "True" or "False".
    static void SetBoolean(const std::string& key, bool value);
    // Removes the key and writes the file when there was one.
    static void DeleteKey(const std::string& key);

    // Where unreadable secrets are reported; none (the default) reports to standard error.
    static void SetLogger(EventLog* logger);
};

} // namespace lark
