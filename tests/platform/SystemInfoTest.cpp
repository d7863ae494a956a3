/*
 * Checks where the program finds its folders, device id, user and addresses, and how it starts
 * another program with raised rights. The fixture tests run on a private registry folder and fixed
 * brand values, because both are process-wide settings that the folder names and key paths are
 * built from. Account and network tests compare with what the running system reports, and the
 * elevation tests put a shell script in the place of the real tool and read back the arguments it
 * recorded.
 */
#include "platform/SystemInfo.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Branding.h"
#include "common/CorUtils.h"
#include "common/Errors.h"
#include "platform/Registry.h"
#include "support/ScopedEnv.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// A private registry root, and the brand values the folder names come from.
class SystemInfoTest : public ::testing::Test
{
protected:
    SystemInfoTest()
    {
        // The old brand and root are saved before they are replaced, since the destructor puts
        // them back for later tests in the same process. TMPDIR must be set: a path cannot be
        // built from a null pointer.
        FSavedBrand = GetBrandingValues();
        TBrandingValues brand = FSavedBrand;
        brand.ShortCompanyName = "Corvanta";
        brand.InternalName = "Lark";
        SetBrandingValues(brand);
        FRoot = fs::path(std::getenv("TMPDIR")) / NewTempName("registry");
        fs::create_directories(FRoot);
        FSavedRoot = RegistryRoot();
        SetRegistryRoot(FRoot.string());
    }
    ~SystemInfoTest() override
    {
        SetRegistryRoot(FSavedRoot);
        SetBrandingValues(FSavedBrand);
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }

    void WriteFile(const fs::path& relative, const std::string& text)
    {
        fs::create_directories((FRoot / relative).parent_path());
        std::ofstream(FRoot / relative, std::ios::binary) << text;
    }

    std::string Major() const { return TextBefore(GetFileVersionText(), "."); }

    fs::path FRoot;
    std::string FSavedRoot;
    TBrandingValues FSavedBrand;
};

TEST_F(SystemInfoTest, DataFolderFollowsXdgThenHomeThenTheAccount)
{
    EXPECT_EQ(GetDataFolderSuffix(), "/.corvanta/lark/");
    {
        // The trailing slash is dropped from the base because the suffix brings its own; otherwise
        // the joined path would hold two.
        TScopedEnv xdg("XDG_DATA_HOME", "/srv/data/");
        EXPECT_EQ(GetLocalAppDataDir(), "/srv/data");
        EXPECT_EQ(GetLocalAppDataDir() + GetDataFolderSuffix(), "/srv/data/.corvanta/lark/");
    }
    {
        TScopedEnv xdg("XDG_DATA_HOME", nullptr);
        TScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(GetLocalAppDataDir(), "/home/someone/.local/share");
    }
    // Without a usable variable the account's home folder is the base, never the root folder.
    const passwd* account = ::getpwuid(::geteuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;
    // An account whose home is / contributes an empty string, so the result is /.local/share and
    // not //.local/share.
    const std::string expected = (accountHome == "/" ? "" : accountHome) + "/.local/share";
    {
        TScopedEnv xdg("XDG_DATA_HOME", "relative/data");
        TScopedEnv home("HOME", "");
        EXPECT_EQ(GetLocalAppDataDir(), expected);
    }
    {
        TScopedEnv xdg("XDG_DATA_HOME", nullptr);
        TScopedEnv home("HOME", nullptr);
        EXPECT_EQ(GetLocalAppDataDir(), expected);
        EXPECT_NE(GetLocalAppDataDir() + GetDataFolderSuffix(), GetDataFolderSuffix());
    }
}

TEST_F(SystemInfoTest, SuffixLowerCasesOnlyAsciiLetters)
{
    TBrandingValues brand = GetBrandingValues();
    // Ä takes two UTF-8 bytes outside ASCII and must come through unchanged; lower-casing byte by
    // byte under a locale could break it. The blank is kept too.
    brand.ShortCompanyName = "ÄCME Co";
    brand.InternalName = "LARK-1";
    SetBrandingValues(brand);
    EXPECT_EQ(GetDataFolderSuffix(), "/.Äcme co/lark-1/");
}

TEST_F(SystemInfoTest, InstallationFolderFromTheRegistryElseTheExecutable)
{
    const std::string exe = GetExecutablePath();
    const std::string exeFolder = exe.substr(0, exe.rfind('/')) + "/";
    ASSERT_EQ(exeFolder.front(), '/');
    EXPECT_EQ(GetInstallationDir(), exeFolder);

    // The key is a text file named after the major version, for instance Corvanta/Lark/v3.conf for
    // a version text that starts with 3 and a dot.
    const fs::path key = fs::path("Corvanta") / "Lark" / ("v" + Major() + ".conf");
    WriteFile(key, "# set by the installer\nInstallationDir=\n");
    EXPECT_EQ(GetInstallationDir(), exeFolder) << "an empty value falls through";

    // The name is matched without regard to case, and the CR must be cut off or it would end up
    // inside the path.
    WriteFile(key, "Other=1\r\ninstallationdir=/opt/corvanta/lark\r\n");
    EXPECT_EQ(GetInstallationDir(), "/opt/corvanta/lark/");

    WriteFile(key, "InstallationDir=/opt/lark/\n");
    EXPECT_EQ(GetInstallationDir(), "/opt/lark//") << "one separator is appended in every case";

    // Another major version's key is not read.
    fs::remove(FRoot / key);
    WriteFile(fs::path("Corvanta") / "Lark" / "v999.conf", "InstallationDir=/elsewhere\n");
    EXPECT_EQ(GetInstallationDir(), exeFolder);
}

TEST_F(SystemInfoTest, RegistryKeysStayBelowTheRoot)
{
    // Software stands for the root itself and is not a folder below it, so the key Software, A, B
    // is read from A/B.conf. The value runs from the first equals sign to the line end.
    WriteFile("A/B.conf", "Name=value=with=equals\n");
    EXPECT_EQ(RegistryReadString("Software\\A\\B", "name"), "value=with=equals");
    EXPECT_EQ(RegistryReadString("\\Software\\A\\B", "Name"), "value=with=equals");
    EXPECT_EQ(RegistryReadString("Software\\A\\B", "Missing"), std::nullopt);
    EXPECT_EQ(RegistryReadString("Software\\A\\C", "Name"), std::nullopt);
    EXPECT_EQ(RegistryReadString("A\\B", "Name"), std::nullopt);
    // This file exists, so the missing value below comes from the refusal of the .. part and not
    // from an absent file.
    WriteFile("outside.conf", "Name=secret\n");
    EXPECT_EQ(RegistryReadString("Software\\A\\..\\outside", "Name"), std::nullopt);
}

TEST_F(SystemInfoTest, DeviceIdIsTheHashOfTheMachineIdText)
{
    // One line end after the text does not count: both spellings give the same id, and a text of a
    // lone line end is treated as empty.
    const std::string hex = "3EB1BD439947EB762998E566CCC2E099C791118B2F40579CC4F7DA2B5061B7F9";
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "0123456789abcdef0123456789abcdef\n", hex },
        { "0123456789abcdef0123456789abcdef", hex },
        { "x\n\n", "73CB3858A687A8494CA3323053016282F3DAD39D42CF62CA4E79DDA2AAC7D9AC" },
        { "", "DEVICE_ID_NOT_AVAILABLE" },
        { "\n", "DEVICE_ID_NOT_AVAILABLE" },
    };
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text);
        WriteFile("machine-id", text);
        EXPECT_EQ(GetDeviceId(), id);
    }
    fs::remove(FRoot / "machine-id");
    EXPECT_EQ(GetDeviceId(), "DEVICE_ID_NOT_AVAILABLE");
}

TEST(SystemInfoAccountTest, UserNameComesFromTheAccountNotTheEnvironment)
{
    TScopedEnv user("USER", "spoofed");
    TScopedEnv username("USERNAME", "spoofed");
    const std::string name = GetWindowsUserName();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "spoofed");
    if (::geteuid() == 0) {
        EXPECT_EQ(name, "root");
    }
}

TEST(SystemInfoAccountTest, AdminMeansEffectiveRoot)
{
    EXPECT_EQ(IsUserAdmin(), ::geteuid() == 0);
    if (::geteuid() != 0)
        return;
    // An unprivileged child is no administrator.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it does not run the exit handlers and remaining tests
    // it inherited.
    if (child == 0) {
        // Groups go first: once the user id is no longer root, the process may not change its
        // groups. Exit code 2 means the drop failed, 1 that the child still counts as
        // administrator.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ::_exit(IsUserAdmin() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemInfoNetTest, AddressesAreDottedQuadsEachOnce)
{
    const auto loopback = GetIPv4AddressesOf("localhost");
    EXPECT_NE(std::find(loopback.begin(), loopback.end(), "127.0.0.1"), loopback.end());
    EXPECT_TRUE(GetIPv4AddressesOf("").empty());
    EXPECT_TRUE(GetIPv4AddressesOf("no-such-host.invalid").empty());
    const auto local = GetLocalIPAddresses();
    for (std::size_t i = 0; i < local.size(); ++i) {
        EXPECT_TRUE(IsIPv4Address(local[i])) << local[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(local[i], local[j]);
    }
}

// A stand-in for the elevation tool: records its arguments, then refuses (exit 126) when asked
// to, or runs the program the way the real tool does.
class RunElevatedTest : public ::testing::Test
{
protected:
    RunElevatedTest()
    {
        FFolder = fs::path(std::getenv("TMPDIR")) / NewTempName("elevate");
        fs::create_directories(FFolder);
        FTool = (FFolder / "fake-pkexec").string();
        FArgs = (FFolder / "args").string();
        // The script writes one argument per line, overwriting those of the last call, and ends
        // with exec, so the exit status is that of the program itself.
        std::ofstream(FTool) << "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > \""
                             << FArgs
                             << "\"\n"
                                "[ -n \"$LARK_FAKE_REFUSE\" ] && exit 126\n"
                                "exec \"$@\"\n";
        fs::permissions(FTool, fs::perms::owner_all);
    }
    ~RunElevatedTest() override
    {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    std::vector<std::string> RecordedArgs()
    {
        std::vector<std::string> args;
        std::ifstream file(FArgs);
        for (std::string line; std::getline(file, line);)
            args.push_back(line);
        return args;
    }

    fs::path FFolder;
    std::string FTool, FArgs;
};

TEST_F(RunElevatedTest, ParametersAreSeparateArgumentsAndNoneAreAdded)
{
    EXPECT_TRUE(RunElevated("/bin/true", {}, FTool));
    EXPECT_EQ(RecordedArgs(), (std::vector<std::string> { "/bin/true" }));
    // A shell would split this text and try to run x; arriving as one recorded line shows that it
    // was passed on untouched.
    EXPECT_TRUE(RunElevated("/bin/true", { "-c", "two words; $(x)" }, FTool));
    EXPECT_EQ(RecordedArgs(), (std::vector<std::string> { "/bin/true", "-c", "two words; $(x)" }));
}

TEST_F(RunElevatedTest, RefusedOrFailedElevationIsFailure)
{
    EXPECT_FALSE(RunElevated("/bin/false", {}, FTool));
    EXPECT_FALSE(RunElevated((FFolder / "missing").string(), {}, FTool));
    EXPECT_FALSE(RunElevated("/bin/true", {}, (FFolder / "no-tool").string()));
    EXPECT_FALSE(RunElevated("", {}, FTool));
    // From here on the script exits with 126 before it starts the program, so the same call that
    // succeeds in the test above now fails.
    TScopedEnv refuse("LARK_FAKE_REFUSE", "1");
    EXPECT_FALSE(RunElevated("/bin/true", {}, FTool));
}

} // namespace
} // namespace lark
