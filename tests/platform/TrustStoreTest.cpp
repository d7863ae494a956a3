/*
 * Checks how a certificate authority is made known to NSS databases, to the system's anchor folder
 * and to Firefox through its policy file. The tests build new folders and a paths object that
 * points databases and target folders into them instead of at the machine's own stores. One NSS
 * test needs the real certutil and openssl; the deletion test uses a script that logs its calls,
 * so that their order and number can be checked.
 */
#include "platform/TrustStore.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Errors.h"
#include "platform/PrivateFiles.h"

namespace lark {
namespace {

std::string NewRoot()
{
    // The counter gives each call its own folder within the process, so databases and logs of one
    // case do not reach the next. The returned path ends in a slash, and callers append names
    // directly.
    static int counter = 0;
    const std::string root = std::string(std::getenv("TMPDIR")) + "/trust" + std::to_string(++counter) + "/";
    ForceFolder(root);
    return root;
}

// Standard output of a fixed argv (no shell is involved: popen gets only fixed text).
std::string Output(const std::string& command)
{
    std::string text;
    // The deleter closes the pipe. If popen fails the pointer is null, the loop is skipped and the
    // result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::array<char, 512> buffer {};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()))
        text += buffer.data();
    return text;
}

bool HaveCertutil()
{
    return Output("command -v certutil") != "";
}

// A self-signed authority made with the openssl tool.
std::string MakeAuthorityPem(const std::string& root)
{
    const std::string pem = root + "ca.pem";
    const std::string command
        = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
          "'/CN=Lark Trust Test' -keyout '"
        + root + "ca.key' -out '" + pem + "' 2>/dev/null";
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the path.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return pem;
}

TEST(TrustStoreTest, UserTrustGoesIntoEveryNssDatabaseOnce)
{
    if (!HaveCertutil())
        GTEST_SKIP() << "certutil is not installed";
    const std::string root = NewRoot();
    const std::string pem = MakeAuthorityPem(root);
    TTrustStorePaths paths;
    // None of these folders exists yet, so installing has to create the databases first.
    paths.NssDatabases = { root + "a/pki/nssdb", root + "b/.pki/nssdb" };
    InstallUserTrust(pem, "Lark Trust Test", paths);
    // Again, as after a renewal: still one entry.
    InstallUserTrust(pem, "Lark Trust Test", paths);
    for (const auto& db : paths.NssDatabases) {
        SCOPED_TRACE(db);
        const std::string listing = Output("certutil -L -d 'sql:" + db + "'");
        const auto first = listing.find("Lark Trust Test");
        ASSERT_NE(first, std::string::npos) << listing;
        EXPECT_EQ(listing.find("Lark Trust Test", first + 1), std::string::npos) << listing;
        // C in the first of the three trust fields makes it a trusted authority for TLS servers;
        // the other two stay empty.
        EXPECT_NE(listing.find("C,,"), std::string::npos) << listing;
    }
    paths.Certutil = root + "no-such-certutil";
    paths.NssDatabases = { root + "c/nssdb" };
    EXPECT_THROW(InstallUserTrust(pem, "Lark Trust Test", paths), ELarkError);
}

// A stand-in for certutil that logs each call's option and reports the first deletions of the
// nickname as done, then that there is none left.
std::string MakeFakeCertutil(const std::string& root, int deletions)
{
    // The script logs its own call before it counts, so the current -D is included: with 3
    // deletions the first three report success and the fourth exits with 255. Other options end
    // with 0.
    const std::string tool = root + "fake-certutil";
    SaveFileAtomic(tool,
                   "#!/bin/sh\n"
                   "echo \"$1\" >> '"
                       + root
                       + "calls'\n"
                         "[ \"$1\" = -D ] || exit 0\n"
                         "[ \"$(grep -c -- -D '"
                       + root + "calls')\" -le " + std::to_string(deletions)
                       + " ] && exit 0\n"
                         "exit 255\n");
    ::chmod(tool.c_str(), 0700);
    return tool;
}

TEST(TrustStoreTest, EarlierCertificatesAreDeletedWithinABound)
{
    const struct
    {
        const char* Name;
        int Deletions; // that the fake reports as done
        bool IgnoreChildren; // SIGCHLD ignored: no program can be waited for
        bool Throws;
    } cases[] = {
        { "NoneLeft", 0, false, false },
        { "SeveralLeft", 3, false, false },
        { "CertutilThatAlwaysDeletes", 1000000, false, true },
        { "CertutilThatCannotBeWaitedFor", 1000000, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = NewRoot();
        TTrustStorePaths paths;
        paths.Certutil = MakeFakeCertutil(root, c.Deletions);
        paths.NssDatabases = { root + "nssdb" };
        struct sigaction ignore
        {
        }, saved {};
        // With SIGCHLD ignored, the kernel drops finished children and waitpid fails with ECHILD,
        // so no exit status can be had. The other cases set the default explicitly, because an
        // ignored signal is inherited from the parent process.
        ignore.sa_handler = c.IgnoreChildren ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGCHLD, &ignore, &saved);
        bool threw = false;
        try {
            InstallUserTrust(root + "ca.pem", "Lark Trust Test", paths);
        } catch (const ELarkError&) {
            threw = true;
        }
        ::sigaction(SIGCHLD, &saved, nullptr);
        EXPECT_EQ(threw, c.Throws);
        const std::string calls = ReadWholeFile(root + "calls");
        std::size_t deletes = 0;
        for (std::size_t at = calls.find("-D"); at != std::string::npos; at = calls.find("-D", at + 1))
            ++deletes;
        if (!c.Throws) {
            // One more -D than there are deletions, since it takes a failed one to learn that none
            // is left: 3 gives -N, four times -D, then -A.
            std::string expected = "-N\n";
            for (int i = 0; i <= c.Deletions; ++i)
                expected += "-D\n";
            EXPECT_EQ(calls, expected + "-A\n");
        }
        // Where deleting never reports an end, the loop must give up, and the new certificate must
        // not be added.
        EXPECT_LT(deletes, 100u);
        EXPECT_EQ(calls.find("-A") != std::string::npos, !c.Throws);
    }
}

TEST(TrustStoreTest, SystemAnchorIsCopiedPublicAndUpdated)
{
    const std::string root = NewRoot();
    SaveFileAtomic(root + "ca.pem", "PEM");
    TTrustStorePaths paths;
    paths.AnchorsFolder = root + "anchors/";
    ForceFolder(paths.AnchorsFolder);
    // An argument list, program first; touch leaves a file that proves the command was run.
    paths.UpdateAnchors = { "touch", root + "updated" };
    InstallSystemAnchor(root + "ca.pem", "lark_ca.crt", paths);
    EXPECT_EQ(ReadWholeFile(paths.AnchorsFolder + "lark_ca.crt"), "PEM");
    struct stat info
    {
    };
    ASSERT_EQ(::stat((paths.AnchorsFolder + "lark_ca.crt").c_str(), &info), 0);
    // Other users' programs read the anchor, so it is readable for all and not kept to the owner.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(::access((root + "updated").c_str(), F_OK), 0);
    paths.UpdateAnchors = { "false" };
    EXPECT_THROW(InstallSystemAnchor(root + "ca.pem", "lark_ca.crt", paths), ELarkError);
    EXPECT_THROW(InstallSystemAnchor(root + "ca.pem", "../x.crt", paths), ELarkError);
}

TEST(TrustStoreTest, FirefoxPolicyMerge)
{
    const std::string ca = "/data/ca/lark_ca.cer";
    const std::string added = R"({"ImportEnterpriseRoots":true,"Install":["/data/ca/lark_ca.cer"]})";
    // Missing keys are added, existing ones keep their value and place, and the result is written
    // without blanks. Text that is not an object, or whose policies member is not one, cannot be
    // merged: it is replaced, with its old content kept in a backup.
    const struct
    {
        const char* Name;
        const char* Before; // null: no file
        std::string After;
        const char* Backup; // the backup's content, null: none
    } cases[] = {
        { "NoFile", nullptr, R"({"policies":{"Certificates":)" + added + "}}", nullptr },
        { "EmptyObject", "{}", R"({"policies":{"Certificates":)" + added + "}}", nullptr },
        { "OtherMembersKept", R"({ "a" : 1, "policies" : { "Other" : [1, 2] } })",
          R"({"a":1,"policies":{"Other":[1,2],"Certificates":)" + added + "}}", nullptr },
        { "PresentKeyKeepsItsValue", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false}}})",
          R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":["/data/ca/lark_ca.cer"]}}})",
          nullptr },
        { "ListedPathIsNotRepeated",
          R"({"policies":{"Certificates":{"Install":["/other.pem","/data/ca/lark_ca.cer"],"ImportEnterpriseRoots":true}}})",
          R"({"policies":{"Certificates":{"Install":["/other.pem","/data/ca/lark_ca.cer"],"ImportEnterpriseRoots":true}}})",
          nullptr },
        { "InvalidTextIsBackedUp", "not json {", R"({"policies":{"Certificates":)" + added + "}}",
          "not json {" },
        { "ArrayIsBackedUp", "[1,2]", R"({"policies":{"Certificates":)" + added + "}}", "[1,2]" },
        { "PoliciesThatIsNoObjectIsBackedUp", R"({"policies":5})",
          R"({"policies":{"Certificates":)" + added + "}}", R"({"policies":5})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = NewRoot();
        TTrustStorePaths paths;
        // The first folder does not exist, so the search has to go on to the second.
        paths.FirefoxInstallDirs = { root + "missing", root + "firefox-esr" };
        ForceFolder(root + "firefox-esr");
        paths.FirefoxPolicyFolder = root + "etc/firefox/policies/";
        // The clock is fixed at noon local time on 2 January 2026, as the backup name carries the
        // day: 20260102. tm_year counts from 1900 and tm_mon from 0; tm_isdst of -1 leaves summer
        // time to mktime.
        std::tm noon {};
        noon.tm_year = 2026 - 1900;
        noon.tm_mon = 0;
        noon.tm_mday = 2;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        const std::time_t when = std::mktime(&noon);
        paths.Now = [when] { return when; };
        const std::string file = paths.FirefoxPolicyFolder + "policies.json";
        if (c.Before) {
            ForceFolder(paths.FirefoxPolicyFolder);
            SaveFileAtomic(file, c.Before);
        }
        EnableFirefoxEnterpriseRoots(ca, paths);
        EXPECT_EQ(ReadWholeFile(file), c.After);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        const std::string backup = file + ".20260102.bak";
        if (c.Backup)
            EXPECT_EQ(ReadWholeFile(backup), c.Backup);
        else
            EXPECT_NE(::access(backup.c_str(), F_OK), 0);
        // A second run changes nothing.
        EnableFirefoxEnterpriseRoots(ca, paths);
        EXPECT_EQ(ReadWholeFile(file), c.After);
    }
}

TEST(TrustStoreTest, WithoutFirefoxNothingIsWritten)
{
    const std::string root = NewRoot();
    TTrustStorePaths paths;
    paths.FirefoxInstallDirs = { root + "firefox" };
    paths.FirefoxPolicyFolder = root + "policies/";
    EXPECT_EQ(GetFirefoxInstallDir(paths), "");
    EnableFirefoxEnterpriseRoots("/ca.cer", paths);
    EXPECT_NE(::access(paths.FirefoxPolicyFolder.c_str(), F_OK), 0);
}

TEST(TrustStoreTest, UnwritablePolicyFolderGivesTheSystemText)
{
    const std::string root = NewRoot();
    TTrustStorePaths paths;
    paths.FirefoxInstallDirs = { root };
    // A plain file where a folder is needed makes creation fail for root too, which missing write
    // permission would not.
    SaveFileAtomic(root + "blocker", "");
    paths.FirefoxPolicyFolder = root + "blocker/policies/";
    try {
        EnableFirefoxEnterpriseRoots("/ca.cer", paths);
        ADD_FAILURE() << "no error";
    } catch (const ELarkError& e) {
        // rfind with position 0 matches only at the start, so this tests for the prefix; the
        // system's reason may follow it.
        EXPECT_EQ(std::string(e.what()).rfind("Error trying to set the Firefox policies.json file:\r\n", 0),
                  0u)
            << e.what();
    }
}

} // namespace
} // namespace lark
