/*
 * Checks the logic behind the settings window without creating one: site and server name lists,
 * proxy keys, the thread count, the vault and the certificate actions. A TSettingsModel takes its
 * values from files and configuration keys when it is constructed, so tests store them first and
 * build a new model to see a changed key. List edits reach their files at once, while the Apply
 * calls write keys and then leave a message in FPrompt. The tests replace outside actions through
 * TSettingsServices and restore the process-wide branding when they change it.
 */
#include "app/SettingsModel.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "app/FormsTestSupport.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/SitePermissions.h"

namespace lark {
namespace {

class SettingsModel : public test::TFormsTest
{
protected:
    TSettingsServices Services() { return SettingsServices(); }
    // Reads a key with a marker as default, so that a removed key and one holding an empty string
    // give different results.
    static std::string Get(const char* key) { return TConfigManager::GetString(key, "<absent>"); }
};

TEST_F(SettingsModel, TheEntryOfAnAddressIsItsHostAsWrittenWithItsPort)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://Shop.Example:8443", "Shop.Example:8443" },
        { "https://shop.example", "shop.example" },
        { "https://shop.example/path?q=1", "shop.example" },
        { "Shop.Example", "Shop.Example" },
        { "localhost:8080", "localhost:8080" },
        { "https://user:pw@Host.Example:81/x", "Host.Example:81" },
        { "shop.example:*", "shop.example:*" },
        { "*.shop.example", "*.shop.example" },
        // A Bluetooth device address is kept as it is.
        { "00:1A:7D:DA:71:13", "00:1A:7D:DA:71:13" },
    };
    for (const auto& [text, entry] : cases)
        EXPECT_EQ(TSettingsModel::SiteEntry(text), entry) << text;
    // Refused in turn: a space in the host, no host at all, a port that is not a number, and a
    // port above 65535.
    for (const char* text : { "https://exa mple.com", "http://", "shop.example:http", "shop.example:70000" })
        EXPECT_THROW(TSettingsModel::SiteEntry(text), EConvertError) << text;
}

TEST_F(SettingsModel, SiteEditsAreWrittenAtOnce)
{
    TSettingsModel model(Services());
    // Opening the window makes the missing lists.
    EXPECT_EQ(Read(DataFile("allow_list")), "");
    EXPECT_EQ(Read(DataFile("block_list")), "");
    EXPECT_EQ(Read(DataFile("san")), "");

    // Each edit is written to the file as it is made; there is no separate save call.
    EXPECT_TRUE(model.AddSite(TSiteList::slAllowed, "https://Shop.Example:8443"));
    EXPECT_TRUE(model.AddSite(TSiteList::slAllowed, "https://b.example"));
    // Duplicates are not filtered out: the repeated address gives a second "b.example" line.
    EXPECT_TRUE(model.AddSite(TSiteList::slAllowed, "https://b.example"));
    EXPECT_TRUE(model.AddSite(TSiteList::slBlocked, "evil.example"));
    EXPECT_EQ(Read(DataFile("allow_list")), "Shop.Example:8443\r\nb.example\r\nb.example\r\n");
    EXPECT_EQ(Read(DataFile("block_list")), "evil.example\r\n");
    EXPECT_EQ(model.Sites(TSiteList::slAllowed).size(), 3u);

    // Deletion goes by index, not by text, so only one of the two "b.example" entries disappears.
    model.DeleteSite(TSiteList::slAllowed, 1);
    EXPECT_EQ(Read(DataFile("allow_list")), "Shop.Example:8443\r\nb.example\r\n");
    // An index past the end is ignored: with two entries left, 7 removes nothing and raises no
    // error.
    model.DeleteSite(TSiteList::slAllowed, 7);
    EXPECT_EQ(model.Sites(TSiteList::slAllowed).size(), 2u);
    model.ClearSites(TSiteList::slBlocked);
    EXPECT_EQ(Read(DataFile("block_list")), "");
    EXPECT_TRUE(model.Sites(TSiteList::slBlocked).empty());
    EXPECT_EQ(Read(DataFile("allow_list")), "Shop.Example:8443\r\nb.example\r\n");

    // What the lookup then finds.
    EXPECT_EQ(CheckSitePermission("https://shop.example:8443"), SiteAllowed);
    EXPECT_TRUE(FPrompt.Calls().empty());
}

TEST_F(SettingsModel, AnAddressThatCannotBeReadIsShownAndNothingIsAdded)
{
    TSettingsModel model(Services());
    // The conversion error does not leave AddSite; it is turned into a warning box and a false
    // result.
    EXPECT_FALSE(model.AddSite(TSiteList::slAllowed, "https://exa mple.com"));
    EXPECT_EQ(Read(DataFile("allow_list")), "");
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Caption, ProductName);
    // rfind with position 0 matches only at the start, so the prefix is fixed while the rest of
    // the text may vary.
    EXPECT_EQ(FPrompt.Calls()[0].Text.rfind("Invalid URL address: ", 0), 0u) << FPrompt.Calls()[0].Text;
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtWarning);
    EXPECT_EQ(FPrompt.Calls()[0].Buttons, mbOK);
}

// The site question and pages store sites while the window is open; an edit here must not write
// back the list as it was when the window opened.
TEST_F(SettingsModel, SitesStoredMeanwhileSurviveTheWindowsEdits)
{
    // Passing true stores the site in the allow list, as the check below shows.
    AddSiteToList("a.example", true);
    AddSiteToList("b.example", true);
    TSettingsModel model(Services());
    ASSERT_EQ(model.Sites(TSiteList::slAllowed), (std::vector<std::string> { "a.example", "b.example" }));

    AddSiteToList("outside.example", true);
    // Index 0 means the entry the model holds, "a.example". It is taken out of the file as it is
    // now, so "outside.example", added after the model was built, survives.
    model.DeleteSite(TSiteList::slAllowed, 0);
    EXPECT_EQ(Read(DataFile("allow_list")), "b.example\r\noutside.example\r\n");
    // The edit also refreshes the model's own list, which now includes the site stored from
    // outside.
    EXPECT_EQ(model.Sites(TSiteList::slAllowed),
              (std::vector<std::string> { "b.example", "outside.example" }));

    AddSiteToList("late.example", true);
    // An add works the same way: the new entry goes after "late.example", which the model had not
    // seen before.
    model.AddSite(TSiteList::slAllowed, "new.example");
    EXPECT_EQ(Read(DataFile("allow_list")),
              "b.example\r\noutside.example\r\nlate.example\r\nnew.example\r\n");
}

TEST_F(SettingsModel, ServerNamesAreKeptAsTyped)
{
    TSettingsModel model(Services());
    // Server names do not go through the address conversion for sites, so a plain name and an IP
    // address are both stored unchanged. The empty name is skipped: three calls give two lines.
    model.AddSAN("printer.lan");
    model.AddSAN("");
    model.AddSAN("192.168.1.20");
    EXPECT_EQ(Read(DataFile("san")), "printer.lan\r\n192.168.1.20\r\n");
    model.DeleteSAN(0);
    EXPECT_EQ(Read(DataFile("san")), "192.168.1.20\r\n");
    EXPECT_EQ(model.SANs(), std::vector<std::string> { "192.168.1.20" });
    model.ClearSANs();
    EXPECT_EQ(Read(DataFile("san")), "");
}

TEST_F(SettingsModel, TheProxyFieldsShowTheStoredKeys)
{
    TConfigManager::SetString("ProxyHost", "proxy.lan");
    TConfigManager::SetString("ProxyPort", "3128");
    TConfigManager::SetString("ProxyUser", "ann");
    TConfigManager::SetString("ProxyPass", "s3cret");
    // The flag is read without regard to case, so "TRUE" counts as set.
    TConfigManager::SetString("ProxyAutoDetect", "TRUE");
    // The index is the position in the authentication choice: 1 for NTLM, 2 for digest, 3 for
    // basic, in any letter case. A stored name that matches none of them gives -1.
    const std::pair<const char*, int> auths[]
        = { { "digest", 2 }, { "NTLM", 1 }, { "Basic", 3 }, { "KERBEROS", -1 } };
    for (const auto& [stored, index] : auths) {
        TConfigManager::SetString("ProxyAuth", stored);
        // The keys are read on construction, so each stored name needs a new model.
        TSettingsModel model(Services());
        EXPECT_EQ(model.Proxy().AuthIndex, index) << stored;
        EXPECT_EQ(model.Proxy().Host, "proxy.lan");
        EXPECT_EQ(model.Proxy().Port, "3128");
        EXPECT_EQ(model.Proxy().User, "ann");
        EXPECT_EQ(model.Proxy().Pass, "s3cret");
        EXPECT_TRUE(model.Proxy().AutoDetect);
    }
    // A missing key gives 0, which differs from the -1 of an unknown name.
    TConfigManager::DeleteKey("ProxyAuth");
    EXPECT_EQ(TSettingsModel(Services()).Proxy().AuthIndex, 0);
    // Even the unknown authentication name was taken without a message.
    EXPECT_TRUE(FPrompt.Calls().empty());
}

TEST_F(SettingsModel, ApplyStoresTheProxyFieldsAndEmptyOnesRemoveTheirKeys)
{
    TSettingsModel model(Services());
    TProxyFields fields;
    fields.Host = "proxy.lan";
    fields.Port = "3128";
    fields.User = "ann";
    fields.Pass = "s3cret";
    // The index is turned back into a name on saving: 3 is stored as "BASIC", in capitals.
    fields.AuthIndex = 3;
    fields.AutoDetect = true;
    model.ApplyProxy(fields);
    EXPECT_EQ(Get("ProxyHost"), "proxy.lan");
    EXPECT_EQ(Get("ProxyPort"), "3128");
    EXPECT_EQ(Get("ProxyUser"), "ann");
    EXPECT_EQ(Get("ProxyPass"), "s3cret");
    EXPECT_EQ(Get("ProxyAuth"), "BASIC");
    EXPECT_EQ(Get("ProxyAutoDetect"), "true");
    // The password is not stored as typed.
    EXPECT_EQ(Read(TConfigManager::GetConfigFilePath()).find("s3cret"), std::string::npos);
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Text, "Proxy settings were saved!");
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtInformation);

    // A stored authentication that is none of the items selects none; Apply then removes it.
    fields.AuthIndex = -1;
    // The other fields are still filled in, so only the authentication key is removed.
    model.ApplyProxy(fields);
    EXPECT_EQ(Get("ProxyAuth"), "<absent>");

    // Clearing deletes the keys at once and returns the blank fields for display, with the
    // authentication back at item 0 rather than -1.
    const TProxyFields cleared = model.ClearProxy();
    EXPECT_EQ(cleared.AuthIndex, 0);
    for (const char* key :
         { "ProxyHost", "ProxyPort", "ProxyUser", "ProxyPass", "ProxyAuth", "ProxyAutoDetect" })
        EXPECT_EQ(Get(key), "<absent>") << key;
    // Two calls of ApplyProxy and one of ClearProxy each left a message.
    EXPECT_EQ(FPrompt.Calls().size(), 3u);
}

// The command line stores values unchecked; one bad value must not lock the window that mends it.
TEST_F(SettingsModel, AStoredValueThatCannotBeReadIsShownAndReadAsItsDefault)
{
    TConfigManager::SetString("ProxyAutoDetect", "yes");
    TConfigManager::SetString("PrintJobsWatcherMaxThreads", "many");
    TSettingsModel model(Services());
    EXPECT_FALSE(model.Proxy().AutoDetect);
    // "many" is not a number, so the count falls back to 6, the same value as when the key is
    // absent.
    EXPECT_EQ(model.WatcherThreads(), 6);
    // Each bad value gets its own message, the proxy flag before the thread count; the indexes
    // below rely on that order.
    ASSERT_EQ(FPrompt.Calls().size(), 2u);
    EXPECT_NE(FPrompt.Calls()[0].Text.find("ProxyAutoDetect"), std::string::npos);
    EXPECT_NE(FPrompt.Calls()[1].Text.find("PrintJobsWatcherMaxThreads"), std::string::npos);
    EXPECT_EQ(FPrompt.Calls()[1].Type, TMsgDlgType::mtWarning);
}

TEST_F(SettingsModel, TheThreadCountIsStoredAndReportedToTheTrayWindow)
{
    // The null case has to come first, since the key is absent only until the first value is
    // stored. A stored 0 is kept and not replaced by the default, while 1000 is cut down to 64.
    const std::pair<const char*, int> cases[] = { { nullptr, 6 }, { "3", 3 }, { "0", 0 }, { "1000", 64 } };
    for (const auto& [stored, shown] : cases) {
        if (stored)
            TConfigManager::SetString("PrintJobsWatcherMaxThreads", stored);
        EXPECT_EQ(TSettingsModel(Services()).WatcherThreads(), shown) << (stored ? stored : "absent");
    }
    TSettingsModel model(Services());
    // Loading a stored count does not count as applying it; only ApplyWatcherThreads sets this
    // flag.
    EXPECT_FALSE(model.WatcherSettingsApplied());
    model.ApplyWatcherThreads(2);
    EXPECT_TRUE(model.WatcherSettingsApplied());
    EXPECT_EQ(Get("PrintJobsWatcherMaxThreads"), "2");
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Text, "Print Jobs Watcher settings were saved!");
}

TEST_F(SettingsModel, TheVaultSettingsNeverShowTheBuiltInPassword)
{
    TSettingsModel fresh(Services());
    // With nothing stored, the path shows the default vault in the data folder, but the password
    // stays blank.
    EXPECT_EQ(fresh.VaultPath(), GetDataFolder() + "vault.db");
    EXPECT_EQ(fresh.VaultPassword(), "");

    fresh.ApplyVault("/srv/ca.pfx", "pfxpass");
    EXPECT_EQ(Get("VaultFilePath"), "/srv/ca.pfx");
    EXPECT_EQ(Get("VaultPassword"), "pfxpass");
    // A second model reads the password back, so a password the user has stored is shown.
    EXPECT_EQ(TSettingsModel(Services()).VaultPassword(), "pfxpass");
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Text, "Certificate Authority (CA) settings were saved!");

    // Empty values remove the keys instead of storing empty strings, which brings back the state
    // of a fresh installation.
    fresh.ApplyVault("", "");
    EXPECT_EQ(Get("VaultFilePath"), "<absent>");
    EXPECT_EQ(Get("VaultPassword"), "<absent>");
}

TEST_F(SettingsModel, OnlyOtherBrandsChooseTheirVault)
{
    const TBrandingValues saved = GetBrandingValues();
    // The choice depends on the product name alone. "Larkspur Print" is treated like "Larkspur",
    // so the longer name does not count as another brand.
    const std::pair<const char*, bool> cases[] = {
        { "Larkspur", false }, { "Larkspur Print", false }, { "Quillon", false }, { "Acme Print", true }
    };
    for (const auto& [product, visible] : cases) {
        TBrandingValues values = saved;
        values.ProductName = product;
        SetBrandingValues(values);
        // The function is static and looks at the branding when called, so no model has to be
        // built for each name.
        EXPECT_EQ(TSettingsModel::CAGroupVisible(), visible) << product;
    }
    // EXPECT lets the test go on after a mismatch, so this restore is reached even when a case
    // fails.
    SetBrandingValues(saved);
}

TEST_F(SettingsModel, TheCertificateActionsReportTheirOutcome)
{
    TSettingsModel model(Services());
    model.GenerateCertificates();
    // Setting this text makes the next installation attempt fail; the one before it succeeded.
    // Both are counted in FReinstalls.
    FReinstallError = "no authority";
    model.GenerateCertificates();
    EXPECT_EQ(FReinstalls, 2);
    ASSERT_EQ(FPrompt.Calls().size(), 2u);
    EXPECT_EQ(FPrompt.Calls()[0].Caption, ProductName);
    EXPECT_EQ(FPrompt.Calls()[0].Text,
              "The certificates have been installed. Please restart any open browser "
              "window to apply the changes.");
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(FPrompt.Calls()[1].Caption, ProductName + "- Error");
    EXPECT_EQ(FPrompt.Calls()[1].Text, "Error while trying to install certificates: no authority");
    EXPECT_EQ(FPrompt.Calls()[1].Type, TMsgDlgType::mtError);

    model.OpenCurrentServerCertificate();
    // The opened path is recorded, so the test can check which certificate was asked for.
    EXPECT_EQ(FOpened, std::vector<std::string> { GetDataFolder() + "tmp/lark_server.cer" });
    EXPECT_EQ(TSettingsModel::Caption(), ProductName + " - Settings");
}

TEST_F(SettingsModel, OnlyAnExistingFileIsTakenAsTheVault)
{
    auto services = Services();
    std::string answer;
    // The answer is captured by reference, so changing the string below changes what the same
    // model gets from its next choice.
    services.ChoosePfxFile = [&answer] { return answer; };
    TSettingsModel model(services);
    // A path without a file behind it gives an empty result, the same as an empty answer from the
    // chooser.
    answer = GetDataFolder() + "missing.pfx";
    EXPECT_EQ(model.ChooseVaultFile(), "");
    answer = GetDataFolder() + "ca.pfx";
    // The file's content is not a real certificate store, so the choice depends on the file being
    // there and not on what is in it.
    SaveFileAtomic(answer, "pfx");
    EXPECT_EQ(model.ChooseVaultFile(), answer);
    answer = "";
    EXPECT_EQ(model.ChooseVaultFile(), "");
}

// The installation's services read the configured vault for other brands only.
TEST_F(SettingsModel, TheInstallationsServicesFollowTheBrand)
{
    const TBrandingValues saved = GetBrandingValues();
    // The key stays stored for the whole test; only the brand decides whether it is used.
    TConfigManager::SetString("VaultFilePath", "/srv/ca.pfx");
    TBrandingValues values = saved;
    values.ProductName = "Acme Print";
    SetBrandingValues(values);
    // The brand is read when the services are made, so they have to be requested again after each
    // change of name.
    const auto other = DefaultSettingsServices(nullptr);
    EXPECT_EQ(other.DataFolder, GetDataFolder());
    EXPECT_EQ(other.VaultFilePath, "/srv/ca.pfx");
    EXPECT_EQ(other.ServerCertPath, GetDataFolder() + "tmp/" + LowerCaseAscii(InternalName) + "_server.cer");
    EXPECT_GE(other.ProcessorCount, 1);
    values.ProductName = "Larkspur";
    SetBrandingValues(values);
    // For this brand the stored "/srv/ca.pfx" is passed over and the vault in the data folder is
    // used.
    EXPECT_EQ(DefaultSettingsServices(nullptr).VaultFilePath, GetDataFolder() + "vault.db");
    SetBrandingValues(saved);

    // Without a way to install the certificates the action reports it instead of failing quietly.
    TSettingsModel model(DefaultSettingsServices(nullptr));
    model.GenerateCertificates();
    ASSERT_EQ(FPrompt.Calls().size(), 1u);
    EXPECT_EQ(FPrompt.Calls()[0].Type, TMsgDlgType::mtError);
}

} // namespace
} // namespace lark
