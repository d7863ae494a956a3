// The settings window's logic.
#include "app/SettingsModel.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "app/CertVault.h"
#include "app/UITranslations.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "common/UrlParser.h"
#include "platform/ConfigManager.h"
#include "platform/PrivateFiles.h"
#include "platform/Prompt.h"
#include "platform/SitePermissions.h"

namespace lark {

namespace {

// With no current prompt the message is dropped, so callers can't count on the user having seen
// it.
void ShowBox(const std::string& caption, const std::string& text, TMsgDlgType type)
{
    if (Prompt* prompt = CurrentPrompt())
        prompt->ShowMessage(caption, text, type, mbOK);
}

// Ends each line with CRLF, the last one too: "a" and "b" become "a\r\nb\r\n". An empty list gives
// an empty file, which is how the Clear methods work.
void SaveList(const std::string& path, const std::vector<std::string>& lines)
{
    std::string content;
    for (const auto& line : lines)
        content += line + "\r\n";
    SaveFileAtomic(path, content);
}

// The file's lines read afresh with entry appended, saved; so lines others wrote meanwhile stay.
std::vector<std::string> AppendLine(const std::string& path, const std::string& entry)
{
    auto lines = LoadTextFileList(path);
    lines.push_back(entry);
    SaveList(path, lines);
    return lines;
}

// The file's lines read afresh without the first one equal to entry, saved when there was one.
std::vector<std::string> RemoveLine(const std::string& path, const std::string& entry)
{
    auto lines = LoadTextFileList(path);
    // Just the first match goes: deleting "a" from a, b, a leaves b, a. When another program has
    // removed the line already, nothing is written and the caller still gets the current lines.
    if (const auto found = std::find(lines.begin(), lines.end(), entry); found != lines.end()) {
        lines.erase(found);
        SaveList(path, lines);
    }
    return lines;
}

// An empty value is stored as a missing key, so the next load falls back to the default passed to
// GetString.
void SetOrDelete(const char* key, const std::string& value)
{
    if (value.empty())
        TConfigManager::DeleteKey(key);
    else
        TConfigManager::SetString(key, value);
}

// StrToBool's forms: "true" or "false" in any case, or a decimal number (0 is false).
bool ParseBoolean(const std::string& text, bool& value)
{
    if (SameText(text, "true") || SameText(text, "false")) {
        value = SameText(text, "true");
        return true;
    }
    std::int64_t number = 0;
    // The sign is cut off before parsing because it can't change whether the number is zero: "-1"
    // gives true and "-0" false. When the text fits no form, value keeps what the caller had in
    // it.
    const bool negative = !text.empty() && text[0] == '-';
    if (!ParseDecimalDigits(negative ? std::string_view(text).substr(1) : std::string_view(text), number))
        return false;
    value = number != 0;
    return true;
}

} // namespace

// Collects the paths and actions the model needs from the running system. ChoosePfxFile is not set
// here, and the form shows Qt's file dialog when it is empty.
TSettingsServices DefaultSettingsServices(std::function<void()> reinstall)
{
    TSettingsServices services;
    services.DataFolder = GetDataFolder();
    const TVaultSettings vault = GetVaultSettings(TConfigManager::GetString("VaultFilePath", ""), "");
    services.VaultFilePath = vault.VaultPath;
    services.ServerCertPath = GetServerCertCopyPath(vault);
    // hardware_concurrency() may return 0 when the number is unknown; at least 1 is then used as
    // the default thread count.
    services.ProcessorCount = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    services.ReinstallCertificates = std::move(reinstall);
    services.OpenDocument = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    return services;
}

// Loads everything once. Bad values of the two parsed settings bring a warning and a fallback
// instead of an exception, so the window still opens and the user can correct them.
TSettingsModel::TSettingsModel(TSettingsServices services) : FServices(std::move(services))
{
    FAllowed = LoadTextFileList(ListPath(TSiteList::slAllowed));
    FBlocked = LoadTextFileList(ListPath(TSiteList::slBlocked));

    FProxy.Host = TConfigManager::GetString("ProxyHost", "");
    FProxy.Port = TConfigManager::GetString("ProxyPort", "");
    FProxy.User = TConfigManager::GetString("ProxyUser", "");
    FProxy.Pass = TConfigManager::GetString("ProxyPass", "");
    const std::string auth = TConfigManager::GetString("ProxyAuth", "");
    // A stored name that matches no item leaves AuthIndex at its initial value.
    for (int i = 0; i < static_cast<int>(std::size(ProxyAuthItems)); ++i)
        if (SameText(auth, ProxyAuthItems[i]))
            FProxy.AuthIndex = i;
    // A missing key reads as "false" and so passes the parser without a warning.
    const std::string autoDetect = TConfigManager::GetString("ProxyAutoDetect", "false");
    if (!ParseBoolean(autoDetect, FProxy.AutoDetect))
        ShowBox(ProductName, "\"" + autoDetect + "\" is not a valid boolean value of ProxyAutoDetect",
                TMsgDlgType::mtWarning);

    FSANs = LoadTextFileList(FServices.DataFolder + "san");

    FVaultPath = FServices.VaultFilePath;
    FVaultPassword = TConfigManager::GetString("VaultPassword", "");

    const std::string threads = TConfigManager::GetString("PrintJobsWatcherMaxThreads", "");
    std::int64_t count = FServices.ProcessorCount;
    if (!threads.empty() && !ParseDecimalDigits(threads, count)) {
        ShowBox(ProductName, "\"" + threads + "\" is not a valid integer value of PrintJobsWatcherMaxThreads",
                TMsgDlgType::mtWarning);
        // Set again so that the fallback doesn't depend on what the failed parse left in count.
        count = FServices.ProcessorCount;
    }
    // Clamped while still 64 bits wide: a stored 5000000000 becomes MaxWatcherThreads, where
    // narrowing it first would give an unrelated number.
    FWatcherThreads = static_cast<int>(std::clamp<std::int64_t>(count, 0, MaxWatcherThreads));
}

std::string TSettingsModel::Caption()
{
    return ProductName + " - " + RemoveEllipsis(UIString(TUIKey::sysMenuSettings));
}

std::string TSettingsModel::SitesTitle(TSiteList active)
{
    return UIString(active == TSiteList::slAllowed ? TUIKey::lblSitesManagerAllowedTitle
                                                   : TUIKey::lblSitesManagerBlockedTitle);
}

// The name is appended as it is, so DataFolder has to end with a separator.
std::string TSettingsModel::ListPath(TSiteList list) const
{
    return FServices.DataFolder + (list == TSiteList::slAllowed ? "allow_list" : "block_list");
}

// The writable counterpart of Sites. Whoever changes the list through it must have saved the file
// first.
std::vector<std::string>& TSettingsModel::ListOf(TSiteList list)
{
    return list == TSiteList::slAllowed ? FAllowed : FBlocked;
}

const std::vector<std::string>& TSettingsModel::Sites(TSiteList list) const
{
    return list == TSiteList::slAllowed ? FAllowed : FBlocked;
}

std::string TSettingsModel::SiteEntry(const std::string& text)
{
    if (IsMACAddress(text))
        return text;
    const TURLParts parts = ParseURL(text);
    if (parts.Host.empty())
        throw EConvertError("No host in \"" + text + "\"");

    // The parser lower-cases the host; the entry keeps it as the user wrote it.
    const std::string lower = LowerCaseAscii(text);
    // Positions found in lower are used on text, so the two must have the same length. In the
    // example above start is first 8, behind "://", and then 13, behind the "@".
    std::string::size_type start = lower.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const auto authorityEnd = lower.find_first_of("/?#", start);
    // The search runs backwards from the end of the authority, so an "@" in the path or query is
    // not taken for the end of a user name.
    const auto at = lower.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at >= start)
        start = at + 1;
    // The parser's spelling is the fallback for a host that does not occur literally in the text.
    std::string entry = parts.Host;
    std::string::size_type hostEnd = std::string::npos;
    if (const auto found = lower.find(parts.Host, start); found != std::string::npos) {
        entry = text.substr(found, parts.Host.size());
        hostEnd = found + parts.Host.size();
        // Steps over the bracket that closes an IPv6 address, so that hostEnd points at the colon
        // before the port.
        if (hostEnd < text.size() && text[hostEnd] == ']')
            ++hostEnd;
    }

    if (parts.Port != 0)
        return entry + ":" + std::to_string(parts.Port);
    if (parts.InvalidPort) {
        std::string portText;
        // For "example.com:*" hostEnd is 11 and the port text starts at 12. Without a "/", "?" or
        // "#" the length wraps to a huge number, and substr then stops at the end of the text.
        if (hostEnd != std::string::npos && hostEnd < text.size() && text[hostEnd] == ':')
            portText = text.substr(hostEnd + 1, text.find_first_of("/?#", hostEnd) - hostEnd - 1);
        // The lists' form for every port of a host.
        if (portText == "*")
            return entry + ":*";
        throw EConvertError("Invalid port \"" + portText + "\" in \"" + text + "\"");
    }
    return entry;
}

// Only unusable text is answered with a warning and false. Errors in reading or saving the file go
// on to the caller.
bool TSettingsModel::AddSite(TSiteList list, const std::string& text)
{
    std::string entry;
    try {
        entry = SiteEntry(text);
    } catch (const EConvertError& e) {
        ShowBox(ProductName, UIString(TUIKey::msgInvalidURL) + " " + e.what(), TMsgDlgType::mtWarning);
        return false;
    }
    ListOf(list) = AppendLine(ListPath(list), entry);
    return true;
}

// The line is removed by its text, not its index, because the file may have changed since it was
// shown. The old list is replaced after RemoveLine returns, so the reference to its element holds
// during the call.
void TSettingsModel::DeleteSite(TSiteList list, std::size_t index)
{
    auto& shown = ListOf(list);
    if (index >= shown.size())
        return;
    shown = RemoveLine(ListPath(list), shown[index]);
}

void TSettingsModel::ClearSites(TSiteList list)
{
    // Saved before the memory is cleared: if writing fails, the list still shows what the file
    // holds.
    SaveList(ListPath(list), {});
    ListOf(list).clear();
}

void TSettingsModel::AddSAN(const std::string& text)
{
    if (text.empty())
        return;
    FSANs = AppendLine(FServices.DataFolder + "san", text);
}

void TSettingsModel::DeleteSAN(std::size_t index)
{
    if (index >= FSANs.size())
        return;
    FSANs = RemoveLine(FServices.DataFolder + "san", FSANs[index]);
}

void TSettingsModel::ClearSANs()
{
    SaveList(FServices.DataFolder + "san", {});
    FSANs.clear();
}

// Writes all six keys, deleting those with empty values. FProxy follows last, so it keeps the old
// values if a write throws.
void TSettingsModel::ApplyProxy(const TProxyFields& fields)
{
    SetOrDelete("ProxyHost", fields.Host);
    SetOrDelete("ProxyPort", fields.Port);
    SetOrDelete("ProxyUser", fields.User);
    SetOrDelete("ProxyPass", fields.Pass);
    // Index 0 and indexes outside the array count as no authentication and delete the key.
    const bool hasAuth
        = fields.AuthIndex > 0 && fields.AuthIndex < static_cast<int>(std::size(ProxyAuthItems));
    SetOrDelete("ProxyAuth", hasAuth ? ProxyAuthItems[fields.AuthIndex] : "");
    // False is stored as a missing key, which the constructor reads as "false".
    SetOrDelete("ProxyAutoDetect", fields.AutoDetect ? "true" : "");
    FProxy = fields;
    ShowBox(ProductName, UIString(TUIKey::msgProxySettingsSaved), TMsgDlgType::mtInformation);
}

TProxyFields TSettingsModel::ClearProxy()
{
    TProxyFields fields;
    fields.AuthIndex = 0;
    ApplyProxy(fields);
    return fields;
}

bool TSettingsModel::CAGroupVisible()
{
    return !IsLarkspurProduct() && !IsQuillonProduct();
}

std::string TSettingsModel::ChooseVaultFile() const
{
    if (!FServices.ChoosePfxFile)
        return {};
    // The error_code overload makes an unreadable path count as no file instead of throwing.
    const std::string path = FServices.ChoosePfxFile();
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec) ? path : std::string();
}

void TSettingsModel::ApplyVault(const std::string& path, const std::string& password)
{
    SetOrDelete("VaultFilePath", path);
    SetOrDelete("VaultPassword", password);
    FVaultPath = path;
    FVaultPassword = password;
    ShowBox(ProductName, UIString(TUIKey::msgCASettingsSaved), TMsgDlgType::mtInformation);
}

// The flag is set last, so a failed write never reports new watcher settings to the caller of
// ShowSettingsForm.
void TSettingsModel::ApplyWatcherThreads(int threads)
{
    threads = std::clamp(threads, 0, MaxWatcherThreads);
    TConfigManager::SetString("PrintJobsWatcherMaxThreads", std::to_string(threads));
    FWatcherThreads = threads;
    ShowBox(ProductName, UIString(TUIKey::msgPJWSettingsSaved), TMsgDlgType::mtInformation);
    FWatcherSettingsApplied = true;
}

void TSettingsModel::GenerateCertificates()
{
    try {
        // A missing service is thrown as an error so that it ends in the same message box as a
        // failed installation.
        if (!FServices.ReinstallCertificates)
            throw ELarkError("The certificates cannot be installed from here");
        FServices.ReinstallCertificates();
    } catch (const std::exception& e) {
        ShowBox(ProductName + "- Error", UIString(TUIKey::msgWSSInstalledCertsError) + " " + e.what(),
                TMsgDlgType::mtError);
        return;
    }
    ShowBox(ProductName, UIString(TUIKey::msgWSSInstalledCertsOK), TMsgDlgType::mtInformation);
}

void TSettingsModel::OpenCurrentServerCertificate()
{
    if (FServices.OpenDocument)
        FServices.OpenDocument(FServices.ServerCertPath);
}

} // namespace lark
