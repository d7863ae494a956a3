// The logic of the settings window (TSettingsForm) without its widgets: the two site lists, the
// extra server names ("san"), the proxy settings, the certificate-vault settings, the number of
// print-jobs watcher threads and the certificate actions. Lists are written at once; settings when
// their Apply runs. Message boxes go through the installed prompt. GUI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lark {

enum class TSiteList
{
    slAllowed,
    slBlocked
};

// The items of the proxy authentication list, in their order.
inline constexpr const char* ProxyAuthItems[] = { "", "NTLM", "DIGEST", "BASIC" };

struct TProxyFields
{
    std::string Host, Port, User, Pass;
    // Into ProxyAuthItems; -1: no item selected.
    int AuthIndex = -1;
    bool AutoDetect = false;
};

// What the window works with besides the configuration store and the site lists.
struct TSettingsServices
{
    // The per-user data folder, ending with "/": "allow_list", "block_list" and "san".
    std::string DataFolder;
    // The vault file the vault settings show.
    std::string VaultFilePath;
    // The copy of the current server certificate.
    std::string ServerCertPath;
    // What a thread count of "automatic" stands for.
    int ProcessorCount = 1;
    // Installs the certificates anew; throws ELarkError with the reason.
    std::function<void()> ReinstallCertificates;
    // Opens a file with the desktop's default application for its type.
    std::function<void(const std::string& path)> OpenDocument;
    // Asks for a PFX file; "" when the user cancels. Unset: the window's own file dialog.
    std::function<std::string()> ChoosePfxFile;
};

// The installation's: the data folder, the configured vault, the processor count; opening files
// through the desktop. reinstall is the caller's (the tray window owns the system-wide step).
TSettingsServices DefaultSettingsServices(std::function<void()> reinstall);

class TSettingsModel
{
public:
    // The range of the watcher thread count; 0 means automatic.
    static constexpr int MaxWatcherThreads = 64;

    // Loads the lists (files made empty where missing) and the stored settings. A stored
    // "ProxyAutoDetect" that is not a boolean or "PrintJobsWatcherMaxThreads" that is not a number
    // is shown in a warning box and read as its default, so that the window stays usable to mend
    // it. Throws ELarkError when a list file cannot be made or read.
    explicit TSettingsModel(TSettingsServices services);

    // ProductName + " - " + "sysMenuSettings" without "...".
    static std::string Caption();
    // The title above the list of the active tab.
    static std::string SitesTitle(TSiteList active);

    const std::vector<std::string>& Sites(TSiteList list) const;
    // The entry for the text typed: a Bluetooth address as it is; else the host as written, with
    // ":" and the port when the text names one (":*" for any port). Throws EConvertError when the
    // text is no address with a host and a valid port.
    static std::string SiteEntry(const std::string& text);
    // Appends SiteEntry(text) to the list and its file; false after the "msgInvalidURL" box when
    // the text is no address. Each edit reads the file afresh and applies only itself, so sites
    // stored meanwhile (by the site question or a page) are kept; the list then shows the file.
    bool AddSite(TSiteList list, const std::string& text);
    // Removes the entry at index of the shown list (its first line of that text in the file).
    void DeleteSite(TSiteList list, std::size_t index);
    void ClearSites(TSiteList list);

    const std::vector<std::string>& SANs() const { return FSANs; }
    // Appends text unchanged (nothing for an empty text).
    void AddSAN(const std::string& text);
    void DeleteSAN(std::size_t index);
    void ClearSANs();

    // As stored when the window opened.
    const TProxyFields& Proxy() const { return FProxy; }
    // Stores each field, or deletes its key when it is empty (auth: no item or the empty one;
    // auto-detect: unticked), then the "msgProxySettingsSaved" box.
    void ApplyProxy(const TProxyFields& fields);
    // Empty fields, applied.
    TProxyFields ClearProxy();

    // Only brands other than the main and the sibling product choose their vault.
    static bool CAGroupVisible();
    const std::string& VaultPath() const { return FVaultPath; }
    // The stored "VaultPassword", never the built-in default.
    const std::string& VaultPassword() const { return FVaultPassword; }
    // The PFX file the user picks, when it exists; "" otherwise.
    std::string ChooseVaultFile() const;
    bool CanChooseVaultFile() const { return static_cast<bool>(FServices.ChoosePfxFile); }
    // "VaultFilePath" and "VaultPassword" stored or deleted, then the "msgCASettingsSaved" box.
    void ApplyVault(const std::string& path, const std::string& password);

    int WatcherThreads() const { return FWatcherThreads; }
    // Stores the count, shows the "msgPJWSettingsSaved" box and sets WatcherSettingsApplied.
    void ApplyWatcherThreads(int threads);
    bool WatcherSettingsApplied() const { return FWatcherSettingsApplied; }

    // Installs the certificates anew and reports the outcome in a box.
    void GenerateCertificates();
    void OpenCurrentServerCertificate();

private:
    std::string ListPath(TSiteList list) const;
    std::vector<std::string>& ListOf(TSiteList list);

    TSettingsServices FServices;
    std::vector<std::string> FAllowed, FBlocked, FSANs;
    TProxyFields FProxy;
    std::string FVaultPath, FVaultPassword;
    int FWatcherThreads = 0;
    bool FWatcherSettingsApplied = false;
};

} // namespace lark
