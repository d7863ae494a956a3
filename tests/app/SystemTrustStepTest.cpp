// The elevated trust step accepts exactly one authority certificate and writes only the anchors
// folder and Firefox's policy; and the texts of the tray that take a port.
#include "app/SystemTrustStep.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TestCertificates.h"
#include "app/DefaultTexts.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/TrustStore.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// Every file below root, relative to it.
std::vector<std::string> FilesBelow(const fs::path& root)
{
    // Directories are left out, so a root with only empty folders counts as having no files. The
    // iterator's order is unspecified, so the list is sorted before it is compared.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(SystemTrustStep, AcceptsOnlyOneAuthorityAndWritesOnlyTheAnchorAndThePolicy)
{
    const auto& certificates = test::GetTestCertificates();
    // Keeps the first certificate of the chain. The end marker is 25 characters long (5 + 3 + 1 +
    // 11 + 5), so the cut falls right behind it; the chain must contain the marker.
    const std::string serverOnly = certificates.ServerChainPem.substr(
        0, certificates.ServerChainPem.find("-----END CERTIFICATE-----") + 25);
    const struct
    {
        const char* Name;
        std::string Content;
        bool Accepted;
    } rows[] = {
        { "one authority", certificates.AuthorityPem, true },
        { "a server certificate", serverOnly, false },
        { "two certificates", certificates.AuthorityPem + certificates.StrangerPem, false },
        { "an authority with a key", certificates.AuthorityPem + certificates.ServerKeyPem, false },
        { "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false },
        { "empty", "", false },
    };
    // Each row gets a fresh root, so files written for one row can't show up in the listing of
    // another.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path root = fs::path(std::getenv("TMPDIR")) / NewTempName("trust");
        fs::create_directories(root / "anchors");
        fs::create_directories(root / "firefox-install");
        TTrustStorePaths paths;
        paths.AnchorsFolder = (root / "anchors").string() + "/";
        paths.UpdateAnchors = { "true" };
        paths.FirefoxInstallDirs = { (root / "firefox-install").string() };
        // Unlike the other two folders this one is not created here: an accepted certificate must
        // make it, and a refused one must leave no file in it.
        paths.FirefoxPolicyFolder = (root / "policies").string() + "/";
        // Placed outside root, so the input itself never appears in FilesBelow.
        const fs::path input = fs::path(std::getenv("TMPDIR")) / NewTempName("input.pem");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the step reads it.
        std::ofstream(input) << row.Content;

        if (row.Accepted) {
            ASSERT_NO_THROW(RunSystemTrustStep(input.string(), paths));
            // The list is exact, so a file written into firefox-install would fail the row too.
            EXPECT_EQ(FilesBelow(root),
                      (std::vector<std::string> { "anchors/" + LowerCaseAscii(InternalName) + "_ca.crt",
                                                  "policies/policies.json" }));
        } else {
            EXPECT_THROW(RunSystemTrustStep(input.string(), paths), ELarkError);
            EXPECT_TRUE(FilesBelow(root).empty());
        }
        fs::remove_all(root);
        fs::remove(input);
    }
}

// Both [PORT] and each %s are replaced, while %d and %n stay as they are: the text is never used
// as a printf format.
TEST(TrayTexts, PortIsSubstitutedAsPlainText)
{
    const struct
    {
        std::string Text;
        std::string Expected;
    } rows[] = {
        { "WSS Port: [PORT]", "WSS Port: 27443" },
        { "Port %s and %s", "Port 27443 and 27443" },
        { "Stray %d and %n stay", "Stray %d and %n stay" },
        { "No port", "No port" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(SubstitutePort(row.Text, "27443"), row.Expected) << row.Text;
}

} // namespace
} // namespace lark
