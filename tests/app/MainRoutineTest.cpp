/*
 * Checks the rule that one instance runs at a time, first inside the test process and then with
 * the real program. The in-process tests take the channel with a TSingleInstance, so that RunMain
 * finds it in use, returns 200 and leaves its message, if there is one, in a scripted prompt.
 * ApplySingleInstanceRule is also called directly, on channels with fresh names. The last test
 * starts the program as separate processes and follows its lock through the kernel's lock table.
 */
#include "app/MainRoutine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "app/CertVault.h"
#include "app/CommandLine.h"
#include "common/Branding.h"
#include "common/CorUtils.h"
#include "platform/SingleInstance.h"
#include "platform/SystemInfo.h"
#include "support/ScriptedPrompt.h"

namespace lark {
namespace {

namespace fs = std::filesystem;

// The argument vector of a run, with the program first, kept alive for the call.
class TArgv
{
public:
    // The pointers lead into the strings of FArguments, so that vector has to be complete before
    // they are collected and stay unchanged afterwards. For -q alone Argc is 2 while FPointers has
    // three entries, the last one null.
    explicit TArgv(std::vector<std::string> arguments) : FArguments(std::move(arguments))
    {
        FArguments.insert(FArguments.begin(), GetExecutablePath());
        for (std::string& argument : FArguments)
            FPointers.push_back(argument.data());
        FPointers.push_back(nullptr);
        Argc = int(FArguments.size());
    }
    char** Argv() { return FPointers.data(); }
    int Argc = 0;

private:
    std::vector<std::string> FArguments;
    std::vector<char*> FPointers;
};

// Branding values are global to the process and a test here replaces them, so the fixture puts
// back what it found.
class MainRoutineTest : public ::testing::Test
{
protected:
    MainRoutineTest() : FSavedBrand(GetBrandingValues()) { }
    ~MainRoutineTest() override { SetBrandingValues(FSavedBrand); }

    // The channel this test program would serve as the first instance.
    static std::string OwnChannel() { return "tuniqueinstance_" + GetExecutableFileName(); }

    TBrandingValues FSavedBrand;
};

TEST_F(MainRoutineTest, SecondInstanceEndsWith200AndShowsTheBoxOnlyWhenQuiet)
{
    // Held to the end of the test, so every RunMain below meets a running instance, even though it
    // is in the same process.
    TSingleInstance first(OwnChannel());
    ASSERT_FALSE(first.IsAnotherInstanceRunning());

    const struct
    {
        std::vector<std::string> Arguments;
        // Whether the message box is expected: -q and --quiet bring it up here, and without them
        // the run ends silently with the same code.
        bool Box;
    } cases[] = {
        { {}, false },
        { { "-q" }, true },
        { { "--quiet" }, true },
        { { "-d", "--verbose" }, false },
        { { "--debug", "-q" }, true },
        { { "-Q" }, false },
    };
    Prompt* const before = CurrentPrompt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Arguments.empty() ? std::string("no options") : c.Arguments.back());
        TScriptedPrompt prompt;
        TArgv argv(c.Arguments);
        EXPECT_EQ(RunMain(argv.Argc, argv.Argv(), prompt), 200);
        EXPECT_EQ(CurrentPrompt(), before) << "the routine puts the previous prompt back";
        if (!c.Box) {
            EXPECT_TRUE(prompt.Calls().empty());
            continue;
        }
        ASSERT_EQ(prompt.Calls().size(), 1u);
        const TScriptedPrompt::TCall& call = prompt.Calls()[0];
        EXPECT_EQ(call.Caption, ProductName);
        EXPECT_EQ(call.Text, "Another instance of " + ProductName + " is already running.");
        EXPECT_EQ(call.Type, TMsgDlgType::mtInformation);
        EXPECT_EQ(call.Buttons, TMsgDlgButtons(mbOK));
    }
}

TEST_F(MainRoutineTest, RunMainAppliesTheDebugDefaults)
{
    TSingleInstance first(OwnChannel());
    ASSERT_FALSE(first.IsAnotherInstanceRunning());
    TBrandingValues unfilled = FSavedBrand;
    // Names still in braces and a port of 0 count as not filled in; RunMain replaces them before
    // it shows the box, as the caption proves.
    unfilled.ProductName = "{product_name}";
    unfilled.CompanyName = "{company_name}";
    unfilled.BrandingPort = 0;
    SetBrandingValues(unfilled);
    TScriptedPrompt prompt;
    TArgv argv({ "-q" });
    EXPECT_EQ(RunMain(argv.Argc, argv.Argv(), prompt), 200);
    EXPECT_EQ(ProductName, "LARK DEBUG MODE");
    EXPECT_EQ(CompanyName, "COMPANY");
    EXPECT_EQ(BrandingPort, DebugBrandingPort);
    ASSERT_EQ(prompt.Calls().size(), 1u);
    EXPECT_EQ(prompt.Calls()[0].Caption, "LARK DEBUG MODE");
    EXPECT_EQ(prompt.Calls()[0].Text, "Another instance of LARK DEBUG MODE is already running.");
}

TEST_F(MainRoutineTest, ReinstallCertificatesSkipsTheProbe)
{
    const std::string channel = NewTempName("tuniqueinstance_");
    TSingleInstance first(channel);
    ASSERT_FALSE(first.IsAnotherInstanceRunning());
    TScriptedPrompt prompt;
    // ApplySingleInstanceRule gets no prompt as an argument, so the scripted one is installed as
    // the current prompt.
    const TScopedPrompt installed(prompt);
    for (const std::vector<std::string>& arguments :
         { std::vector<std::string> { "-c" }, { "--reinstall-certificates" }, { "-q", "-c" } }) {
        SCOPED_TRACE(arguments.back());
        TSingleInstance probe(channel);
        // nullopt lets the start go on. The channel is in use by first, yet the option gets the
        // start past it.
        EXPECT_EQ(ApplySingleInstanceRule(TCommandLine(arguments), probe), std::nullopt);
        EXPECT_FALSE(probe.Serving()) << "neither probes nor serves the channel";
    }
    EXPECT_TRUE(prompt.Calls().empty());

    // The first instance of a free channel goes on and serves it.
    TSingleInstance fresh(NewTempName("tuniqueinstance_"));
    EXPECT_EQ(ApplySingleInstanceRule(TCommandLine(std::vector<std::string> {}), fresh), std::nullopt);
    EXPECT_TRUE(fresh.Serving());
}

// Whether the process holds a flock, from the kernel's list of locks.
bool HoldsFlock(qint64 pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> tokens;
        for (std::string token; fields >> token;)
            tokens.push_back(token);
        // A line reads number, FLOCK, ADVISORY, WRITE, process id and so on, which puts the id at
        // index 4. A process that still waits for a lock has an arrow as its second field and does
        // not count.
        if (tokens.size() > 4 && tokens[1] == "FLOCK" && tokens[4] == std::to_string(pid))
            return true;
    }
    return false;
}

// Starts the program and waits until it holds the single-instance lock. False when it ended
// before that.
bool StartAndWaitForLock(QProcess& process, const QProcessEnvironment& environment)
{
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(LARK_PROGRAM), {});
    if (!process.waitForStarted(-1))
        return false;
    while (!HoldsFlock(process.processId())) {
        // This wait is both the pause between two looks at the lock table and the check for an
        // early end: it returns false while the program still runs after 20 ms.
        if (process.waitForFinished(20))
            return false;
    }
    return true;
}

TEST(MainProgramTest, HoldsTheLockAndASecondStartEndsWith200)
{
    // All three runs share this private runtime folder, apart from the one of the user's session.
    const fs::path runtime = fs::path(std::getenv("TMPDIR")) / NewTempName("runtime");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // the program picks offscreen itself
    // SANE with the test back end only: the stock back ends probe the network.
    environment.insert(QStringLiteral("SANE_CONFIG_DIR"), QStringLiteral(LARK_SANE_CONFIG_DIR));
    // With a vault the start never reaches the system-wide trust step (run as root, it would
    // install the authority on this machine).
    TVaultSettings vault = GetVaultSettings("", "");
    vault.AuthorityKeyBits = 2048;
    CreateVault(vault);

    QProcess first;
    ASSERT_TRUE(StartAndWaitForLock(first, environment)) << "the first instance ended early";

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(LARK_PROGRAM), { QStringLiteral("--debug") });
    ASSERT_TRUE(second.waitForFinished(-1));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 200);
    // The refused start must not have disturbed the instance that holds the lock.
    EXPECT_EQ(first.state(), QProcess::Running);

    // SIGTERM ends the first instance cleanly, and the channel is free again.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(-1));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    QProcess third;
    // Gets the lock only if the first instance has let go of it. Its own clean end is not looked
    // at, so it is killed.
    ASSERT_TRUE(StartAndWaitForLock(third, environment));
    third.kill();
    third.waitForFinished(-1);

    std::error_code ec;
    fs::remove_all(runtime, ec);
}

} // namespace
} // namespace lark
