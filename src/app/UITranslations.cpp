// The UI string table and its language files.
#include "app/UITranslations.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace {

// Keeps one table of UI texts, each row tying a key to its path in a language file and its English
// default, and a single set of current texts that starts as those defaults. LoadTranslations walks
// the table, looks up each row's path in the parsed JSON and overwrites the texts it finds;
// UIString then reads them by key. It also turns "[PORT]" into the "%s" that FormatUIPort fills,
// so it has to run before a port text is formatted, even when the user's language has no file. The
// current texts are shared without a lock.
struct TUIEntry
{
    TUIKey Key;
    const char* Prefix;
    const char* Name;
    const char* Default;
};

// Each prefix ends with a point, because UIKeyPath joins prefix and name without adding one and
// FindPath splits at the points.
constexpr const char* kMain = "main.";
constexpr const char* kSites = "settings.tabSitesManager.";
constexpr const char* kProxy = "settings.tabProxy.";
constexpr const char* kCert = "settings.tabSecCert.";
constexpr const char* kAdv = "settings.tabAdvOptions.";
constexpr const char* kSettings = "settings.";

// #key turns the enumerator's own name into the JSON member name, so renaming an enumerator also
// changes the key looked up in every language file. That holds for odd spellings such as
// lblWebsiteUnkown too.
#define LARK_UI(prefix, key, text)                                                                           \
    TUIEntry                                                                                                 \
    {                                                                                                        \
        TUIKey::key, prefix, #key, text                                                                      \
    }

constexpr TUIEntry kTable[] = {
    LARK_UI(kMain, sysMenuAbout, "About"),
    LARK_UI(kMain, sysMenuSettings, "Settings..."),
    LARK_UI(kMain, sysMenuLogs, "Logs..."),
    LARK_UI(kMain, sysMenuQuit, "Quit"),
    LARK_UI(kMain, sysMenuVersion, "Version"),
    LARK_UI(kMain, sysMenuWSSPort, "WSS Port: [PORT]"),
    LARK_UI(kMain, sysMenuWSSWaiting, "WSS is waiting for port [PORT] to be ready..."),
    LARK_UI(kMain, sysMenuWSSDownloadingData, "WSS is downloading data..."),
    LARK_UI(kMain, sysMenuWSSClosing, "WSS is closing..."),
    LARK_UI(kMain,
            msgWSSInstalledCertsOK,
            "The certificates have been installed. Please restart any open browser window to apply the "
            "changes."),
    LARK_UI(kMain, msgWSSInstalledCertsError, "Error while trying to install certificates:"),
    LARK_UI(kMain, lblWebsiteConnect, "This website is trying to connect to"),
    LARK_UI(kMain, chkDoNotAskAgain, "Don't ask again for this site"),
    LARK_UI(kMain, btnWebsiteAllow, "Allow"),
    LARK_UI(kMain, btnWebsiteBlock, "Block"),
    LARK_UI(kMain, lblWebsiteUnkown, "Unknown Website"),
    LARK_UI(kMain, msgAllowBlockListError, "Cannot write to Allow/Block Lists:"),
    LARK_UI(kSites, lblSitesManagerCaption, "Sites Manager"),
    LARK_UI(kSites, lblSitesManagerAllowedTitle, "Authorized Sites with permanent access"),
    LARK_UI(kSites, lblSitesManagerBlockedTitle, "Banned Sites"),
    LARK_UI(kSites, tabSitesManagerAllowed, "Allowed"),
    LARK_UI(kSites, tabSitesManagerBlocked, "Blocked"),
    LARK_UI(kSites, btnSitesManagerDelete, "Delete"),
    LARK_UI(kSites, btnSitesManagerClearAll, "Clear all"),
    LARK_UI(kSites, btnSitesManagerAdd, "Add"),
    LARK_UI(kProxy, lblProxyCaption, "Proxy"),
    LARK_UI(kProxy, lblProxyHost, "Host"),
    LARK_UI(kProxy, lblProxyPort, "Port"),
    LARK_UI(kProxy, lblProxyAuth, "Authentication"),
    LARK_UI(kProxy, lblProxyUser, "Username"),
    LARK_UI(kProxy, lblProxyPwd, "Password"),
    LARK_UI(kProxy, chkProxyAutoDetect, "Auto-detect Proxy System Settings"),
    LARK_UI(kProxy, btnProxyClearAll, "Clear all"),
    LARK_UI(kProxy, btnProxyApply, "Apply"),
    LARK_UI(kCert, lblSecCertCaption, "Security Certificate"),
    LARK_UI(kCert, grpSecCertCACaption, "Certificate Authority (CA)"),
    LARK_UI(kCert, lblSecCertCAPFXFilePath, "PFX File Path:"),
    LARK_UI(kCert, lblSecCertCAPFXPwd, "PFX Password:"),
    LARK_UI(kCert, btnSecCertCAOpen, "Open"),
    LARK_UI(kCert, btnSecCertCAClearAll, "Clear all"),
    LARK_UI(kCert, btnSecCertCAApply, "Apply"),
    LARK_UI(kCert, grpSecCertSANCaption, "Additional Subject Alternative Names (SAN)"),
    LARK_UI(kCert, btnSecCertSANDelete, "Delete"),
    LARK_UI(kCert, btnSecCertSANClearAll, "Clear all"),
    LARK_UI(kCert, btnSecCertSANAdd, "Add"),
    LARK_UI(kCert, btnSecCertOpenCert, "Open Current Server Certificate..."),
    LARK_UI(kCert, btnSecCertGenCert, "Generate Server Certificate..."),
    LARK_UI(kAdv, lblAdvOptionsCaption, "Advanced Options"),
    LARK_UI(kAdv, grpAdvOptionsPJWCaption, "Print Jobs Watcher"),
    LARK_UI(kAdv, lblAdvOptionsPJWNumProc, "Number of concurrent processes:"),
    LARK_UI(kAdv, btnAdvOptionsPJWApply, "Apply"),
    LARK_UI(kSettings, msgInvalidURL, "Invalid URL address:"),
    LARK_UI(kSettings, msgCASettingsSaved, "Certificate Authority (CA) settings were saved!"),
    LARK_UI(kSettings, msgPJWSettingsSaved, "Print Jobs Watcher settings were saved!"),
    LARK_UI(kSettings, msgProxySettingsSaved, "Proxy settings were saved!"),
};

#undef LARK_UI

// kTable takes its size from its rows, so a forgotten or extra row stops the build here.
// UIKeyCount is computed from msgProxySettingsSaved, which therefore has to stay the last
// enumerator.
static_assert(std::size(kTable) == UIKeyCount, "one table row per key");

// UIString, UIKeyPath and UIDefaultString use the key's number as an index without searching or
// checking. Two swapped rows would keep the count right but show the wrong texts, so the order is
// proved at compile time.
constexpr bool TableInKeyOrder()
{
    for (std::size_t i = 0; i < std::size(kTable); ++i)
        if (static_cast<std::size_t>(kTable[i].Key) != i)
            return false;
    return true;
}
static_assert(TableInKeyOrder(), "rows in the order of the keys");

struct TTranslations
{
    std::array<std::string, UIKeyCount> Texts;
    bool RightToLeft = false;

    TTranslations() { Reset(); }
    // Also run by the constructor, so the texts are complete before any language file is read. It
    // brings back "[PORT]" in the port texts, so LoadTranslations has to run again before
    // FormatUIPort can fill them.
    void Reset()
    {
        for (std::size_t i = 0; i < UIKeyCount; ++i)
            Texts[i] = kTable[i].Default;
        RightToLeft = false;
    }
};

TTranslations& Translations()
{
    // Built on the first call, from a constexpr table, so it does not depend on the initialisation
    // order of other globals.
    static TTranslations translations;
    return translations;
}

// what must not be empty: find would match an empty string at every position, and with an empty
// replacement the loop would never advance.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with)
{
    std::string::size_type at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Continues behind the inserted text, so a replacement that itself contains what is not
        // replaced again.
        at += with.size();
    }
    return text;
}

bool IsPortKey(TUIKey key)
{
    return key == TUIKey::sysMenuWSSPort || key == TUIKey::sysMenuWSSWaiting;
}

// Used when no language file is read: "WSS Port: [PORT]" becomes "WSS Port: %s". Running it twice
// does no harm, as the second pass finds no "[PORT]".
void MarkPortPlaces(TTranslations& translations)
{
    for (TUIKey key : { TUIKey::sysMenuWSSPort, TUIKey::sysMenuWSSWaiting }) {
        auto& text = translations.Texts[static_cast<std::size_t>(key)];
        text = ReplaceAll(text, "[PORT]", "%s");
    }
}

// Accepts the empty string and single letters as well; callers that need exactly two letters check
// the size themselves.
bool IsLanguageCode(const std::string& language)
{
    if (language.size() > 2)
        return false;
    for (char c : language)
        if (c < 'a' || c > 'z')
            return false;
    return true;
}

// The member at a dotted path; null when a part is missing or not an object.
const nlohmann::json* FindPath(const nlohmann::json& root, const std::string& path)
{
    // The result points into root and is valid only as long as that document lives unchanged. For
    // "settings.tabProxy.lblProxyHost" the loop steps through "settings" and "tabProxy" and
    // returns at the third name, where no further point is found.
    const nlohmann::json* node = &root;
    std::string::size_type begin = 0;
    while (true) {
        const auto dot = path.find('.', begin);
        const std::string name
            = path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        // Checked at every step, since a file may hold a plain text where a group is expected;
        // that counts as a missing key and not as an error.
        if (!node->is_object())
            return nullptr;
        const auto found = node->find(name);
        if (found == node->end())
            return nullptr;
        node = &*found;
        if (dot == std::string::npos)
            return node;
        begin = dot + 1;
    }
}

std::string ValueText(const nlohmann::json& value, const std::string& path, const std::string& fileName)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    // True for signed and unsigned integers alike. The unsigned ones are read as 64-bit unsigned,
    // so values above the signed maximum keep their digits.
    if (value.is_number_integer())
        return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    if (value.is_number())
        return value.dump();
    // Reached for null, objects and arrays. The path and file name in the message let a translator
    // find the entry.
    throw ELarkError("The value of \"" + path + "\" in the language file " + fileName + " is not a text");
}

} // namespace

// The reference leads into the shared table, so a later LoadTranslations or ResetTranslations
// changes the text behind it. Copy it to keep the old wording.
const std::string& UIString(TUIKey key)
{
    return Translations().Texts[static_cast<std::size_t>(key)];
}

std::string UIKeyPath(TUIKey key)
{
    const auto& entry = kTable[static_cast<std::size_t>(key)];
    return std::string(entry.Prefix) + entry.Name;
}

std::string_view UIDefaultString(TUIKey key)
{
    return kTable[static_cast<std::size_t>(key)].Default;
}

bool UIRightToLeft()
{
    return Translations().RightToLeft;
}

std::string UILanguageOfLocale(std::string_view locale)
{
    // "language[_territory][.codeset][@modifier]"
    const auto end = locale.find_first_of("_.@");
    std::string language(locale.substr(0, end));
    for (char& c : language)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (language.size() != 2 || !IsLanguageCode(language))
        return {};
    // The language files keep the traditional codes of these languages.
    static constexpr std::pair<const char*, const char*> kFileCodes[]
        = { { "zh", "ch" }, { "ja", "jp" }, { "nb", "no" }, { "nn", "no" }, { "id", "in" } };
    for (const auto& [iso, file] : kFileCodes)
        if (language == iso)
            return file;
    return language;
}

std::string GetUILanguage()
{
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const char* value = std::getenv(name);
        // The first variable that is set and not empty decides, even if it yields no language:
        // with LC_ALL=C and LANG=de_DE.UTF-8 the result is "".
        if (value && *value)
            return UILanguageOfLocale(value);
    }
    return {};
}

std::string GetLanguageFolder()
{
    // Built from the executable's path, so the working directory does not matter.
    return std::filesystem::path(GetExecutablePath()).parent_path().string() + "/langs/";
}

std::string GetLanguageFileName(const std::string& folder, const std::string& language)
{
    // Plain concatenation: folder has to end with a slash. "/opt/langs/" and "de" give
    // "/opt/langs/lark_ui.de.json".
    return folder + "lark_ui." + language + ".json";
}

void LoadTranslations(const std::string& language)
{
    LoadTranslations(language, GetLanguageFolder());
}

void LoadTranslations(const std::string& language, const std::string& folder)
{
    auto& translations = Translations();
    const std::string fileName = GetLanguageFileName(folder, language);
    std::error_code ec;
    // The letter check comes first, so a language containing points or slashes never reaches the
    // file system. The error_code overload makes a failed file lookup count as "no file" instead
    // of throwing.
    if (!IsLanguageCode(language) || !std::filesystem::is_regular_file(fileName, ec)) {
        MarkPortPlaces(translations);
        return;
    }
    // Set only when a file exists. The early return above leaves the flag and any texts from a
    // previous load as they are; ResetTranslations clears both.
    translations.RightToLeft = language == "he" || language == "ar";

    const std::string content = ReadWholeFile(fileName);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        // Wraps the parser's exception, so callers meet the program's own error type with the file
        // name in it.
        throw ELarkError("The language file " + fileName + " is not valid JSON: " + e.what());
    }

    for (std::size_t i = 0; i < UIKeyCount; ++i) {
        const TUIKey key = kTable[i].Key;
        const std::string path = UIKeyPath(key);
        // A key missing from the file keeps its current text, so an incomplete translation shows
        // English for the rest after a fresh start.
        if (const auto* value = FindPath(document, path))
            translations.Texts[i] = ValueText(*value, path, fileName);
        // Done whether or not the file had the key, since the English default carries "[PORT]" as
        // well.
        if (IsPortKey(key))
            translations.Texts[i] = ReplaceAll(translations.Texts[i], "[PORT]", "%s");
    }
}

void ResetTranslations()
{
    Translations().Reset();
}

std::string FormatUIPort(const std::string& text, std::uint16_t port)
{
    // With port 8443, "WSS Port: %s" becomes "WSS Port: 8443". A text without "%s" comes back
    // unchanged and shows no port.
    return ReplaceAll(text, "%s", std::to_string(port));
}

std::string RemoveEllipsis(std::string text)
{
    // "Settings..." becomes "Settings". Only three separate points match; a single ellipsis
    // character stays.
    return ReplaceAll(std::move(text), "...", "");
}

} // namespace lark
