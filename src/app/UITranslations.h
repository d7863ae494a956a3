// The UI string table: every text that the tray menu, the windows and their message boxes show,
// English by default, replaced once at start-up from the JSON language file of the user's language
// ("langs/lark_ui.<language>.json" beside the executable), and the right-to-left flag the windows
// read. GUI thread only: the table is filled before any other thread starts and only read later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lark {

// The keys, in table order; the names are the keys of the language files.
enum class TUIKey
{
    sysMenuAbout,
    sysMenuSettings,
    sysMenuLogs,
    sysMenuQuit,
    sysMenuVersion,
    sysMenuWSSPort,
    sysMenuWSSWaiting,
    sysMenuWSSDownloadingData,
    sysMenuWSSClosing,
    msgWSSInstalledCertsOK,
    msgWSSInstalledCertsError,
    lblWebsiteConnect,
    chkDoNotAskAgain,
    btnWebsiteAllow,
    btnWebsiteBlock,
    lblWebsiteUnkown,
    msgAllowBlockListError,
    lblSitesManagerCaption,
    lblSitesManagerAllowedTitle,
    lblSitesManagerBlockedTitle,
    tabSitesManagerAllowed,
    tabSitesManagerBlocked,
    btnSitesManagerDelete,
    btnSitesManagerClearAll,
    btnSitesManagerAdd,
    lblProxyCaption,
    lblProxyHost,
    lblProxyPort,
    lblProxyAuth,
    lblProxyUser,
    lblProxyPwd,
    chkProxyAutoDetect,
    btnProxyClearAll,
    btnProxyApply,
    lblSecCertCaption,
    grpSecCertCACaption,
    lblSecCertCAPFXFilePath,
    lblSecCertCAPFXPwd,
    btnSecCertCAOpen,
    btnSecCertCAClearAll,
    btnSecCertCAApply,
    grpSecCertSANCaption,
    btnSecCertSANDelete,
    btnSecCertSANClearAll,
    btnSecCertSANAdd,
    btnSecCertOpenCert,
    btnSecCertGenCert,
    lblAdvOptionsCaption,
    grpAdvOptionsPJWCaption,
    lblAdvOptionsPJWNumProc,
    btnAdvOptionsPJWApply,
    msgInvalidURL,
    msgCASettingsSaved,
    msgPJWSettingsSaved,
    msgProxySettingsSaved,
};

inline constexpr std::size_t UIKeyCount = static_cast<std::size_t>(TUIKey::msgProxySettingsSaved) + 1;

// The current text of a key.
const std::string& UIString(TUIKey key);
// The key's path in a language file: its group prefix and its name ("main.sysMenuQuit").
std::string UIKeyPath(TUIKey key);
// The English text of a key, as before any translation.
std::string_view UIDefaultString(TUIKey key);

// True once a language file for "he" or "ar" was loaded.
bool UIRightToLeft();

// The two-letter lower-case code of the user's language from the locale environment (LC_ALL,
// then LC_MESSAGES, then LANG), in the form the language files are named by: "de_DE.UTF-8" gives
// "de"; a few languages keep their traditional file codes ("zh" gives "ch", "ja" "jp"). "" for the
// C and POSIX locales, an unset locale and anything that is not two letters.
std::string GetUILanguage();
// The same for one locale name.
std::string UILanguageOfLocale(std::string_view locale);

// The folder of the language files: the executable's folder + "langs/".
std::string GetLanguageFolder();
// folder + "lark_ui." + language + ".json" (an empty language gives two points in a row).
std::string GetLanguageFileName(const std::string& folder, const std::string& language);

// Replaces the texts from the language file of language in folder (GetLanguageFolder() by
// default) and sets the right-to-left flag. A missing file is no error: the English texts stay.
// Values that are strings are taken as they are, integers in decimal, other numbers in JSON's
// form, booleans as "true" or "false"; members that name no key are ignored. "[PORT]" in the two
// port texts becomes "%s", the place FormatUIPort fills. A language that is not 0 to 2 letters
// a-z has no file. Throws ELarkError when the file cannot be read or is not valid JSON, or when a
// key's value is null, an object or an array; texts replaced before the failing key keep their
// new values.
void LoadTranslations(const std::string& language);
void LoadTranslations(const std::string& language, const std::string& folder);

// Puts the English texts back and clears the right-to-left flag (tests, and a second start-up).
void ResetTranslations();

// text with every "%s" replaced by the port in decimal; every other "%" stays as it is. Translated
// texts are never handed to printf-style formatting, where a "%n" or "%d" of a language file would
// be undefined behaviour.
std::string FormatUIPort(const std::string& text, std::uint16_t port);

// text with every "..." removed (the window captions made from the menu texts).
std::string RemoveEllipsis(std::string text);

} // namespace lark
