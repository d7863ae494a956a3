/*
 * Puts a certificate file where browsers and other clients look for trusted authorities: NSS
 * databases through certutil, a system folder followed by an update command, and Firefox's
 * policies.json, which is edited as JSON. The installers do not call one another; they share only
 * the TTrustStorePaths they are given, whose database list GetTrustStorePaths fills. Commands that
 * must succeed go through RunOrThrow, while the deletion loop runs certutil directly because a
 * failure is its normal end. Files that other users must read are written through SavePublicFile.
 */
#include "platform/TrustStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/Errors.h"
#include "common/JsonText.h"
#include "platform/ChildProcess.h"
#include "platform/PrivateFiles.h"
#include "platform/SystemInfo.h"

namespace lark {

namespace {

// Far more certificates of one nickname than renewals ever leave behind.
constexpr int MaxNicknameDeletions = 32;

// A path that cannot be examined counts as absent, whatever the reason. stat follows links, so a
// link to nothing is absent too.
bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

void RunOrThrow(const std::vector<std::string>& argv)
{
    // The program's output is dropped, so the exception's text is built from the command and its
    // exit alone.
    const TProgramExit result = RunProgram(argv, TProgramOutput::poDiscard);
    if (!result.Succeeded())
        throw ELarkError(DescribeProgramExit(argv, result));
}

// A file others may read (certificates, Firefox's policy), replaced whole.
void SavePublicFile(const std::string& path, const std::string& content)
{
    // The mode is set explicitly after the save, since chmod, unlike file creation, does not
    // depend on the process's umask.
    SaveFileAtomic(path, content);
    if (::chmod(path.c_str(), 0644) != 0)
        throw ELarkError("Cannot write the file " + path + ": " + std::strerror(errno));
}

std::string DateStamp(std::time_t now)
{
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[48];
    // tm_year counts from 1900 and tm_mon from 0: the values 124, 2 and 5 give "20240305".
    std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

} // namespace

TTrustStorePaths GetTrustStorePaths()
{
    TTrustStorePaths paths;
    paths.NssDatabases.push_back(GetLocalAppDataDir() + "/pki/nssdb");
    const char* home = std::getenv("HOME");
    // An unset or relative HOME adds no second database, so the list has one or two entries.
    if (home && *home == '/')
        paths.NssDatabases.push_back(std::string(home) + "/.pki/nssdb");
    return paths;
}

void InstallUserTrust(const std::string& pemFile, const std::string& nickname, const TTrustStorePaths& paths)
{
    // One database is finished before the next begins. An exception ends the loop, leaving the
    // databases before it updated and those after it untouched.
    for (const auto& database : paths.NssDatabases) {
        const std::string db = "sql:" + database;
        // The "sql:" prefix selects the NSS format that keeps its certificates in cert9.db, so
        // that file tells whether the database exists. The empty password keeps certutil from
        // asking for one.
        if (!Exists(database + "/cert9.db")) {
            ForceFolder(database);
            RunOrThrow({ paths.Certutil, "-N", "-d", db, "--empty-password" });
        }
        // Earlier authorities of the same name go first; there may be none, and certutil deletes one
        // a call. A certutil that keeps reporting deletions is broken, not a database that full.
        int deleted = 0;
        // The loop ends at the first call that fails, which is what certutil does once no
        // certificate has the nickname.
        while (RunProgram({ paths.Certutil, "-D", "-d", db, "-n", nickname }, TProgramOutput::poDiscard)
                   .Succeeded()) {
            // The 32nd successful deletion throws at once, so at most 31 earlier certificates can
            // be replaced.
            if (++deleted == MaxNicknameDeletions)
                throw ELarkError(paths.Certutil + " did not stop deleting \"" + nickname + "\" from " + db);
        }
        RunOrThrow({ paths.Certutil, "-A", "-d", db, "-t", "C,,", "-n", nickname, "-i", pemFile });
    }
}

void InstallSystemAnchor(const std::string& pemFile,
                         const std::string& fileName,
                         const TTrustStorePaths& paths)
{
    // The name is appended to the folder as it is, so a slash in it could lead elsewhere. For the
    // same reason AnchorsFolder has to end with "/".
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        throw ELarkError("Invalid anchor file name " + fileName);
    SavePublicFile(paths.AnchorsFolder + fileName, ReadWholeFile(pemFile));
    // An empty command leaves the anchor file in place and runs nothing.
    if (!paths.UpdateAnchors.empty())
        RunOrThrow(paths.UpdateAnchors);
}

std::string GetFirefoxInstallDir(const TTrustStorePaths& paths)
{
    for (const auto& dir : paths.FirefoxInstallDirs) {
        struct stat info
        {
        };
        // The path must be a folder, or a link to one; a plain file of that name is passed over.
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return dir;
    }
    return {};
}

void EnableFirefoxEnterpriseRoots(const std::string& caCertPath, const TTrustStorePaths& paths)
{
    if (GetFirefoxInstallDir(paths).empty())
        return;
    // The whole edit is inside the try, so a failure at any step reaches the caller with the same
    // leading text.
    try {
        ForceFolder(paths.FirefoxPolicyFolder);
        const std::string file = paths.FirefoxPolicyFolder + "policies.json";
        // A missing file starts as "{}" and takes the normal way without a backup. A file that
        // exists but is empty does not parse, and is backed up.
        const std::string content = Exists(file) ? ReadWholeFile(file) : "{}";
        // With false as the last argument the parser returns a discarded value for bad text
        // instead of throwing; the usable test below looks for it.
        Json root = Json::parse(content, nullptr, false);
        // Content of another shape than the policy objects is handled like text that is no JSON.
        const auto isObjectOrAbsent = [](const Json& parent, const char* key) {
            // contains comes first because operator[] on a const object must not be given a
            // missing key.
            return !parent.contains(key) || parent[key].is_object();
        };
        const auto isArrayOrAbsent = [](const Json& parent, const char* key) {
            return !parent.contains(key) || parent[key].is_array();
        };
        // Each level is examined only after the one above it is known to be an object, which the
        // short-circuit order ensures. {"policies": {}} is usable; {"policies": []} and
        // {"policies": {"Certificates": {"Install": "x"}}} are not.
        const bool usable = !root.is_discarded() && root.is_object() && isObjectOrAbsent(root, "policies")
            && (!root.contains("policies") || isObjectOrAbsent(root["policies"], "Certificates"))
            && (!root.contains("policies") || !root["policies"].contains("Certificates")
                || isArrayOrAbsent(root["policies"]["Certificates"], "Install"));
        if (!usable) {
            // The old content is kept beside it; a second backup of the same day gets a number.
            std::string backup = file + "." + DateStamp(paths.Now()) + ".bak";
            // The names tried end in ".bak", then "-2.bak", "-3.bak" and so on, so an earlier
            // backup is not overwritten.
            for (int n = 2; Exists(backup); ++n)
                backup = file + "." + DateStamp(paths.Now()) + "-" + std::to_string(n) + ".bak";
            // The backup is written before root is replaced; an exception here leaves the policy
            // file as it was.
            SaveFileAtomic(backup, content);
            root = Json::object();
        }
        if (!root.contains("policies"))
            root["policies"] = Json::object();
        // This reference and the two below point into root, so changes made through them are in
        // the text saved at the end.
        Json& policies = root["policies"];
        if (!policies.contains("Certificates"))
            policies["Certificates"] = Json::object();
        Json& certificates = policies["Certificates"];
        // A value that is already there is kept, even false.
        if (!certificates.contains("ImportEnterpriseRoots"))
            certificates["ImportEnterpriseRoots"] = true;
        // Firefox on Linux reads no enterprise roots: it installs the certificates listed here.
        if (!certificates.contains("Install"))
            certificates["Install"] = Json::array();
        Json& install = certificates["Install"];
        bool listed = false;
        // is_string guards the conversion, which throws for other types. Paths are compared as
        // exact text, so another spelling of the same path is added as a second entry.
        for (const auto& entry : install)
            listed = listed || (entry.is_string() && entry.get<std::string>() == caCertPath);
        if (!listed)
            install.push_back(caCertPath);
        // The file is written even when nothing was added, which also sets its mode again.
        SavePublicFile(file, ToCompactJSONText(root));
    } catch (const std::exception& e) {
        throw ELarkError(std::string("Error trying to set the Firefox policies.json file:\r\n") + e.what());
    }
}

} // namespace lark
