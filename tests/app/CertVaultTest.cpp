/*
 * Exercises opening, renewing and reinstalling a certificate authority vault on real files. Each
 * case that touches the disk takes a fresh folder from TestRoot and passes it through
 * MakeSettings, which also fixes the clock, so a later date can be simulated by opening the same
 * folder with other settings. Results are checked on three sides: the returned certificate and
 * key, the files left on disk, and the warnings or errors raised. The reinstall case also
 * redirects the trust stores into its folder and takes a different branch when run as root.
 */
#include "app/CertVault.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"

namespace lark {
namespace {

constexpr std::time_t Day = 24 * 3600;

// Needs TMPDIR in the environment. The counter gives each call in a process its own folder,
// vault1/ then vault2/, and the result ends with a slash because callers append names to it
// directly.
std::string TestRoot()
{
    static int counter = 0;
    const std::string root = std::string(std::getenv("TMPDIR")) + "/vault" + std::to_string(++counter) + "/";
    ForceFolder(root);
    return root;
}

// The clock is captured by value, so OpenVault sees exactly the given time however long the test
// runs. OnWarning stays unset; cases that count warnings install their own.
TVaultSettings MakeSettings(const std::string& root, std::time_t now)
{
    TVaultSettings settings;
    settings.DataFolder = root + "data/";
    settings.DefaultVaultPath = settings.DataFolder + "vault.db";
    settings.VaultPath = settings.DefaultVaultPath;
    settings.Password = "test password";
    settings.InternalName = "Lark";
    settings.ProductName = "Larkspur";
    settings.CompanyName = "Corvanta Ltd.";
    settings.CountryCode = "DE";
    settings.LocalAddresses = { " 10.1.2.3 " };
    settings.Now = [now] { return now; };
    // The 4096-bit authority is made by the profile tests; the vault cases use smaller keys.
    settings.AuthorityKeyBits = 2048;
    return settings;
}

TEST(CertVaultTest, MissingDefaultVaultIsCreatedPrivateAndReopened)
{
    const std::string root = TestRoot();
    const auto settings = MakeSettings(root, std::time(nullptr));
    const auto first = OpenVault(settings);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(settings.VaultPath.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(settings.DataFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadWholeFile(GetCACertCopyPath(settings)), CertificateToPEM(first.Certificate.get()));
    EXPECT_EQ(GetCACertCopyPath(settings), settings.DataFolder + "ca/lark_ca.cer");
    // Opened again: the same authority, with its key.
    const auto second = OpenVault(settings);
    EXPECT_EQ(X509_cmp(first.Certificate.get(), second.Certificate.get()), 0);
    EXPECT_EQ(X509_check_private_key(second.Certificate.get(), second.PrivateKey.get()), 1);
}

TEST(CertVaultTest, OpeningRewritesTheAuthorityCopyOnlyWhenItIsWrong)
{
    const std::string root = TestRoot();
    const auto settings = MakeSettings(root, std::time(nullptr));
    const auto authority = OpenVault(settings);
    const std::string copy = GetCACertCopyPath(settings);
    // Replacing a file by a new one changes its inode number even when the bytes are equal, so
    // this detects a needless rewrite that a content comparison would miss.
    const auto inode = [&copy] {
        struct stat info
        {
        };
        return ::stat(copy.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto before = inode();
    OpenVault(settings);
    EXPECT_EQ(inode(), before) << "a right copy is left alone";

    // A copy changed by someone else is put right.
    SaveFileAtomic(copy, "not the authority");
    OpenVault(settings);
    EXPECT_EQ(ReadWholeFile(copy), CertificateToPEM(authority.Certificate.get()));
}

// With a renewal window of 15 days, the two cases bracket the authority's expiry: renewal at day
// 376 puts it before day 391, and none at day 374 puts it after day 389.
TEST(CertVaultTest, DefaultVaultIsRenewedWithin15Days)
{
    const std::time_t now = std::time(nullptr);
    const struct
    {
        long DaysLater;
        bool Renewed;
    } cases[] = { { 376, true }, { 374, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DaysLater);
        // A new folder for each case, so that the authority renewed in the first cannot be the one
        // opened in the second.
        const std::string root = TestRoot();
        const auto original = OpenVault(MakeSettings(root, now));
        auto later = MakeSettings(root, now + c.DaysLater * Day);
        std::vector<std::string> warnings;
        later.OnWarning = [&](const std::string& text) { warnings.push_back(text); };
        const auto reopened = OpenVault(later);
        EXPECT_EQ(X509_cmp(original.Certificate.get(), reopened.Certificate.get()) != 0, c.Renewed);
        EXPECT_EQ(warnings.size(), c.Renewed ? 1u : 0u);
        if (c.Renewed) {
            // A renewed authority must differ in its subject name too, not just in its key or
            // dates.
            EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(original.Certificate.get()),
                                    X509_get_subject_name(reopened.Certificate.get())),
                      0);
            EXPECT_EQ(ReadWholeFile(GetCACertCopyPath(later)), CertificateToPEM(reopened.Certificate.get()));
        }
    }
}

TEST(CertVaultTest, UnreadableVaults)
{
    const std::string root = TestRoot();
    auto settings = MakeSettings(root, std::time(nullptr));
    // Nothing has opened the vault yet, so the data folder has to be made before the damaged file
    // can be put in it.
    ForceFolder(settings.DataFolder);
    // The default vault is replaced.
    SaveFileAtomic(settings.VaultPath, "not a vault");
    const auto repaired = OpenVault(settings);
    EXPECT_EQ(X509_check_private_key(repaired.Certificate.get(), repaired.PrivateKey.get()), 1);
    // A custom vault is never replaced: unreadable, with the wrong password, or missing.
    const std::string custom = root + "custom.pfx";
    SaveFileAtomic(custom, "not a vault");
    settings.VaultPath = custom;
    const std::string invalid = "The specified Certificate Authority file path `" + custom
        + "` is not valid. Verify the file is PFX format and the specified password is correct.";
    // Caught by hand because EXPECT_THROW checks only the type, and here the whole text matters.
    try {
        OpenVault(settings);
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        EXPECT_EQ(std::string(e.what()), invalid);
    }
    EXPECT_EQ(ReadWholeFile(custom), "not a vault");
    // The custom path now holds a copy of the repaired default vault, so the next failure comes
    // from the wrong password and not from the file's content.
    std::filesystem::copy_file(settings.DefaultVaultPath, custom,
                               std::filesystem::copy_options::overwrite_existing);
    settings.Password = "wrong";
    EXPECT_THROW(OpenVault(settings), ELarkError);
    settings.VaultPath = root + "missing.pfx";
    try {
        OpenVault(settings);
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The specified Certificate Authority file path `" + settings.VaultPath
                      + "` does not exist!");
    }
    // A custom path that merely ends like the default one is not the default vault.
    settings.VaultPath = root + "other/vault.db";
    // No file exists there. Were the default vault recognised by its file name alone, this call
    // would create one instead of throwing.
    EXPECT_THROW(OpenVault(settings), ELarkError);
}

TEST(CertVaultTest, ReinstallTrustsTheAuthorityForTheUserAndSystemWide)
{
    if (std::system("command -v certutil >/dev/null") != 0)
        GTEST_SKIP() << "certutil is not installed";
    const std::string root = TestRoot();
    auto settings = MakeSettings(root, std::time(nullptr));
    std::vector<std::string> warnings;
    settings.OnWarning = [&](const std::string& text) { warnings.push_back(text); };
    // Every store and folder lies under the test's root, so the machine's own trust settings stay
    // untouched; the anchor update command is replaced by "true", which does nothing and succeeds.
    TTrustStorePaths paths;
    paths.NssDatabases = { root + "home/.pki/nssdb" };
    paths.AnchorsFolder = root + "anchors/";
    ForceFolder(paths.AnchorsFolder);
    paths.UpdateAnchors = { "true" };
    paths.FirefoxInstallDirs = { root + "firefox-esr" };
    ForceFolder(root + "firefox-esr");
    paths.FirefoxPolicyFolder = root + "policies/";
    std::vector<std::string> elevatedWith;
    // Stands in for the elevation prompt: it records its argument and returns false for a refusal.
    // The argument is the path of the authority copy, as the comparison in the last branch shows,
    // not PEM text.
    ReinstallCertificates(settings, paths, [&](const std::string& pem) {
        elevatedWith.push_back(pem);
        return false;
    });
    const std::string copy = GetCACertCopyPath(settings);
    EXPECT_EQ(ReadWholeFile(copy), CertificateToPEM(OpenVault(settings).Certificate.get()));
    std::string listing;
    {
        // The sql: prefix selects the SQLite form of the NSS database. If the pipe cannot be
        // opened, the listing stays empty and the search below fails.
        FILE* pipe = ::popen(("certutil -L -d 'sql:" + paths.NssDatabases[0] + "'").c_str(), "r");
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            listing += buffer;
        if (pipe)
            ::pclose(pipe);
    }
    EXPECT_NE(listing.find("Larkspur CA Root"), std::string::npos) << listing;
    if (IsUserAdmin()) {
        // Run as root: the system-wide steps directly, with the public anchor listed for Firefox.
        EXPECT_TRUE(elevatedWith.empty());
        EXPECT_EQ(ReadWholeFile(paths.AnchorsFolder + "lark_ca.crt"), ReadWholeFile(copy));
        EXPECT_EQ(ReadWholeFile(paths.FirefoxPolicyFolder + "policies.json"),
                  R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")"
                      + paths.AnchorsFolder + R"(lark_ca.crt"]}}})");
        EXPECT_TRUE(warnings.empty());
    } else {
        // Otherwise once through the elevation, which was refused here: a warning, user trust kept.
        EXPECT_EQ(elevatedWith, std::vector<std::string> { copy });
        EXPECT_EQ(warnings.size(), 1u);
        // A nonzero result means the anchor is absent: a refused elevation must leave nothing in
        // the system-wide folder.
        EXPECT_NE(::access((paths.AnchorsFolder + "lark_ca.crt").c_str(), F_OK), 0);
    }
}

// Empty arguments to GetVaultSettings select the default path and password. Only the settings are
// compared; no vault is opened here.
TEST(CertVaultTest, DefaultPasswordIsTheInstallationSetting)
{
    EXPECT_EQ(GetDefaultVaultPassword().size(), 32u);
    const auto settings = GetVaultSettings("", "");
    EXPECT_EQ(settings.Password, GetDefaultVaultPassword());
    EXPECT_EQ(settings.VaultPath, settings.DataFolder + "vault.db");
    EXPECT_EQ(settings.VaultPath, settings.DefaultVaultPath);
}

} // namespace
} // namespace lark
