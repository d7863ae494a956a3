// The configuration document over pugixml.
#include "platform/ConfigManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <pugixml.hpp>
#include <sys/stat.h>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/DataProtection.h"
#include "platform/EventLog.h"
#include "platform/PrivateFiles.h"

namespace lark {

namespace {

// Keeps the settings in one in-memory XML document and writes the whole document back after each
// change. The public operations take the lock of the single TStore and then work through helpers
// that expect it to be held. Reads go through StoredValue, with ReadValue on top where a secret
// has to be unprotected; changes go through Change, which undoes itself when the write fails.
// Initialize must succeed first, since Root throws as long as there is no document.
const char* const RootName = "CONFIG";

// Lock guards the other members. Document stays null until a load succeeds, and Logger is
// borrowed, not owned.
struct TStore
{
    std::mutex Lock;
    std::unique_ptr<pugi::xml_document> Document;
    std::string Path;
    EventLog* Logger = nullptr;
};

TStore& Store()
{
    static TStore store;
    return store;
}

// A key that is missing from ConfigKeys counts as not secret and is stored as plain text.
bool IsSecretKey(const std::string& key)
{
    for (const TConfigKey& entry : ConfigKeys)
        if (key == entry.Name)
            return entry.Type == TConfigKeyType::ktSecret;
    return false;
}

// Changes only a to z, whatever the locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string UpperASCII(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

std::optional<std::int32_t> ParseInteger(const std::string& text)
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        i = 1;
    // Catches the empty text and a lone sign, which would otherwise read as 0.
    if (i == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value cannot overflow 64 bits however long the text is. The
        // extra 1 lets 2147483648 through for the sake of "-2147483648"; without a minus sign the
        // range check below refuses it.
        if (value > std::int64_t(INT32_MAX) + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return std::int32_t(value);
}

pugi::xml_node Root(TStore& store)
{
    if (!store.Document)
        throw ELarkError("The configuration store is not initialized");
    return store.Document->child(RootName);
}

void Report(TStore& store, const std::string& message)
{
    if (store.Logger)
        store.Logger->Error(message);
    else
        std::fprintf(stderr, "%s\n", message.c_str());
}

// The stored text of key, or none when it is absent.
std::optional<std::string> StoredValue(TStore& store, const std::string& key)
{
    const pugi::xml_attribute attribute = Root(store).attribute(key.c_str());
    if (!attribute)
        return std::nullopt;
    return std::string(attribute.value());
}

// The caller must hold the lock. A secret that is stored in plain form, such as one typed into the
// file by hand, comes back as it is.
std::optional<std::string> ReadValue(TStore& store, const std::string& key)
{
    std::optional<std::string> value = StoredValue(store, key);
    if (value && IsSecretKey(key) && IsProtectedText(*value)) {
        try {
            return UnprotectText(*value);
        } catch (const ELarkError& e) {
            // Never hand the protected form on as if it were the password.
            Report(store, "The stored value of " + key + " cannot be read: " + e.what());
            // An empty text, not none, so that GetString returns "" here and not the caller's
            // default.
            return std::string();
        }
    }
    return value;
}

// Only a missing file counts as absent: one that exists but cannot be read (no permission, an I/O
// error, a folder or a pipe at its place) is refused, so that the first change does not replace
// the user's settings with an empty document.
bool FileExists(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        throw ELarkError("Cannot read the configuration file " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode))
        throw ELarkError("Cannot read the configuration file " + path + ": "
                         + (S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
    return true;
}

void WriteDocument(TStore& store)
{
    std::ostringstream text;
    store.Document->save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    SaveFileAtomic(store.Path, text.str());
}

// Sets (value) or removes (none) the attribute and writes the file; on a failed write the
// attribute gets its old state back.
void Change(TStore& store, const std::string& key, const std::optional<std::string>& value)
{
    pugi::xml_node root = Root(store);
    // Copied before anything changes, because it is what a failed write restores.
    const std::optional<std::string> old = StoredValue(store, key);
    // Serves both the change and its undoing: none removes the attribute, a text sets it and
    // creates it when absent. Undoing a removal appends the attribute again, so it may end up last
    // in the element.
    auto apply = [&root, &key](const std::optional<std::string>& text) {
        if (!text) {
            root.remove_attribute(key.c_str());
            return;
        }
        pugi::xml_attribute attribute = root.attribute(key.c_str());
        if (!attribute)
            attribute = root.append_attribute(key.c_str());
        attribute.set_value(text->c_str());
    };
    apply(value);
    try {
        WriteDocument(store);
    } catch (...) {
        // Puts memory back in line with the last written state, so that a later change does not
        // save the value that was reported as failed.
        apply(old);
        throw;
    }
}

} // namespace

void TConfigManager::Initialize()
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    // Until a file loads, nothing is written over it: not even the document of an earlier call.
    store.Document.reset();
    const std::string folder = GetDataFolder();
    ForceFolder(folder);
    NarrowPermissions(folder, 0700);
    const std::string path = folder + GetConfigFileName();
    RemoveStaleCopies(path);
    TidyProtectionKey();
    // Filled on the side and moved into the store only at the end, so a throw on the way leaves
    // the store without a document and the other operations refuse to work.
    auto document = std::make_unique<pugi::xml_document>();
    if (FileExists(path)) {
        const std::string text = ReadWholeFile(path);
        const pugi::xml_parse_result result = document->load_buffer(text.data(), text.size());
        if (!result)
            throw ELarkError("Cannot read the configuration file " + path + ": " + result.description());
        // Well-formed XML with a different root is refused as well: the settings hang on this
        // element as attributes.
        if (!document->child(RootName))
            throw ELarkError("Cannot read the configuration file " + path + ": no root element CONFIG");
    } else {
        document->append_child(RootName);
    }
    store.Document = std::move(document);
    store.Path = path;
}

std::string TConfigManager::GetConfigFileName()
{
    return LowerCaseAscii(InternalName) + ".config";
}

std::string TConfigManager::GetConfigFilePath()
{
    return GetDataFolder() + GetConfigFileName();
}

std::string TConfigManager::GetString(const std::string& key, const std::string& def)
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    return ReadValue(store, key).value_or(def);
}

std::int32_t TConfigManager::GetInteger(const std::string& key, std::int32_t def)
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    const std::optional<std::string> value = StoredValue(store, key);
    if (!value)
        return def;
    // Text that is not a valid number, such as "80a" or "", gives def just as an absent key does.
    return ParseInteger(*value).value_or(def);
}

bool TConfigManager::GetBoolean(const std::string& key, bool def)
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    const std::optional<std::string> value = StoredValue(store, key);
    if (!value)
        return def;
    const std::string upper = UpperASCII(*value);
    if (upper == "TRUE")
        return true;
    if (upper == "FALSE")
        return false;
    return def;
}

void TConfigManager::SetString(const std::string& key, const std::string& value)
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    const std::optional<std::string> stored = StoredValue(store, key);
    if (IsSecretKey(key) && !value.empty()) {
        // Compares the plain texts, since the stored form is protected. A stored secret that
        // cannot be unprotected reads as "", which differs from the non-empty value, so it is
        // replaced. ReadValue is used here because GetString would take the lock a second time,
        // and std::mutex is not recursive.
        if (stored && IsProtectedText(*stored) && ReadValue(store, key) == value)
            return;
        Change(store, key, ProtectText(value));
        return;
    }
    // An empty secret also comes this way and is stored as plain "". An absent key differs from
    // "", so setting it to "" does write the file.
    if (stored == value)
        return;
    Change(store, key, value);
}

void TConfigManager::SetBoolean(const std::string& key, bool value)
{
    // SetString takes the lock, so it must not be held here.
    SetString(key, value ? "True" : "False");
}

void TConfigManager::DeleteKey(const std::string& key)
{
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    if (!StoredValue(store, key))
        return;
    Change(store, key, std::nullopt);
}

void TConfigManager::SetLogger(EventLog* logger)
{
    // Under the lock, so the logger is not exchanged while another thread reports through it. The
    // pointer is kept, not owned: the logger must outlive its use here or be replaced by null
    // first.
    TStore& store = Store();
    std::lock_guard lock(store.Lock);
    store.Logger = logger;
}

} // namespace lark
