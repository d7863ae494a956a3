// Fuzzes the configuration file: whatever the file holds, loading it either fails with the
// system's error or gives a store whose every key reads; a change written back then loads again
// and leaves every other key as it read before. A violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "platform/ConfigManager.h"
#include "platform/DataProtection.h"
#include "platform/EventLog.h"
#include "platform/PrivateFiles.h"

namespace {

using namespace lark;

const char* const Absent = "\x01 absent";
const char* const ChangedKey = "ProxyHost";
const char* const ChangedValue = "changed.example";

std::string Root;

void RemoveRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
}

void Check(bool condition, const char* what, const std::string& key)
{
    if (!condition) {
        std::fprintf(stderr, "%s: %s\n", what, key.c_str());
        std::abort();
    }
}

std::vector<std::string> ReadEveryKey()
{
    std::vector<std::string> values;
    for (const TConfigKey& key : ConfigKeys) {
        values.push_back(TConfigManager::GetString(key.Name, Absent));
        TConfigManager::GetInteger(key.Name, 0);
        TConfigManager::GetBoolean(key.Name, false);
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A data folder of the run's own; a protection key, so that protected values get as far as
    // their decryption.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern
        = std::string(temporary && *temporary ? temporary : "/tmp") + "/lark-fuzz-config-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    Root = pattern;
    std::atexit(RemoveRoot);
    ::setenv("HOME", Root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", Root.c_str(), 1);
    static TMemoryEventLog log;
    TConfigManager::SetLogger(&log);
    ForceFolder(GetDataFolder());
    ProtectText("key");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = TConfigManager::GetConfigFilePath();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    try {
        TConfigManager::Initialize();
    } catch (const ELarkError&) {
        return 0;
    }
    const std::vector<std::string> before = ReadEveryKey();

    TConfigManager::SetString(ChangedKey, ChangedValue);
    try {
        TConfigManager::Initialize();
    } catch (const ELarkError& e) {
        Check(false, "The written file does not load again", e.what());
    }
    const std::vector<std::string> after = ReadEveryKey();
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::string name = ConfigKeys[i].Name;
        if (name == ChangedKey)
            Check(after[i] == ChangedValue, "The changed key does not read back", name);
        else
            Check(after[i] == before[i], "A key changed with another one", name);
    }
    return 0;
}
